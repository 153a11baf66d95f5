#pragma once
// The home page's list region: the tab shown, the search text, the filter chips, the
// conversation list (a model changed in place) and what shows instead of it.
//
// The list is rebuilt by the page (HomePageState::refresh) from the node's queries; a
// change of the tab, the filter or the search text, and the end of the discovery grace
// period, ask the page for that refresh (refreshWanted).
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "conversation_list.h"

class ChatNode;

class HomeListState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home page")
  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY stateChanged)
  Q_PROPERTY(int filter READ filter WRITE setFilter NOTIFY stateChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(bool graceOver READ graceOver NOTIFY contentChanged)
  Q_PROPERTY(ConversationListModel* rows READ rows CONSTANT)
  Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY stateChanged)
  Q_PROPERTY(QString searchHint READ searchHint NOTIFY stateChanged)
  Q_PROPERTY(QStringList filterLabels READ filterLabels CONSTANT)
  Q_PROPERTY(bool showFilterRow READ showFilterRow NOTIFY contentChanged)
  Q_PROPERTY(QString sectionLabel READ sectionLabel NOTIFY contentChanged)
  Q_PROPERTY(bool hasList READ hasList NOTIFY contentChanged)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY contentChanged)
  Q_PROPERTY(bool emptyCentered READ emptyCentered NOTIFY contentChanged)

 public:
  explicit HomeListState(QObject* parent = nullptr);

  int tab() const { return int(_tab); }
  void setTab(int tab);
  HomeTab homeTab() const { return _tab; }
  int filter() const { return int(_filter); }
  void setFilter(int filter);
  QString query() const { return _query; }
  void setQuery(const QString& query);
  bool graceOver() const { return _graceOver; }
  // The discovery grace period is over: the empty list says so from the next refresh.
  void endGrace();
  ConversationListModel* rows() const { return _rows; }

  QString headerTitle() const { return conversation_list::tabTitle(_tab); }
  QString searchHint() const;
  QStringList filterLabels() const;
  bool showFilterRow() const { return _tab == HomeTab::chats && _content.showFilterRow; }
  QString sectionLabel() const { return _content.sectionLabel; }
  bool hasList() const { return _content.hasList; }
  QString emptyText() const { return _content.emptyText; }
  bool emptyCentered() const { return _content.emptyCentered; }
  const conversation_list::SidebarContent& content() const { return _content; }
  int searchesRun() const { return _hits.searches(); }

  Q_INVOKABLE void clearSearch() { setQuery(QString()); }

  // Rebuilds the list from the node: `selectedKey` is the conversation shown beside the
  // list ("" for none), `changeCounter` moves on every change of the node.
  void refresh(ChatNode& node, const QString& selectedKey, quint64 changeCounter);

 Q_SIGNALS:
  void stateChanged();
  void queryChanged();
  void contentChanged();
  // What the list shows depends on something that changed: the page refreshes it.
  void refreshWanted();

 private:
  QList<conversation_list::HitInfo> _hitsOf(ChatNode& node, quint64 changeCounter);

  HomeTab _tab = HomeTab::chats;
  ChatFilter _filter = ChatFilter::all;
  QString _query;
  bool _graceOver = false;
  conversation_list::HitCache _hits;
  ConversationListModel* _rows;
  conversation_list::SidebarContent _content;
};
