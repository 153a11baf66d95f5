#pragma once
// The settings dialog's updates part: the update server's address (saved with the draft,
// and at once by "Kiểm tra ngay", which then checks) and the versions seen on the network.
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "settings_part.h"

class UpdateSettingsPart : public SettingsPart {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings dialog")
  Q_PROPERTY(QString updateUrl READ updateUrl WRITE setUpdateUrl NOTIFY fieldsChanged)
  // {text, current} per version seen on the network.
  Q_PROPERTY(QVariantList versions READ versions NOTIFY changed)

 public:
  using SettingsPart::SettingsPart;

  QString updateUrl() const { return _updateUrl; }
  void setUpdateUrl(const QString& text);
  QVariantList versions() const;

  Q_INVOKABLE void checkNow();
  QCoro::Task<void> _checkNow();

  void opened() override;
  void fill(AppSettings& edited) const override { edited.updateUrl = _updateUrl.trimmed(); }

 Q_SIGNALS:
  void fieldsChanged();

 private:
  QString _updateUrl;
};
