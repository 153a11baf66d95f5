#pragma once
// The settings dialog "Cài đặt": seven sections over a private copy of the live settings
// (the draft), its state a frame with one part per section that holds more than a few
// rows (settings_part.h). Switches, drop-downs, the ringtone and the relay and update fields go into
// the draft and reach the node only at "Lưu"; the theme, the password rows, unblocking,
// renaming and "Kiểm tra ngay" act at once on a fresh copy of the LIVE settings, so "Lưu"
// never undoes them (it reads the theme, the four lock keys and the block list from the
// live settings at that moment).
//
// SettingsDialogState is the view-model of SettingsDialog.qml; it repaints on every change
// of the node, so the rows that show live state follow it while the dialog is open.
//
// The settings dialog (`settings_dialog::showSettings`, `SettingsDialogState`) edits a draft, an `AppSettings::copy`
// of the live settings taken when it opens, and hands it to `ChatNode::applySettings` only at "Lưu". The theme, the
// password rows, unblocking, renaming and "Kiểm tra ngay" act at once on a fresh copy of the LIVE settings, and
// `_save` reads the theme, the four lock keys and the block list from the live settings at that moment, so a save
// never undoes them. A relay port is saved as typed: the relay client refuses one outside 1..65535 with its own
// failure message, which the status row turns into advice (`settings_dialog::bridgeFailureAdvice`, which also knows
// Qt's "Host not found"). The relay unit code (the relay's access token) is typed into a password field. The dialog
// repaints on every node change; the state's destructor stops a sound preview, whatever closed the dialog. The
// password rows open the lock screens' own dialogs (`lock_screen::changeAppPassword`,
// `lock_screen::showRecoveryCode`). The product web host of the three about pages and the support address of abuse
// reports are CMake cache variables (`TESSARO_WEB_HOST`, `TESSARO_SUPPORT_EMAIL`, under `.invalid`); the abuse
// report's mail link percent-encodes everything but the unreserved characters (`privacy::mailtoLink`).
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "node_view_model.h"
#include "settings_connection.h"
#include "settings_lock.h"
#include "settings_profile.h"
#include "settings_sounds.h"
#include "settings_updates.h"
#include "store/settings.h"

class ChatNode;

// The seven sections of the settings dialog, in index order.
enum class SettingsSection { connection, privacy, notifications, lock, updates, profile, appearance };

namespace settings_dialog {

// Shows the dialog over the window that shows the context; completes when it closes.
QCoro::Task<void> showSettings(QObject* context, ChatNode* node,
                               SettingsSection initialSection = SettingsSection::profile);

// The advice for a failed relay connection: the first row whose text the lower-cased
// message contains.
QString bridgeFailureAdvice(const std::optional<QString>& message);

// The navigation order (profile, appearance, notifications, privacy, lock, connection,
// updates) and each section's label and Material icon.
const QList<SettingsSection>& navigationOrder();
QString navigationLabel(SettingsSection section);
QString navigationIcon(SettingsSection section);

// The side list from this window width; a drop-down below it.
inline constexpr double kWideFrom = 760;
inline constexpr qint64 kDefaultPort = settings::kDefaultBridgePort;
// The running version shown by the about row.
QString runningVersion();
// "https://<product web host><path>".
QString webPage(const QString& path);

// The auto-lock drop-down: the five choices, and a stored value that is none of them as
// an extra "<n> phút" entry in value order. A stored value of 0 or less is "Không tự khóa".
struct AutoLockChoice {
  qint64 value;
  QString label;
};
QList<AutoLockChoice> autoLockChoices(qint64 stored);
// The entry shown for the stored value.
qsizetype autoLockIndex(qint64 stored);

// The credits of the about block: the third-party parts the program ships and their
// licences.
QString credits();

// Tests: the section the dialog was last opened at, and how often it was opened.
std::optional<SettingsSection> lastSectionForTesting();
int openedForTesting();
void resetForTesting();

inline QString kSaveFailed() {
  return QCoreApplication::translate("settings_dialog", "Chưa lưu được cài đặt. Vui lòng thử lại.");
}
inline QString kThemeFailed() {
  return QCoreApplication::translate("settings_dialog", "Chưa lưu được lựa chọn giao diện. Hãy thử lại.");
}
inline QString kPageFailed() {
  return QCoreApplication::translate("settings_dialog",
                                     "Chưa mở được trang. Máy này có thể chưa có trình duyệt mặc định.");
}

}  // namespace settings_dialog

// The frame of SettingsDialog.qml: the sections and the navigation, the draft and its
// saving, the switches of the draft, who may reach the user, the theme; the rest in parts
// (settings_part.h): `connection`, `sounds`, `lock`, `updates` and `profile`. The view is
// the dialog's own item: notices, dialogs and repaints only while it is shown.
class SettingsDialogState : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int initialSection READ section WRITE setInitialSection NOTIFY repaint)
  Q_PROPERTY(int section READ section NOTIFY repaint)
  Q_PROPERTY(QVariant navigation READ navigationValue CONSTANT)
  Q_PROPERTY(int navigationIndex READ navigationIndex NOTIFY repaint)
  Q_PROPERTY(bool saving READ saving NOTIFY repaint)
  Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY repaint)
  Q_PROPERTY(int reach READ reach WRITE setReach NOTIFY repaint)
  // The draft's switches by key ("notifications", "callSounds", ...).
  Q_PROPERTY(QVariant flags READ flagsValue NOTIFY repaint)
  // Appearance (the live value).
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY repaint)
  Q_PROPERTY(ConnectionSettingsPart* connection READ connection CONSTANT)
  Q_PROPERTY(SoundSettingsPart* sounds READ sounds CONSTANT)
  Q_PROPERTY(LockSettingsPart* lock READ lock CONSTANT)
  Q_PROPERTY(UpdateSettingsPart* updates READ updates CONSTANT)
  Q_PROPERTY(ProfileSettingsPart* profile READ profile CONSTANT)

 public:
  explicit SettingsDialogState(QObject* parent = nullptr);

  void setInitialSection(int section);
  int section() const { return _section; }
  QVariantList navigation() const;
  QVariant navigationValue() const { return navigation(); }
  int navigationIndex() const;
  bool saving() const { return _saving; }
  QString saveLabel() const;
  int reach() const { return static_cast<int>(_reach); }
  void setReach(int rule);
  QString themeMode() const;
  ConnectionSettingsPart* connection() const { return _connection; }
  SoundSettingsPart* sounds() const { return _sounds; }
  LockSettingsPart* lock() const { return _lock; }
  UpdateSettingsPart* updates() const { return _updates; }
  ProfileSettingsPart* profile() const { return _profile; }

  QVariantMap flags() const;
  QVariant flagsValue() const { return flags(); }
  // A switch of the draft by its key.
  Q_INVOKABLE bool flag(const QString& key) const;
  Q_INVOKABLE void setFlag(const QString& key, bool value);

  // The dialog's size for a window: min(820, W - 32) x min(640, H - 64).
  Q_INVOKABLE static double dialogWidth(double windowWidth);
  Q_INVOKABLE static double dialogHeight(double windowHeight);
  Q_INVOKABLE static bool wide(double windowWidth) { return windowWidth >= settings_dialog::kWideFrom; }

  Q_INVOKABLE void selectSection(int index);
  Q_INVOKABLE void save();
  Q_INVOKABLE void setThemeMode(const QString& mode);

  // The draft as it stands (tests).
  const AppSettings& draft() const { return _draft; }

  QCoro::Task<void> _save();
  QCoro::Task<void> _setThemeMode(QString mode);

 Q_SIGNALS:
  void repaint();
  // The section pane goes back to its top.
  void scrollToTop();

 protected:
  void nodeSet() override { _open(); }

 private:
  friend class SettingsPart;
  void _open();
  QList<SettingsPart*> _parts() const;

  bool _opened = false;
  AppSettings _draft;
  bool _saving = false;
  int _section = static_cast<int>(SettingsSection::profile);
  ReachRule _reach = ReachRule::contacts;
  ConnectionSettingsPart* _connection;
  SoundSettingsPart* _sounds;
  LockSettingsPart* _lock;
  UpdateSettingsPart* _updates;
  ProfileSettingsPart* _profile;
};
