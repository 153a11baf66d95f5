#pragma once
// The settings dialog's profile part: the own name (renamed at once) and code, the QR
// code, the folder of received files, and the about block (version, the product's pages,
// the credits).
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "settings_part.h"

class ProfileSettingsPart : public SettingsPart {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings dialog")
  Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
  Q_PROPERTY(QString ownCode READ ownCode NOTIFY changed)
  Q_PROPERTY(QString downloadDir READ downloadDir NOTIFY changed)
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
  Q_PROPERTY(QString credits READ credits CONSTANT)

 public:
  using SettingsPart::SettingsPart;

  QString ownName() const;
  QString ownCode() const;
  QString downloadDir() const;
  QString versionLine() const;
  QString credits() const;

  // "terms", "privacy" or "licence".
  Q_INVOKABLE void openWebPage(const QString& which);
  Q_INVOKABLE void rename();
  Q_INVOKABLE void showQrCode();
  Q_INVOKABLE void openDownloads();

  QCoro::Task<void> _openWebPage(QString address);
  QCoro::Task<void> _rename();
};
