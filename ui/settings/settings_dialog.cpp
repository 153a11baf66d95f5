/*
 * Opens the settings dialog, supplies its fixed texts and choices, and runs the state behind it.
 * When the node arrives, _open() copies the live settings into a draft and lets each part load its
 * fields from it; switches then edit that draft. Saving merges the draft, the parts' fields and a
 * few values taken from the live settings, then hands the result to the node. The theme skips the
 * draft and is applied at once. Both operations are coroutines, so they check that the dialog
 * still exists and is shown before touching it again.
 */
#include "settings_dialog.h"

#include <QCoreApplication>
#include <QQuickItem>
#include <algorithm>

#include "async.h"
#include "dialogs.h"
#include "node/chat_node.h"
#include "services/updater.h"
#include "store/app_log.h"

namespace settings_dialog {

namespace {
// Process-wide records written by showSettings() and cleared only by resetForTesting().
std::optional<SettingsSection> g_lastSection;
int g_opened = 0;

// Needles must be written in lower case, because they are searched for in a lower-cased message.
struct AdviceRow {
  QStringList needles;
  QString advice;
};

// Built at the first call and kept, so the advice stays in the language active at that moment. Row
// order matters: the first row with a matching needle wins.
const QList<AdviceRow>& adviceRows() {
  // "host not found" is what Qt's socket reports for a host it cannot look up.
  static const QList<AdviceRow> rows = {
      {{"failed host lookup", "nodename nor servname", "no address associated", "name or service not known",
        "host not found"},
       QCoreApplication::translate(
           "settings_dialog",
           "Không tìm thấy máy trung chuyển. Địa chỉ có thể gõ sai, hoặc máy này chưa ra được Internet.")},
      {{"refused", "errno = 61", "errno = 111", "errno = 10061"},
       QCoreApplication::translate(
           "settings_dialog",
           "Máy trung chuyển từ chối kết nối. Thường là sai mã đơn vị; nếu mã đúng thì kiểm tra lại số "
           "cổng.")},
      {{"timed out", "timeout", "errno = 10060"},
       QCoreApplication::translate("settings_dialog",
                                   "Máy trung chuyển không trả lời. Có thể mạng ở đây đang chặn cổng này.")},
  };
  return rows;
}
}  // namespace

QCoro::Task<void> showSettings(QObject* context, ChatNode* node, SettingsSection initialSection) {
  // Recorded before the dialog is awaited, so a test can read both values while it is still open.
  g_lastSection = initialSection;
  ++g_opened;
  QVariantMap properties;
  properties.insert(QStringLiteral("node"), QVariant::fromValue<QObject*>(node));
  properties.insert(QStringLiteral("initialSection"), static_cast<int>(initialSection));
  co_await dialogs::showModal(context, QStringLiteral("settings/SettingsDialog.qml"), properties);
}

// "Connection refused" is lower-cased, misses the lookup row and matches "refused" in the second
// one. A text that matches no row gets the general hint to check address, port and code; a missing
// or empty message gets only the short sentence.
QString bridgeFailureAdvice(const std::optional<QString>& message) {
  const QString lower = message.value_or(QString()).toLower();
  for (const AdviceRow& row : adviceRows())
    for (const QString& needle : row.needles)
      if (lower.contains(needle)) return row.advice;
  if (!lower.isEmpty())
    return QCoreApplication::translate("settings_dialog",
                                       "Chưa kết nối được máy trung chuyển. Kiểm tra lại địa chỉ, cổng và mã đơn vị.");
  return QCoreApplication::translate("settings_dialog", "Chưa kết nối được máy trung chuyển.");
}

// Display order only. The enum's numeric values remain the section indexes that QML passes around,
// so reordering this list does not renumber sections.
const QList<SettingsSection>& navigationOrder() {
  using S = SettingsSection;
  static const QList<S> order = {S::profile, S::appearance, S::notifications, S::privacy,
                                 S::lock,    S::connection, S::updates};
  return order;
}

QString navigationLabel(SettingsSection section) {
  switch (section) {
    case SettingsSection::connection:
      return QCoreApplication::translate("settings_dialog", "Kết nối");
    case SettingsSection::privacy:
      return QCoreApplication::translate("settings_dialog", "Riêng tư");
    case SettingsSection::notifications:
      return QCoreApplication::translate("settings_dialog", "Thông báo");
    case SettingsSection::lock:
      return QCoreApplication::translate("settings_dialog", "Khóa ứng dụng");
    case SettingsSection::updates:
      return QCoreApplication::translate("settings_dialog", "Cập nhật");
    case SettingsSection::profile:
      return QCoreApplication::translate("settings_dialog", "Cá nhân");
    case SettingsSection::appearance:
      return QCoreApplication::translate("settings_dialog", "Giao diện");
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return QString();
}

QString navigationIcon(SettingsSection section) {
  switch (section) {
    case SettingsSection::connection:
      return QStringLiteral("cloud");
    case SettingsSection::privacy:
      return QStringLiteral("verified_user");
    case SettingsSection::notifications:
      return QStringLiteral("notifications");
    case SettingsSection::lock:
      return QStringLiteral("lock");
    case SettingsSection::updates:
      return QStringLiteral("system_update");
    case SettingsSection::profile:
      return QStringLiteral("person");
    case SettingsSection::appearance:
      return QStringLiteral("palette");
  }
  return QString();
}

QString runningVersion() { return QString::fromLatin1(updater::kCurrentVersion); }

// The path is appended unchanged, so it must bring its own leading slash. The host macro has to be
// a string literal, as QStringLiteral accepts nothing else.
QString webPage(const QString& path) { return QStringLiteral("https://") + QStringLiteral(TESSARO_WEB_HOST) + path; }

// The list is kept in ascending order. A stored 10 is not among the fixed values, so it goes in
// before 15, giving 0, 1, 5, 10, 15, 30; a stored 45 finds no larger entry and lands at the end.
QList<AutoLockChoice> autoLockChoices(qint64 stored) {
  QList<AutoLockChoice> choices = {{0, QCoreApplication::translate("settings_dialog", "Không tự khóa")},
                                   {1, QCoreApplication::translate("settings_dialog", "1 phút")},
                                   {5, QCoreApplication::translate("settings_dialog", "5 phút")},
                                   {15, QCoreApplication::translate("settings_dialog", "15 phút")},
                                   {30, QCoreApplication::translate("settings_dialog", "30 phút")}};
  if (stored <= 0) return choices;
  const bool known = std::any_of(choices.begin(), choices.end(), [&](const auto& c) { return c.value == stored; });
  if (known) return choices;
  const auto at = std::find_if(choices.begin(), choices.end(), [&](const auto& c) { return c.value > stored; });
  choices.insert(at, {stored, QString::number(stored) + QCoreApplication::translate("settings_dialog", " phút")});
  return choices;
}

// Searches the same list the drop-down shows for this value, extra entry included: 10 gives index
// 3, and 15 also gives 3 because no entry is inserted for it. Zero and negative values select the
// first entry.
qsizetype autoLockIndex(qint64 stored) {
  if (stored <= 0) return 0;
  const QList<AutoLockChoice> choices = autoLockChoices(stored);
  for (qsizetype i = 0; i < choices.size(); ++i)
    if (choices[i].value == stored) return i;
  return 0;
}

QString credits() {
  return QCoreApplication::translate(
      "settings_dialog",
      "Tessaro dùng Qt 6 (LGPLv3), QCoro (MIT), OpenSSL 3 (Apache 2.0) và nlohmann/json (MIT).\n"
      "Cuộc gọi qua GStreamer (LGPLv2.1+); mã QR qua libqrencode (LGPLv2.1+).\n"
      "Phông chữ Be Vietnam Pro, Noto Sans và Noto Color Emoji theo SIL Open Font License 1.1.\n"
      "Biểu tượng Material Icons của Google theo Apache License 2.0.");
}

std::optional<SettingsSection> lastSectionForTesting() { return g_lastSection; }
int openedForTesting() { return g_opened; }
void resetForTesting() {
  g_lastSection.reset();
  g_opened = 0;
}

}  // namespace settings_dialog

// ---- SettingsDialogState ----

namespace {
// Relies on appearance being the last enumerator; a section added after it would be rejected until
// this bound changes.
bool validSection(int index) { return index >= 0 && index <= static_cast<int>(SettingsSection::appearance); }

// Maps a QML key to the matching field inside the given settings, or null for an unknown key. The
// pointer is valid only as long as those settings are. A new switch needs a line here and its key
// in flags().
bool* flagOf(AppSettings& s, const QString& key) {
  if (key == u"notifications") return &s.notifications;
  if (key == u"callSounds") return &s.callSounds;
  if (key == u"messageSound") return &s.messageSound;
  if (key == u"startMinimised") return &s.startMinimised;
  if (key == u"autoCheckUpdates") return &s.autoCheckUpdates;
  if (key == u"lockWhenHidden") return &s.lockWhenHidden;
  if (key == u"sendReadReceipts") return &s.sendReadReceipts;
  if (key == u"sendTyping") return &s.sendTyping;
  if (key == u"autoAcceptFiles") return &s.autoAcceptFiles;
  if (key == u"sendErrorReports") return &s.sendErrorReports;
  return nullptr;
}
}  // namespace

SettingsDialogState::SettingsDialogState(QObject* parent)
    : NodeViewModel(parent),
      _connection(new ConnectionSettingsPart(*this)),
      _sounds(new SoundSettingsPart(*this)),
      _lock(new LockSettingsPart(*this)),
      _updates(new UpdateSettingsPart(*this)),
      _profile(new ProfileSettingsPart(*this)) {
  // Node changes are passed on only between the opening and the moment the view is no longer
  // shown; before _open() the draft holds nothing worth painting.
  connect(this, &NodeViewModel::nodeChanges, this, [this] {
    if (_opened && shown()) emit repaint();
  });
}

QList<SettingsPart*> SettingsDialogState::_parts() const { return {_connection, _sounds, _lock, _updates, _profile}; }

void SettingsDialogState::setInitialSection(int section) {
  // Unlike selectSection(), this ignores an unchanged value and does not ask the pane to scroll.
  if (!validSection(section) || section == _section) return;
  _section = section;
  emit repaint();
}

void SettingsDialogState::_open() {
  ChatNode* chat = chatNode();
  // The draft is taken once, from the first node that arrives. Running this again would replace
  // the user's unsaved edits with the live values.
  if (_opened || chat == nullptr) return;
  _opened = true;
  _draft = chat->settings().copy();
  _reach = chat->settings().reachPolicy;
  // The parts come after the draft is filled, because they read their starting values from it.
  for (SettingsPart* part : _parts()) part->opened();
  emit repaint();
}

QVariantList SettingsDialogState::navigation() const {
  QVariantList entries;
  for (SettingsSection s : settings_dialog::navigationOrder())
    entries.append(QVariantMap{{QStringLiteral("index"), static_cast<int>(s)},
                               {QStringLiteral("label"), settings_dialog::navigationLabel(s)},
                               {QStringLiteral("icon"), settings_dialog::navigationIcon(s)}});
  return entries;
}

int SettingsDialogState::navigationIndex() const {
  // Turns a section index into its row in the navigation: profile is section 5 but row 0, and
  // connection is section 0 but row 5.
  return static_cast<int>(settings_dialog::navigationOrder().indexOf(static_cast<SettingsSection>(_section)));
}

QString SettingsDialogState::saveLabel() const { return _saving ? tr("Đang lưu…") : tr("Lưu"); }

void SettingsDialogState::setReach(int rule) {
  if (rule < 0 || rule > static_cast<int>(ReachRule::nobody)) return;
  // The choice is held outside the draft, so _save() has to write it into the edited settings
  // itself.
  _reach = static_cast<ReachRule>(rule);
  emit repaint();
}

// Reads the live settings, not the draft, because a theme choice is applied without waiting for a
// save. With no node the default mode is used.
QString SettingsDialogState::themeMode() const {
  ChatNode* chat = chatNode();
  return settings::themeModeFrom(chat != nullptr ? chat->settings().themeMode : settings::kDefaultThemeMode);
}

// ---- switches ----

QVariantMap SettingsDialogState::flags() const {
  QVariantMap all;
  // These keys must match the ones in flagOf(); one that does not would show as a switch that is
  // off.
  for (const char* key : {"notifications", "callSounds", "messageSound", "startMinimised", "autoCheckUpdates",
                          "lockWhenHidden", "sendReadReceipts", "sendTyping", "autoAcceptFiles", "sendErrorReports"})
    all.insert(QString::fromLatin1(key), flag(QString::fromLatin1(key)));
  return all;
}

bool SettingsDialogState::flag(const QString& key) const {
  // The cast only lets flagOf() serve both reading and writing; nothing is modified through the
  // pointer here.
  bool* value = flagOf(const_cast<AppSettings&>(_draft), key);
  return value != nullptr && *value;
}

void SettingsDialogState::setFlag(const QString& key, bool value) {
  bool* field = flagOf(_draft, key);
  // An unknown key changes nothing and triggers no repaint.
  if (field == nullptr) return;
  *field = value;
  emit repaint();
}

// The margin comes off first, then the cap, then the floor at zero: a window 500 wide gives 468,
// one 1000 wide gives 820, and one 20 wide gives 0 instead of a negative size.
double SettingsDialogState::dialogWidth(double windowWidth) { return std::max(0.0, std::min(820.0, windowWidth - 32)); }
double SettingsDialogState::dialogHeight(double windowHeight) {
  return std::max(0.0, std::min(640.0, windowHeight - 64));
}

// ---- operations ----

void SettingsDialogState::selectSection(int index) {
  if (!validSection(index)) return;
  _section = index;
  emit repaint();
  emit scrollToTop();
}

void SettingsDialogState::save() {
  if (_saving) return;
  // The guarded pointer covers the dialog being destroyed before the task starts to run.
  QPointer<SettingsDialogState> self(this);
  async::guard(QStringLiteral("lưu cài đặt"), [self]() -> QCoro::Task<void> {
    if (self) co_await self->_save();
  });
}

QCoro::Task<void> SettingsDialogState::_save() {
  QPointer<SettingsDialogState> self(this);
  QPointer<ChatNode> node(chatNode());
  // Checked again here because _save() is public and can be called without save().
  if (!node || _saving) co_return;
  _saving = true;
  emit repaint();
  // Works on a copy, so a failed save leaves the draft as the user edited it, ready for another
  // try.
  AppSettings edited = _draft.copy();
  for (SettingsPart* part : _parts()) part->fill(edited);
  // These assignments must follow the parts' fill() calls, so the live values win. The theme, the
  // lock keys and the block list may have changed since the draft was taken, and the draft's older
  // values would undo that.
  const AppSettings& live = node->settings();
  edited.themeMode = live.themeMode;
  edited.lockSalt = live.lockSalt;
  edited.lockHash = live.lockHash;
  edited.lockRecoverySalt = live.lockRecoverySalt;
  edited.lockRecoveryHash = live.lockRecoveryHash;
  edited.blocked = QStringList(node->blocked());
  edited.reachPolicy = _reach;
  bool saved = false;
  try {
    // The coroutine may be suspended here while the dialog is closed or destroyed, so everything
    // after it goes through self instead of this.
    QCoro::Task<void> applying = node->applySettings(std::move(edited));
    co_await std::move(applying);
    saved = true;
  } catch (...) {
    // The failure is only logged here; the flag left at false leads to the notice further down.
    AppLog::info(QStringLiteral("Không lưu được cài đặt: ") + async::describe(std::current_exception()));
  }
  if (!self || !self->shown()) co_return;
  if (saved) {
    // The dialog's QML close function is called by name with its argument wrapped in a QVariant.
    // _saving stays true on this path, so another press of the button while the dialog closes
    // starts no second save.
    QMetaObject::invokeMethod(self->view(), "close", Q_ARG(QVariant, QVariant(true)));
    co_return;
  }
  // Cleared before the repaint, so the button shows its normal label again and a retry is
  // accepted.
  self->_saving = false;
  emit self->repaint();
  self->showNotice(settings_dialog::kSaveFailed());
}

void SettingsDialogState::setThemeMode(const QString& mode) {
  if (mode.isEmpty()) return;
  QPointer<SettingsDialogState> self(this);
  // The mode is captured by value, because the caller's reference may be gone by the time the task
  // runs.
  async::guard(QStringLiteral("đổi giao diện"), [self, mode]() -> QCoro::Task<void> {
    if (self) co_await self->_setThemeMode(mode);
  });
}

// Taking the mode by value keeps the string in the coroutine's own frame across the suspension.
QCoro::Task<void> SettingsDialogState::_setThemeMode(QString mode) {
  QPointer<SettingsDialogState> self(this);
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  try {
    // Changes just the theme on the live settings, so unsaved edits in the draft are neither
    // applied nor lost.
    QCoro::Task<void> applying = settings_part::applyToLive(node, [mode](AppSettings& s) { s.themeMode = mode; });
    co_await std::move(applying);
  } catch (...) {
    AppLog::info(QStringLiteral("Không lưu được giao diện: ") + async::describe(std::current_exception()));
    // The failure is logged even when the dialog has gone; the notice needs a view that is still
    // shown.
    if (self && self->shown()) self->showNotice(settings_dialog::kThemeFailed());
    co_return;
  }
  // themeMode() reads the live value, so this repaint is what makes the new choice appear as
  // selected.
  if (self && self->shown()) emit self->repaint();
}
