#pragma once
// The home page's status region: the banners above the list (storage trouble, a name that
// is still the machine's, a newer version on the network), the relay status line below
// it, the own identity and the unread badges of the navigation. Recomputed by the page
// (HomePageState::refresh) from the node's queries.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "relay/bridge_client.h"

class ChatNode;

namespace home_status {
// The status line of the relay client's state.
struct StatusLine {
  QString text;
  QString icon;
  bool error = false;
};
StatusLine statusLine(std::optional<BridgeState> state);
}  // namespace home_status

class HomeStatus : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home page")
  Q_PROPERTY(int totalUnread READ totalUnread NOTIFY changed)
  Q_PROPERTY(QString railBadge READ railBadge NOTIFY changed)
  Q_PROPERTY(QString barBadge READ barBadge NOTIFY changed)
  Q_PROPERTY(QString storageBanner READ storageBanner NOTIFY changed)
  Q_PROPERTY(QString nameBanner READ nameBanner NOTIFY changed)
  Q_PROPERTY(QString versionBanner READ versionBanner NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
  Q_PROPERTY(bool statusError READ statusError NOTIFY changed)
  Q_PROPERTY(QString ownId READ ownId NOTIFY changed)
  Q_PROPERTY(QString ownName READ ownName NOTIFY changed)

 public:
  using QObject::QObject;

  int totalUnread() const { return _totalUnread; }
  QString railBadge() const;
  QString barBadge() const;
  QString storageBanner() const { return _storageBanner; }
  QString nameBanner() const { return _nameBanner; }
  QString versionBanner() const { return _versionBanner; }
  QString statusText() const { return _status.text; }
  QString statusIcon() const { return _status.icon; }
  bool statusError() const { return _status.error; }
  QString ownId() const { return _ownId; }
  QString ownName() const { return _ownName; }

  void refresh(ChatNode& node);

 Q_SIGNALS:
  void changed();

 private:
  int _totalUnread = 0;
  QString _storageBanner, _nameBanner, _versionBanner;
  home_status::StatusLine _status;
  QString _ownId, _ownName;
};
