#pragma once
// The settings dialog's connection part: the relay (on or off, the product's server or a
// server of one's own with its host, port and unit code) and the state of the relay
// client. The three fields are saved as typed; a port that is no number saves the default.
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "settings_part.h"

class ConnectionSettingsPart : public SettingsPart {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings dialog")
  Q_PROPERTY(QString host READ host WRITE setHost NOTIFY fieldsChanged)
  Q_PROPERTY(QString port READ port WRITE setPort NOTIFY fieldsChanged)
  Q_PROPERTY(QString token READ token WRITE setToken NOTIFY fieldsChanged)
  Q_PROPERTY(bool customServer READ customServer WRITE setCustomServer NOTIFY changed)
  Q_PROPERTY(bool bridgeEnabled READ bridgeEnabled WRITE setBridgeEnabled NOTIFY changed)
  // 0 off, 1 connecting, 2 online, 3 failed.
  Q_PROPERTY(int bridgeState READ bridgeState NOTIFY changed)
  Q_PROPERTY(QString bridgeStatus READ bridgeStatus NOTIFY changed)
  Q_PROPERTY(QString bridgeDetails READ bridgeDetails NOTIFY changed)
  Q_PROPERTY(QString defaultHost READ defaultHost CONSTANT)

 public:
  using SettingsPart::SettingsPart;

  QString host() const { return _host; }
  void setHost(const QString& text);
  QString port() const { return _port; }
  void setPort(const QString& text);
  QString token() const { return _token; }
  void setToken(const QString& text);
  bool customServer() const { return _customServer; }
  void setCustomServer(bool on);
  bool bridgeEnabled() const { return draft().bridgeEnabled; }
  void setBridgeEnabled(bool on);
  int bridgeState() const;
  QString bridgeStatus() const;
  QString bridgeDetails() const;
  QString defaultHost() const { return settings::defaultBridgeHost(); }

  void opened() override;
  void fill(AppSettings& edited) const override;

 Q_SIGNALS:
  void fieldsChanged();

 private:
  QString _host;
  QString _port;
  QString _token;
  bool _customServer = false;
};
