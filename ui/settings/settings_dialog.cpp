#include "settings_dialog.h"

#include <QDir>
#include <QQuickItem>
#include <QUrl>
#include <algorithm>

#include "app_host.h"
#include "async.h"
#include "dialogs.h"
#include "lock_screen.h"
#include "node/chat_node.h"
#include "notices.h"
#include "qr_view.h"
#include "relay/bridge_client.h"
#include "scopes.h"
#include "services/app_lock.h"
#include "services/updater.h"
#include "sounds.h"
#include "store/app_log.h"
#include "update_dialog.h"
#include "widgets.h"
#include "wire/identity.h"

namespace settings_dialog {

namespace {
std::optional<SettingsSection> g_lastSection;
int g_opened = 0;

struct AdviceRow {
  QStringList needles;
  QString advice;
};

const QList<AdviceRow>& adviceRows() {
  // "host not found" is what Qt's socket reports for a host it cannot look up.
  static const QList<AdviceRow> rows = {
      {{"failed host lookup", "nodename nor servname", "no address associated", "name or service not known",
        "host not found"},
       QStringLiteral("Không tìm thấy máy trung chuyển. Địa chỉ có thể gõ sai, hoặc máy này chưa ra được Internet.")},
      {{"refused", "errno = 61", "errno = 111", "errno = 10061"},
       QStringLiteral("Máy trung chuyển từ chối kết nối. Thường là sai mã đơn vị; nếu mã đúng thì kiểm tra lại số "
                      "cổng.")},
      {{"timed out", "timeout", "errno = 10060"},
       QStringLiteral("Máy trung chuyển không trả lời. Có thể mạng ở đây đang chặn cổng này.")},
  };
  return rows;
}
}  // namespace

QCoro::Task<void> showSettings(QObject* context, ChatNode* node, SettingsSection initialSection) {
  g_lastSection = initialSection;
  ++g_opened;
  QVariantMap properties;
  properties.insert(QStringLiteral("node"), QVariant::fromValue<QObject*>(node));
  properties.insert(QStringLiteral("initialSection"), static_cast<int>(initialSection));
  co_await dialogs::showModal(context, QStringLiteral("settings/SettingsDialog.qml"), properties);
}

QString bridgeFailureAdvice(const std::optional<QString>& message) {
  const QString lower = message.value_or(QString()).toLower();
  for (const AdviceRow& row : adviceRows())
    for (const QString& needle : row.needles)
      if (lower.contains(needle)) return row.advice;
  if (!lower.isEmpty())
    return QStringLiteral("Chưa kết nối được máy trung chuyển. Kiểm tra lại địa chỉ, cổng và mã đơn vị.");
  return QStringLiteral("Chưa kết nối được máy trung chuyển.");
}

const QList<SettingsSection>& navigationOrder() {
  using S = SettingsSection;
  static const QList<S> order = {S::profile, S::appearance, S::notifications, S::privacy,
                                 S::lock,    S::connection, S::updates};
  return order;
}

QString navigationLabel(SettingsSection section) {
  switch (section) {
    case SettingsSection::connection:
      return QStringLiteral("Kết nối");
    case SettingsSection::privacy:
      return QStringLiteral("Riêng tư");
    case SettingsSection::notifications:
      return QStringLiteral("Thông báo");
    case SettingsSection::lock:
      return QStringLiteral("Khóa ứng dụng");
    case SettingsSection::updates:
      return QStringLiteral("Cập nhật");
    case SettingsSection::profile:
      return QStringLiteral("Cá nhân");
    case SettingsSection::appearance:
      return QStringLiteral("Giao diện");
  }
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

QString webPage(const QString& path) { return QStringLiteral("https://") + QStringLiteral(TESSARO_WEB_HOST) + path; }

QList<AutoLockChoice> autoLockChoices(qint64 stored) {
  QList<AutoLockChoice> choices = {{0, QStringLiteral("Không tự khóa")},
                                   {1, QStringLiteral("1 phút")},
                                   {5, QStringLiteral("5 phút")},
                                   {15, QStringLiteral("15 phút")},
                                   {30, QStringLiteral("30 phút")}};
  if (stored <= 0) return choices;
  const bool known = std::any_of(choices.begin(), choices.end(), [&](const auto& c) { return c.value == stored; });
  if (known) return choices;
  const auto at = std::find_if(choices.begin(), choices.end(), [&](const auto& c) { return c.value > stored; });
  choices.insert(at, {stored, QString::number(stored) + QStringLiteral(" phút")});
  return choices;
}

qsizetype autoLockIndex(qint64 stored) {
  if (stored <= 0) return 0;
  const QList<AutoLockChoice> choices = autoLockChoices(stored);
  for (qsizetype i = 0; i < choices.size(); ++i)
    if (choices[i].value == stored) return i;
  return 0;
}

QString credits() {
  return QStringLiteral(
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
bool validSection(int index) { return index >= 0 && index <= static_cast<int>(SettingsSection::appearance); }

// The at-once actions: an edit of a fresh copy of the LIVE settings (never the draft),
// applied through the node.
QCoro::Task<void> applyToLive(QPointer<ChatNode> node, std::function<void(AppSettings&)> edit) {
  if (!node) co_return;
  AppSettings edited = node->settings().copy();
  edit(edited);
  QCoro::Task<void> applying = node->applySettings(std::move(edited));
  co_await std::move(applying);
}
}  // namespace

SettingsDialogState::~SettingsDialogState() {
  // The dialog has closed, whatever closed it: no preview goes on playing.
  sounds::appSounds().stopPreview();
}

ChatNode* SettingsDialogState::_chat() const { return widgets::chatNodeOf(_node); }

bool SettingsDialogState::_shown() const {
  auto* item = qobject_cast<QQuickItem*>(_view.data());
  return item != nullptr && item->isVisible() && item->window() != nullptr;
}

void SettingsDialogState::_toast(const QString& text) const {
  if (auto* notices = qobject_cast<NoticeHost*>(scopes::noticeHostOf(_view))) notices->show(text);
}

void SettingsDialogState::_launch(const QString& what, std::function<QCoro::Task<void>(SettingsDialogState*)> work) {
  QPointer<SettingsDialogState> self(this);
  async::guard(what, [self, work]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> running = work(self.data());
    co_await std::move(running);
  });
}

void SettingsDialogState::setNode(QObject* node) {
  if (node == _node) return;
  _node = node;
  emit nodeChanged();
  _open();
}

void SettingsDialogState::setView(QObject* view) {
  if (view == _view) return;
  _view = view;
  emit viewChanged();
}

void SettingsDialogState::setInitialSection(int section) {
  if (!validSection(section) || section == _section) return;
  _section = section;
  emit repaint();
}

void SettingsDialogState::_open() {
  ChatNode* chat = _chat();
  if (_opened || chat == nullptr) return;
  _opened = true;
  _draft = chat->settings().copy();
  _host = _draft.bridgeHost;
  _port = QString::number(_draft.bridgePort);
  _token = _draft.bridgeToken;
  _updateUrl = _draft.updateUrl;
  const QString host = _draft.bridgeHost.trimmed();
  _customServer = !host.isEmpty() && host != settings::defaultBridgeHost();
  _reach = chat->settings().reachPolicy;
  _ringtoneWarning = sounds::ringtoneTrouble(_draft.ringtone);
  _changes = connect(chat, &ChatNode::changes, this, [this] {
    if (_shown()) emit repaint();
  });
  emit fieldsChanged();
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
  return static_cast<int>(settings_dialog::navigationOrder().indexOf(static_cast<SettingsSection>(_section)));
}

QString SettingsDialogState::saveLabel() const { return _saving ? QStringLiteral("Đang lưu…") : QStringLiteral("Lưu"); }

void SettingsDialogState::setHost(const QString& text) {
  if (text == _host) return;
  _host = text;
  emit fieldsChanged();
}
void SettingsDialogState::setPort(const QString& text) {
  if (text == _port) return;
  _port = text;
  emit fieldsChanged();
}
void SettingsDialogState::setToken(const QString& text) {
  if (text == _token) return;
  _token = text;
  emit fieldsChanged();
}
void SettingsDialogState::setUpdateUrl(const QString& text) {
  if (text == _updateUrl) return;
  _updateUrl = text;
  emit fieldsChanged();
}

void SettingsDialogState::setCustomServer(bool on) {
  _customServer = on;
  if (!on) {
    _host = settings::defaultBridgeHost();
    _port = QString::number(settings_dialog::kDefaultPort);
    emit fieldsChanged();
  }
  emit repaint();
}

void SettingsDialogState::setBridgeEnabled(bool on) {
  _draft.bridgeEnabled = on;
  if (on && _host.trimmed().isEmpty()) {
    _host = settings::defaultBridgeHost();
    _port = QString::number(settings_dialog::kDefaultPort);
    emit fieldsChanged();
  }
  emit repaint();
}

void SettingsDialogState::setReach(int rule) {
  if (rule < 0 || rule > static_cast<int>(ReachRule::nobody)) return;
  _reach = static_cast<ReachRule>(rule);
  emit repaint();
}

// ---- what the rows read ----

QString SettingsDialogState::ownName() const {
  ChatNode* chat = _chat();
  return chat != nullptr ? chat->identity().name() : QString();
}

QString SettingsDialogState::ownCode() const {
  ChatNode* chat = _chat();
  return chat != nullptr ? QStringLiteral("Mã định danh: ") + identity::fingerprint(chat->identity().id()) : QString();
}

QString SettingsDialogState::downloadDir() const {
  ChatNode* chat = _chat();
  return chat != nullptr ? chat->downloadDir() : QString();
}

QString SettingsDialogState::versionLine() const {
  return QStringLiteral("Phiên bản ") + settings_dialog::runningVersion();
}

QString SettingsDialogState::themeMode() const {
  ChatNode* chat = _chat();
  return settings::themeModeFrom(chat != nullptr ? chat->settings().themeMode : settings::kDefaultThemeMode);
}

bool SettingsDialogState::passwordSet() const {
  ChatNode* chat = _chat();
  return chat != nullptr && chat->settings().lockEnabled();
}

QString SettingsDialogState::recoveryTitle() const {
  ChatNode* chat = _chat();
  return chat != nullptr && chat->settings().hasRecoveryCode() ? QStringLiteral("Tạo mã khôi phục mới")
                                                               : QStringLiteral("Tạo mã khôi phục");
}

QString SettingsDialogState::recoverySubtitle() const {
  ChatNode* chat = _chat();
  return chat != nullptr && chat->settings().hasRecoveryCode()
             ? QStringLiteral("Mã cũ sẽ hết hiệu lực")
             : QStringLiteral("Chưa có. Thiếu mã này, quên mật khẩu là phải xóa tin nhắn mới vào lại được");
}

QStringList SettingsDialogState::autoLockLabels() const {
  QStringList labels;
  for (const auto& c : settings_dialog::autoLockChoices(_draft.autoLockMinutes)) labels.append(c.label);
  return labels;
}

int SettingsDialogState::autoLockIndex() const {
  return static_cast<int>(settings_dialog::autoLockIndex(_draft.autoLockMinutes));
}

void SettingsDialogState::chooseAutoLock(int index) {
  const QList<settings_dialog::AutoLockChoice> choices = settings_dialog::autoLockChoices(_draft.autoLockMinutes);
  _draft.autoLockMinutes =
      index >= 0 && index < choices.size() ? choices[index].value : settings::kDefaultAutoLockMinutes;
  emit repaint();
}

QVariantList SettingsDialogState::versions() const {
  QVariantList rows;
  ChatNode* chat = _chat();
  if (chat == nullptr) return rows;
  const OrderedMap<QString, int> around = chat->versionsAround();
  for (const auto& [version, count] : around)
    rows.append(QVariantMap{{QStringLiteral("text"), QStringLiteral("Bản %1: %2 máy").arg(version).arg(count)},
                            {QStringLiteral("current"), version == settings_dialog::runningVersion()}});
  return rows;
}

QVariantList SettingsDialogState::ringtones() const {
  QVariantList rows;
  for (const Ringtone& r : Ringtone::builtIn())
    rows.append(QVariantMap{{QStringLiteral("label"), r.label},
                            {QStringLiteral("value"), r.id},
                            {QStringLiteral("selected"), _draft.ringtone == r.id}});
  return rows;
}

QString SettingsDialogState::fileRowLabel() const {
  const std::optional<QString> path = sounds::ringtonePath(_draft.ringtone);
  return path ? sounds::ringtoneFileName(*path) : QStringLiteral("Chọn tệp trên máy");
}

QString SettingsDialogState::fileRowSubtitle() const {
  if (sounds::ringtonePath(_draft.ringtone))
    return QStringLiteral("Tệp trên máy này. Bấm biểu tượng thư mục để chọn tệp khác.");
  QStringList formats;
  for (const QString& e : sounds::ringtoneFileExtensions()) formats.append(QLatin1Char('.') + e);
  return QStringLiteral("Một tệp nhạc của riêng bạn, ") + formats.join(QStringLiteral(", "));
}

bool SettingsDialogState::fileRowSelected() const { return sounds::ringtonePath(_draft.ringtone).has_value(); }

QString SettingsDialogState::fileRowTooltip() const {
  return fileRowSelected() ? QStringLiteral("Chọn tệp khác") : QStringLiteral("Chọn tệp");
}

int SettingsDialogState::bridgeState() const {
  ChatNode* chat = _chat();
  const BridgeClient* bridge = chat != nullptr ? chat->bridge() : nullptr;
  return static_cast<int>(bridge != nullptr ? bridge->state() : BridgeState::off);
}

QString SettingsDialogState::_bridgeStatusSafe() const {
  switch (static_cast<BridgeState>(bridgeState())) {
    case BridgeState::off:
      return QStringLiteral("Đang tắt");
    case BridgeState::connecting:
      return QStringLiteral("Đang kết nối hệ thống bảo mật…");
    case BridgeState::online:
      return _customServer ? QStringLiteral("Đã kết nối máy trung chuyển riêng")
                           : QStringLiteral("Đã kết nối máy trung chuyển bảo mật");
    case BridgeState::failed:
      break;
  }
  const BridgeClient* bridge = _chat() != nullptr ? _chat()->bridge() : nullptr;
  return settings_dialog::bridgeFailureAdvice(bridge != nullptr ? bridge->message() : std::nullopt);
}

QString SettingsDialogState::bridgeDetails() const {
  if (static_cast<BridgeState>(bridgeState()) != BridgeState::failed) return QString();
  const BridgeClient* bridge = _chat()->bridge();
  return bridge->message().value_or(QString()).trimmed();
}

// ---- switches ----

namespace {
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

QVariantMap SettingsDialogState::flags() const {
  QVariantMap all;
  for (const char* key : {"notifications", "callSounds", "messageSound", "startMinimised", "autoCheckUpdates",
                          "lockWhenHidden", "sendReadReceipts", "sendTyping", "autoAcceptFiles", "sendErrorReports"})
    all.insert(QString::fromLatin1(key), flag(QString::fromLatin1(key)));
  return all;
}

bool SettingsDialogState::flag(const QString& key) const {
  bool* value = flagOf(const_cast<AppSettings&>(_draft), key);
  return value != nullptr && *value;
}

void SettingsDialogState::setFlag(const QString& key, bool value) {
  bool* field = flagOf(_draft, key);
  if (field == nullptr) return;
  *field = value;
  emit repaint();
}

double SettingsDialogState::dialogWidth(double windowWidth) { return std::max(0.0, std::min(820.0, windowWidth - 32)); }
double SettingsDialogState::dialogHeight(double windowHeight) {
  return std::max(0.0, std::min(640.0, windowHeight - 64));
}

// ---- operations ----

void SettingsDialogState::selectSection(int index) { _selectSection(index); }

void SettingsDialogState::_selectSection(int index) {
  if (!validSection(index)) return;
  _section = index;
  emit repaint();
  emit scrollToTop();
}

void SettingsDialogState::save() {
  if (_saving) return;
  _launch(QStringLiteral("lưu cài đặt"), [](SettingsDialogState* s) { return s->_save(); });
}

QCoro::Task<void> SettingsDialogState::_save() {
  QPointer<SettingsDialogState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node || _saving) co_return;
  _saving = true;
  emit repaint();
  AppSettings edited = _draft.copy();
  if (_customServer) {
    edited.bridgeHost = _host.trimmed();
    bool ok = false;
    const qint64 port = _port.trimmed().toLongLong(&ok);
    // A number is taken as typed: the relay client refuses one outside 1..65535 with its
    // own failure message, which the status row shows.
    edited.bridgePort = ok ? port : settings_dialog::kDefaultPort;
    edited.bridgeToken = _token.trimmed();
  } else {
    edited.bridgeHost = settings::defaultBridgeHost();
    edited.bridgePort = settings_dialog::kDefaultPort;
    edited.bridgeToken = QString();
  }
  edited.updateUrl = _updateUrl.trimmed();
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
    QCoro::Task<void> applying = node->applySettings(std::move(edited));
    co_await std::move(applying);
    saved = true;
  } catch (...) {
    AppLog::info(QStringLiteral("Không lưu được cài đặt: ") + async::describe(std::current_exception()));
  }
  if (!self || !self->_shown()) co_return;
  if (saved) {
    QMetaObject::invokeMethod(self->_view.data(), "close", Q_ARG(QVariant, QVariant(true)));
    co_return;
  }
  self->_saving = false;
  emit self->repaint();
  self->_toast(settings_dialog::kSaveFailed);
}

void SettingsDialogState::chooseRingtone(const QString& value) { _chooseRingtone(value); }

void SettingsDialogState::_chooseRingtone(const QString& value) {
  sounds::appSounds().setLastTrouble(std::nullopt);
  _draft.ringtone = value;
  _ringtoneWarning = sounds::ringtoneTrouble(value);
  emit repaint();
}

void SettingsDialogState::pickRingtoneFile() {
  _launch(QStringLiteral("chọn tệp nhạc chuông"), [](SettingsDialogState* s) { return s->_pickRingtoneFile(); });
}

QCoro::Task<void> SettingsDialogState::_pickRingtoneFile() {
  QPointer<SettingsDialogState> self(this);
  host::FileDialogs* files = app_host::services().fileDialogs;
  if (files == nullptr) co_return;
  QList<host::FileDialogs::TypeGroup> groups;
  groups.append({QStringLiteral("Âm thanh"), sounds::ringtoneFileExtensions()});
  const QStringList chosen = co_await files->openFiles(QStringLiteral("Chọn ảnh đại diện"), std::move(groups), false);
  if (chosen.isEmpty() || !self || !self->_shown()) co_return;
  self->_chooseRingtone(QStringLiteral("file:") + chosen.first());
}

void SettingsDialogState::previewSound(const QString& asset, double volume) {
  sounds::appSounds().preview(asset, volume);
}

void SettingsDialogState::previewRingtone(const QString& value) { sounds::appSounds().previewRingtone(value); }

void SettingsDialogState::setThemeMode(const QString& mode) {
  if (mode.isEmpty()) return;
  _launch(QStringLiteral("đổi giao diện"), [mode](SettingsDialogState* s) { return s->_setThemeMode(mode); });
}

QCoro::Task<void> SettingsDialogState::_setThemeMode(QString mode) {
  QPointer<SettingsDialogState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  try {
    QCoro::Task<void> applying = applyToLive(node, [mode](AppSettings& s) { s.themeMode = mode; });
    co_await std::move(applying);
  } catch (...) {
    AppLog::info(QStringLiteral("Không lưu được giao diện: ") + async::describe(std::current_exception()));
    if (self && self->_shown()) self->_toast(settings_dialog::kThemeFailed);
    co_return;
  }
  if (self && self->_shown()) emit self->repaint();
}

void SettingsDialogState::openWebPage(const QString& which) {
  QString path;
  if (which == u"terms") path = QStringLiteral("/dieu-khoan.html");
  if (which == u"privacy") path = QStringLiteral("/quyen-rieng-tu.html");
  if (which == u"licence") path = QStringLiteral("/giay-phep.html");
  if (path.isEmpty()) return;
  const QString address = settings_dialog::webPage(path);
  _launch(QStringLiteral("mở trang"), [address](SettingsDialogState* s) { return s->_openWebPage(address); });
}

QCoro::Task<void> SettingsDialogState::_openWebPage(QString address) {
  QPointer<SettingsDialogState> self(this);
  QCoro::Task<bool> opening = widgets::openLink(address);
  const bool opened = co_await std::move(opening);
  if (!opened && self && self->_shown()) self->_toast(settings_dialog::kPageFailed);
}

void SettingsDialogState::rename() {
  _launch(QStringLiteral("đổi tên máy"), [](SettingsDialogState* s) { return s->_rename(); });
}

QCoro::Task<void> SettingsDialogState::_rename() {
  QPointer<SettingsDialogState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  dialogs::PromptOptions options;
  options.hint = QStringLiteral("Ví dụ: Tên của bạn - Phòng KT");
  options.initial = node->identity().name();
  const std::optional<QString> name =
      co_await dialogs::promptText(_view, QStringLiteral("Lưu"), QStringLiteral("Tên hiển thị"), options);
  if (!name || !node) co_return;
  QCoro::Task<void> renaming = node->rename(*name);
  co_await std::move(renaming);
  if (self && self->_shown()) emit self->repaint();
}

void SettingsDialogState::showQrCode() {
  QPointer<ChatNode> node(_chat());
  if (!node) return;
  _launch(QStringLiteral("mở mã QR"), [node](SettingsDialogState* s) { return qr_view::showMyQrCode(s->_view, node); });
}

void SettingsDialogState::openDownloads() {
  const QString folder = downloadDir();
  if (folder.isEmpty()) return;
  async::guard(QStringLiteral("mở thư mục nhận tệp"), [folder]() -> QCoro::Task<void> {
    QDir().mkpath(folder);
    co_await widgets::openPath(folder);
  });
}

void SettingsDialogState::changePassword() {
  _launch(QStringLiteral("đổi mật khẩu"), [](SettingsDialogState* s) { return s->_changePassword(); });
}

QCoro::Task<void> SettingsDialogState::_changePassword() {
  QPointer<SettingsDialogState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  QCoro::Task<bool> changing = lock_screen::changeAppPassword(_view, node);
  const bool changed = co_await std::move(changing);
  if (changed && self && self->_shown()) emit self->repaint();
}

void SettingsDialogState::removePassword() {
  _launch(QStringLiteral("bỏ mật khẩu"), [](SettingsDialogState* s) { return s->_removePassword(); });
}

QCoro::Task<void> SettingsDialogState::_removePassword() {
  QPointer<SettingsDialogState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  // The recovery code goes with the password.
  QCoro::Task<void> applying = applyToLive(node, [](AppSettings& s) {
    s.lockSalt = QString();
    s.lockHash = QString();
    s.lockRecoverySalt = QString();
    s.lockRecoveryHash = QString();
  });
  co_await std::move(applying);
  if (self && self->_shown()) emit self->repaint();
}

void SettingsDialogState::createRecoveryCode() {
  _launch(QStringLiteral("tạo mã khôi phục"), [](SettingsDialogState* s) { return s->_createRecoveryCode(); });
}

QCoro::Task<void> SettingsDialogState::_createRecoveryCode() {
  QPointer<SettingsDialogState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  const QString code = AppLock::newRecoveryCode();
  QCoro::Task<LockHash> hashing = AppLock::create(AppLock::normaliseRecoveryCode(code));
  const LockHash hash = co_await std::move(hashing);
  if (!node) co_return;
  // From here the old code no longer works.
  QCoro::Task<void> applying = applyToLive(node, [hash](AppSettings& s) {
    s.lockRecoverySalt = hash.salt;
    s.lockRecoveryHash = hash.hash;
  });
  co_await std::move(applying);
  if (!self || !self->_shown() || !node) co_return;
  QCoro::Task<void> showing = lock_screen::showRecoveryCode(self->_view, code);
  co_await std::move(showing);
  if (self && self->_shown()) emit self->repaint();
}

void SettingsDialogState::checkNow() {
  _launch(QStringLiteral("kiểm tra bản mới"), [](SettingsDialogState* s) { return s->_checkNow(); });
}

QCoro::Task<void> SettingsDialogState::_checkNow() {
  QPointer<SettingsDialogState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  // The address is saved at once, whether or not the dialog is saved later.
  const QString address = _updateUrl.trimmed();
  QCoro::Task<void> applying = applyToLive(node, [address](AppSettings& s) { s.updateUrl = address; });
  co_await std::move(applying);
  if (!self || !self->_shown() || !node) co_return;
  QCoro::Task<void> checking = update_ui::checkForUpdates(self->_view, node, false);
  co_await std::move(checking);
}
