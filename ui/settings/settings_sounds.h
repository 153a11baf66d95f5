#pragma once
// The settings dialog's sounds part: the ringtone of the draft (a built-in one or a file
// of one's own, with what is wrong with it) and the previews. A preview still playing
// stops when the dialog closes, whatever closed it.
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "settings_part.h"

class SoundSettingsPart : public SettingsPart {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings dialog")
  // {label, value, selected} per built-in ringtone.
  Q_PROPERTY(QVariant ringtones READ ringtonesValue NOTIFY changed)
  Q_PROPERTY(QString draftRingtone READ draftRingtone NOTIFY changed)
  // The own-file row.
  Q_PROPERTY(QString fileRowLabel READ fileRowLabel NOTIFY changed)
  Q_PROPERTY(QString fileRowSubtitle READ fileRowSubtitle NOTIFY changed)
  Q_PROPERTY(bool fileRowSelected READ fileRowSelected NOTIFY changed)
  Q_PROPERTY(QString fileRowTooltip READ fileRowTooltip NOTIFY changed)
  Q_PROPERTY(QString ringtoneWarning READ ringtoneWarning NOTIFY changed)

 public:
  using SettingsPart::SettingsPart;
  ~SoundSettingsPart() override;

  QVariantList ringtones() const;
  QVariant ringtonesValue() const { return ringtones(); }
  QString draftRingtone() const { return draft().ringtone; }
  QString fileRowLabel() const;
  QString fileRowSubtitle() const;
  bool fileRowSelected() const;
  QString fileRowTooltip() const;
  QString ringtoneWarning() const { return _ringtoneWarning.value_or(QString()); }

  Q_INVOKABLE void chooseRingtone(const QString& value);
  Q_INVOKABLE void pickRingtoneFile();
  Q_INVOKABLE void previewSound(const QString& asset, double volume);
  Q_INVOKABLE void previewRingtone(const QString& value);

  QCoro::Task<void> _pickRingtoneFile();

  void opened() override;

 private:
  std::optional<QString> _ringtoneWarning;
};
