#pragma once
// The contacts pane of the sidebar: every known person, online first, then by name,
// filtered by the search text, each with the line saying how the machine reaches them,
// the two call buttons and a menu (pin, mute, hide, copy the id, delete). ContactsPane.qml
// lays it out over the shared people rows.
#include <QList>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "pane_model.h"
#include "person_rows.h"
#include "records/models.h"
#include "timing.h"

class PeerState;

namespace contacts_pane {

// What the status line of a person is decided from.
struct Presence {
  bool linked = false;      // a link that is not closed
  bool viaRelay = false;    // ... whose transport goes through the relay server
  bool online = false;      // PeerState::online
  bool remoteOnly = false;  // PeerState::remoteOnly
  std::optional<models::Time> lastSeen;
};
Presence presenceOf(const PeerState& peer);

// The first that applies: "Kết nối qua Internet" / "Đang kết nối trực tiếp" for a link,
// "Trực tuyến qua Internet" / "Đang trực tuyến" when online, "Chưa gặp lần nào", else
// "Gặp lần cuối <time>".
QString status(const Presence& presence, const timing::Clock& clock = timing::defaultClock());

// "<n> người · <m> trực tuyến".
QString header(int people, int online);
// The message of an empty pane: no match for a search text that is not empty (as typed),
// else the explanation of an empty address book.
QString emptyMessage(const QString& rawQuery);

// The menu of a person with the labels of the states read: "pin", "mute", "hide", "copy",
// "delete".
QVariantList menuItems(bool pinned, bool muted, bool hidden);

}  // namespace contacts_pane

class ContactsPaneModel : public PaneModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(PersonListModel* rows READ rows CONSTANT)
  Q_PROPERTY(QString header READ header NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)

 public:
  explicit ContactsPaneModel(QObject* parent = nullptr);
  PersonListModel* rows() { return &_rows; }
  QString header() const { return _header; }
  bool empty() const { return _rows.count() == 0; }
  QString emptyText() const { return _emptyText; }

  // One entry of a row's menu, as if chosen; the delete asks first.
  Q_INVOKABLE void choose(const QString& peerId, const QString& key);
  QCoro::Task<void> menuTask(QString peerId, QString key);

 protected:
  void rebuild(ChatNode& node) override;

 private:
  PersonListModel _rows;
  QString _header;
  QString _emptyText;
};
