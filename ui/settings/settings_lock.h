#pragma once
// The settings dialog's lock part: the app password and the recovery code, which act at
// once on the live settings (so "Lưu" never undoes them), and the auto-lock time of the
// draft.
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "settings_part.h"

class LockSettingsPart : public SettingsPart {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings dialog")
  Q_PROPERTY(bool passwordSet READ passwordSet NOTIFY changed)
  Q_PROPERTY(QString recoveryTitle READ recoveryTitle NOTIFY changed)
  Q_PROPERTY(QString recoverySubtitle READ recoverySubtitle NOTIFY changed)
  Q_PROPERTY(QStringList autoLockLabels READ autoLockLabels NOTIFY changed)
  Q_PROPERTY(int autoLockIndex READ autoLockIndex NOTIFY changed)

 public:
  using SettingsPart::SettingsPart;

  bool passwordSet() const;
  QString recoveryTitle() const;
  QString recoverySubtitle() const;
  QStringList autoLockLabels() const;
  int autoLockIndex() const;

  // The auto-lock entry chosen (a negative index: the empty choice, 15).
  Q_INVOKABLE void chooseAutoLock(int index);
  Q_INVOKABLE void changePassword();
  Q_INVOKABLE void removePassword();
  Q_INVOKABLE void createRecoveryCode();

  QCoro::Task<void> _changePassword();
  QCoro::Task<void> _removePassword();
  QCoro::Task<void> _createRecoveryCode();
};
