#pragma once
// The calls pane of the sidebar: the recent calls, read from the call summaries the node
// writes into each person's conversation (so deleting a conversation takes its calls
// away), newest first, each with its call-back buttons; with nothing to list, the
// explanation and quick-call tiles for everyone not blocked; and the new-call picker.
// CallsPane.qml and NewCallDialog.qml lay it out over the shared people rows.
#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "pane_model.h"
#include "person_rows.h"
#include "records/models.h"

class ChatNode;
class PeerState;
using PeerPtr = std::shared_ptr<PeerState>;

// One row of the call history.
struct CallHistoryEntry {
  ChatItem item;  // the call summary (its time, text and `out` flag are shown)
  QString key;    // the conversation key: the other person's peer id
  bool video = false;
  bool missed = false;  // nobody answered
};

namespace calls_pane {

// The call records are found by the words of their stored text (data, not texts to show).
inline const QString kCallPrefix = QStringLiteral("Cuộc gọi");
inline const QString kVideoPrefix = QStringLiteral("Cuộc gọi video");
inline QString kNobodyPeople() {
  return QCoreApplication::translate(
      "calls_pane", "Chưa có ai trong danh bạ để gọi. Hãy thêm người hoặc đợi đồng nghiệp mở ứng dụng.");
}

// Every system item of every direct conversation whose text begins with "Cuộc gọi",
// newest first.
QList<CallHistoryEntry> getCallHistory(const ChatNode& node);
// The people of the quick-call tiles and the picker: the node's peers without the blocked
// ones, online first, then by the lower-cased contact name.
QList<PeerPtr> quickPeople(const ChatNode& node);

// "<n> CUỘC GỌI GẦN ĐÂY".
QString header(int shown);
// "Không tìm thấy cuộc gọi khớp \"<query>\"" for a query that is not empty (as typed),
// else "Chưa có cuộc gọi nào gần đây".
QString emptyHeading(const QString& rawQuery);

}  // namespace calls_pane

class CallsPaneModel : public PaneModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(PersonListModel* history READ history CONSTANT)
  Q_PROPERTY(PersonListModel* quick READ quick CONSTANT)
  Q_PROPERTY(bool hasHistory READ hasHistory NOTIFY changed)
  Q_PROPERTY(QString header READ header NOTIFY changed)
  Q_PROPERTY(QString emptyHeading READ emptyHeading NOTIFY changed)

 public:
  explicit CallsPaneModel(QObject* parent = nullptr);
  PersonListModel* history() { return &_history; }
  PersonListModel* quick() { return &_quick; }
  bool hasHistory() const { return _history.count() > 0; }
  QString header() const { return _header; }
  QString emptyHeading() const { return _emptyHeading; }

  // The new-call picker: a notice when nobody can be offered, else the dialog of the
  // people as they are now; what is chosen there starts once the dialog has closed.
  Q_INVOKABLE void startNewCall();
  QCoro::Task<void> startNewCallTask();

 protected:
  void rebuild(ChatNode& node) override;

 private:
  PersonListModel _history;
  PersonListModel _quick;
  QString _header;
  QString _emptyHeading;
};
