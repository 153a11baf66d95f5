#pragma once
// The settings dialog "Cài đặt": seven sections over a private copy of the live settings
// (the draft). Switches, drop-downs, the ringtone and the relay and update fields go into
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
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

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

inline const QString kSaveFailed = QStringLiteral("Chưa lưu được cài đặt. Vui lòng thử lại.");
inline const QString kThemeFailed = QStringLiteral("Chưa lưu được lựa chọn giao diện. Hãy thử lại.");
inline const QString kPageFailed = QStringLiteral("Chưa mở được trang. Máy này có thể chưa có trình duyệt mặc định.");

}  // namespace settings_dialog

class SettingsDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* node READ node WRITE setNode NOTIFY nodeChanged)
  // The dialog's own item: notices, dialogs and repaints only while it is shown.
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY viewChanged)
  Q_PROPERTY(int initialSection READ section WRITE setInitialSection NOTIFY repaint)
  Q_PROPERTY(int section READ section NOTIFY repaint)
  Q_PROPERTY(QVariant navigation READ navigationValue CONSTANT)
  Q_PROPERTY(int navigationIndex READ navigationIndex NOTIFY repaint)
  Q_PROPERTY(bool saving READ saving NOTIFY repaint)
  Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY repaint)
  // The four text fields.
  Q_PROPERTY(QString host READ host WRITE setHost NOTIFY fieldsChanged)
  Q_PROPERTY(QString port READ port WRITE setPort NOTIFY fieldsChanged)
  Q_PROPERTY(QString token READ token WRITE setToken NOTIFY fieldsChanged)
  Q_PROPERTY(QString updateUrl READ updateUrl WRITE setUpdateUrl NOTIFY fieldsChanged)
  Q_PROPERTY(bool customServer READ customServer WRITE setCustomServer NOTIFY repaint)
  Q_PROPERTY(bool bridgeEnabled READ bridgeEnabled WRITE setBridgeEnabled NOTIFY repaint)
  Q_PROPERTY(int reach READ reach WRITE setReach NOTIFY repaint)
  // The draft's switches by key ("notifications", "callSounds", ...).
  Q_PROPERTY(QVariant flags READ flagsValue NOTIFY repaint)
  // Profile and about.
  Q_PROPERTY(QString ownName READ ownName NOTIFY repaint)
  Q_PROPERTY(QString ownCode READ ownCode NOTIFY repaint)
  Q_PROPERTY(QString downloadDir READ downloadDir NOTIFY repaint)
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
  Q_PROPERTY(QString credits READ credits CONSTANT)
  // Appearance (the live value).
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY repaint)
  // Lock.
  Q_PROPERTY(bool passwordSet READ passwordSet NOTIFY repaint)
  Q_PROPERTY(QString recoveryTitle READ recoveryTitle NOTIFY repaint)
  Q_PROPERTY(QString recoverySubtitle READ recoverySubtitle NOTIFY repaint)
  Q_PROPERTY(QStringList autoLockLabels READ autoLockLabels NOTIFY repaint)
  Q_PROPERTY(int autoLockIndex READ autoLockIndex NOTIFY repaint)
  // Updates: {text, current} per version seen on the network.
  Q_PROPERTY(QVariantList versions READ versions NOTIFY repaint)
  // Notifications: {label, value, selected} per built-in ringtone, and the own-file row.
  Q_PROPERTY(QVariant ringtones READ ringtonesValue NOTIFY repaint)
  Q_PROPERTY(QString draftRingtone READ draftRingtone NOTIFY repaint)
  Q_PROPERTY(QString fileRowLabel READ fileRowLabel NOTIFY repaint)
  Q_PROPERTY(QString fileRowSubtitle READ fileRowSubtitle NOTIFY repaint)
  Q_PROPERTY(bool fileRowSelected READ fileRowSelected NOTIFY repaint)
  Q_PROPERTY(QString fileRowTooltip READ fileRowTooltip NOTIFY repaint)
  Q_PROPERTY(QString ringtoneWarning READ ringtoneWarning NOTIFY repaint)
  // Connection: 0 off, 1 connecting, 2 online, 3 failed.
  Q_PROPERTY(int bridgeState READ bridgeState NOTIFY repaint)
  Q_PROPERTY(QString bridgeStatus READ bridgeStatus NOTIFY repaint)
  Q_PROPERTY(QString bridgeDetails READ bridgeDetails NOTIFY repaint)
  Q_PROPERTY(QString defaultHost READ defaultHost CONSTANT)

 public:
  using QObject::QObject;
  ~SettingsDialogState() override;

  QObject* node() const { return _node; }
  void setNode(QObject* node);
  QObject* view() const { return _view; }
  void setView(QObject* view);
  void setInitialSection(int section);
  int section() const { return _section; }
  QVariantList navigation() const;
  QVariant navigationValue() const { return navigation(); }
  int navigationIndex() const;
  bool saving() const { return _saving; }
  QString saveLabel() const;

  QString host() const { return _host; }
  void setHost(const QString& text);
  QString port() const { return _port; }
  void setPort(const QString& text);
  QString token() const { return _token; }
  void setToken(const QString& text);
  QString updateUrl() const { return _updateUrl; }
  void setUpdateUrl(const QString& text);
  bool customServer() const { return _customServer; }
  void setCustomServer(bool on);
  bool bridgeEnabled() const { return _draft.bridgeEnabled; }
  void setBridgeEnabled(bool on);
  int reach() const { return static_cast<int>(_reach); }
  void setReach(int rule);

  QString ownName() const;
  QString ownCode() const;
  QString downloadDir() const;
  QString versionLine() const;
  QString credits() const { return settings_dialog::credits(); }
  QString themeMode() const;
  bool passwordSet() const;
  QString recoveryTitle() const;
  QString recoverySubtitle() const;
  QStringList autoLockLabels() const;
  int autoLockIndex() const;
  QVariantList versions() const;
  QVariantList ringtones() const;
  QVariant ringtonesValue() const { return ringtones(); }
  QString draftRingtone() const { return _draft.ringtone; }
  QString fileRowLabel() const;
  QString fileRowSubtitle() const;
  bool fileRowSelected() const;
  QString fileRowTooltip() const;
  QString ringtoneWarning() const { return _ringtoneWarning.value_or(QString()); }
  int bridgeState() const;
  QString bridgeStatus() const { return _bridgeStatusSafe(); }
  QString bridgeDetails() const;
  QString defaultHost() const { return settings::defaultBridgeHost(); }

  QVariantMap flags() const;
  QVariant flagsValue() const { return flags(); }
  // A switch of the draft by its key.
  Q_INVOKABLE bool flag(const QString& key) const;
  Q_INVOKABLE void setFlag(const QString& key, bool value);
  // The auto-lock entry chosen (a negative index: the empty choice, 15).
  Q_INVOKABLE void chooseAutoLock(int index);

  // The dialog's size for a window: min(820, W - 32) x min(640, H - 64).
  Q_INVOKABLE static double dialogWidth(double windowWidth);
  Q_INVOKABLE static double dialogHeight(double windowHeight);
  Q_INVOKABLE static bool wide(double windowWidth) { return windowWidth >= settings_dialog::kWideFrom; }

  Q_INVOKABLE void selectSection(int index);
  Q_INVOKABLE void save();
  Q_INVOKABLE void chooseRingtone(const QString& value);
  Q_INVOKABLE void pickRingtoneFile();
  Q_INVOKABLE void previewSound(const QString& asset, double volume);
  Q_INVOKABLE void previewRingtone(const QString& value);
  Q_INVOKABLE void setThemeMode(const QString& mode);
  // "terms", "privacy" or "licence".
  Q_INVOKABLE void openWebPage(const QString& which);
  Q_INVOKABLE void rename();
  Q_INVOKABLE void showQrCode();
  Q_INVOKABLE void openDownloads();
  Q_INVOKABLE void changePassword();
  Q_INVOKABLE void removePassword();
  Q_INVOKABLE void createRecoveryCode();
  Q_INVOKABLE void checkNow();

  // The draft as it stands (tests).
  const AppSettings& draft() const { return _draft; }

  QCoro::Task<void> _save();
  QCoro::Task<void> _pickRingtoneFile();
  QCoro::Task<void> _setThemeMode(QString mode);
  QCoro::Task<void> _openWebPage(QString address);
  QCoro::Task<void> _rename();
  QCoro::Task<void> _changePassword();
  QCoro::Task<void> _removePassword();
  QCoro::Task<void> _createRecoveryCode();
  QCoro::Task<void> _checkNow();
  void _selectSection(int index);
  void _chooseRingtone(const QString& value);
  QString _bridgeStatusSafe() const;

 Q_SIGNALS:
  void nodeChanged();
  void viewChanged();
  void fieldsChanged();
  void repaint();
  // The section pane goes back to its top.
  void scrollToTop();

 private:
  ChatNode* _chat() const;
  bool _shown() const;
  void _toast(const QString& text) const;
  void _open();
  void _launch(const QString& what, std::function<QCoro::Task<void>(SettingsDialogState*)> work);

  QPointer<QObject> _node;
  QPointer<QObject> _view;
  bool _opened = false;
  AppSettings _draft;
  QString _host;
  QString _port;
  QString _token;
  QString _updateUrl;
  bool _customServer = false;
  bool _saving = false;
  int _section = static_cast<int>(SettingsSection::profile);
  QMetaObject::Connection _changes;
  ReachRule _reach = ReachRule::contacts;
  std::optional<QString> _ringtoneWarning;
};
