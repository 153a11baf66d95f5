#pragma once
// What the contacts pane and the calls pane share: the node they read (NodeScope.node),
// the sidebar's search text as typed, the view they are shown in (the context of their
// dialogs and notices; they act while it lies in a window), one coalesced rebuild per turn
// of the event loop on every change of the node or the search text, and placing a call
// from a row.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcorotask.h>

#include "node_view_model.h"
#include "records/calls.h"

class ChatNode;
class PersonListModel;

class PaneModel : public NodeViewModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  // Whether the pane is shown: a pane that is not rebuilds nothing until it is again.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

 public:
  explicit PaneModel(QObject* parent = nullptr);

  QString query() const { return _query; }
  void setQuery(const QString& query);
  bool active() const { return _active; }
  void setActive(bool active);

  // Recomputes everything from the node now (a queued refresh does this once per turn).
  void refresh();
  int refreshCount() const { return _refreshCount; }

  // A call with the person: nothing without a call controller in reach; another live call
  // or a person that cannot be reached is told in a notice instead.
  QCoro::Task<void> callTask(QString peerId, CallMedia media);
  Q_INVOKABLE void call(const QString& peerId, bool video);

 Q_SIGNALS:
  void queryChanged();
  void activeChanged();
  // The rows and texts were recomputed.
  void changed();
  // The person's conversation is to be opened (the home page's open callback).
  void opened(const QString& peerId);

 protected:
  // Recomputes the pane from the node.
  virtual void rebuild(ChatNode& node) = 0;
  void nodeSet() override { scheduleRefresh(); }
  // The notice at the bottom of the window (nothing once the pane is gone).
  void toast(const QString& text) const;
  // The contact name of the peer entry, else the id's fingerprint.
  QString nameOf(const QString& peerId) const;
  // A tap on a row opens the person's conversation; its call buttons call.
  void serveRows(PersonListModel& rows);
  // Runs the action guarded, unless the pane is gone by the time it starts.
  void launch(std::function<QCoro::Task<void>(PaneModel*)> action);
  void scheduleRefresh();

 private:
  QString _query;
  bool _active = true;
  bool _refreshQueued = false;
  int _refreshCount = 0;
};
