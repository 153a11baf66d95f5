/*
 * Edits the draft's ringtone and plays previews. The draft holds one string, either a built-in id
 * or a "file:" value, and both the built-in rows and the own-file row work out their state from
 * it. The warning is the exception: it is computed when the dialog opens and at each choice, then
 * kept for the property to read.
 */
#include "settings_sounds.h"

#include "app_host.h"
#include "sounds.h"

SoundSettingsPart::~SoundSettingsPart() {
  // The dialog has closed, whatever closed it: no preview goes on playing.
  sounds::appSounds().stopPreview();
}

void SoundSettingsPart::opened() { _ringtoneWarning = sounds::ringtoneTrouble(draft().ringtone); }

QVariantList SoundSettingsPart::ringtones() const {
  QVariantList rows;
  // Selection is an exact match on the id, so a draft value that equals no built-in id leaves
  // these rows unselected.
  for (const Ringtone& r : Ringtone::builtIn())
    rows.append(QVariantMap{{QStringLiteral("label"), r.label},
                            {QStringLiteral("value"), r.id},
                            {QStringLiteral("selected"), draft().ringtone == r.id}});
  return rows;
}

QString SoundSettingsPart::fileRowLabel() const {
  const std::optional<QString> path = sounds::ringtonePath(draft().ringtone);
  return path ? sounds::ringtoneFileName(*path) : tr("Chọn tệp trên máy");
}

QString SoundSettingsPart::fileRowSubtitle() const {
  if (sounds::ringtonePath(draft().ringtone)) return tr("Tệp trên máy này. Bấm biểu tượng thư mục để chọn tệp khác.");
  QStringList formats;
  for (const QString& e : sounds::ringtoneFileExtensions()) formats.append(QLatin1Char('.') + e);
  return tr("Một tệp nhạc của riêng bạn, ") + formats.join(QStringLiteral(", "));
}

bool SoundSettingsPart::fileRowSelected() const { return sounds::ringtonePath(draft().ringtone).has_value(); }

QString SoundSettingsPart::fileRowTooltip() const { return fileRowSelected() ? tr("Chọn tệp khác") : tr("Chọn tệp"); }

void SoundSettingsPart::chooseRingtone(const QString& value) {
  sounds::appSounds().setLastTrouble(std::nullopt);
  draft().ringtone = value;
  // The warning is refreshed before repaint(), since the repaint makes QML read it again. A value
  // with trouble still stays in the draft; the user is warned, not refused.
  _ringtoneWarning = sounds::ringtoneTrouble(value);
  repaint();
}

void SoundSettingsPart::pickRingtoneFile() {
  launch<SoundSettingsPart>(this, QStringLiteral("chọn tệp nhạc chuông"),
                            [](SoundSettingsPart* s) { return s->_pickRingtoneFile(); });
}

QCoro::Task<void> SoundSettingsPart::_pickRingtoneFile() {
  QPointer<SoundSettingsPart> self(this);
  host::FileDialogs* files = app_host::services().fileDialogs;
  if (files == nullptr) co_return;
  QList<host::FileDialogs::TypeGroup> groups;
  groups.append({tr("Âm thanh"), sounds::ringtoneFileExtensions()});
  const QStringList chosen = co_await files->openFiles(tr("Chọn ảnh đại diện"), std::move(groups), false);
  if (chosen.isEmpty() || !self || !self->shown()) co_return;
  // Takes the same route as a built-in choice, so the draft, warning and rows update together. For
  // example, /music/a.mp3 is stored as file:/music/a.mp3.
  self->chooseRingtone(QStringLiteral("file:") + chosen.first());
}

void SoundSettingsPart::previewSound(const QString& asset, double volume) {
  sounds::appSounds().preview(asset, volume);
}

void SoundSettingsPart::previewRingtone(const QString& value) { sounds::appSounds().previewRingtone(value); }
