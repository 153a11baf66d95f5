/*
 * Supplies the identity and about rows, and runs the actions behind them. Values are read from the
 * node at each call and come back empty when there is no node. Nothing here goes through the
 * draft: a rename is sent straight to the node, and a repaint then makes the rows read the new
 * name. Work that waits runs as a guarded coroutine, which tests its QPointers again after
 * waiting.
 */
#include "settings_profile.h"

#include <QDir>

#include "dialogs.h"
#include "node/chat_node.h"
#include "qr_view.h"
#include "settings_dialog.h"
#include "widgets.h"
#include "wire/identity.h"

QString ProfileSettingsPart::ownName() const {
  ChatNode* chat = chatNode();
  return chat != nullptr ? chat->identity().name() : QString();
}

QString ProfileSettingsPart::ownCode() const {
  ChatNode* chat = chatNode();
  return chat != nullptr ? tr("Mã định danh: ") + identity::fingerprint(chat->identity().id()) : QString();
}

QString ProfileSettingsPart::downloadDir() const {
  ChatNode* chat = chatNode();
  return chat != nullptr ? chat->downloadDir() : QString();
}

QString ProfileSettingsPart::versionLine() const { return tr("Phiên bản ") + settings_dialog::runningVersion(); }

QString ProfileSettingsPart::credits() const { return settings_dialog::credits(); }

void ProfileSettingsPart::openWebPage(const QString& which) {
  QString path;
  if (which == u"terms") path = QStringLiteral("/dieu-khoan.html");
  if (which == u"privacy") path = QStringLiteral("/quyen-rieng-tu.html");
  if (which == u"licence") path = QStringLiteral("/giay-phep.html");
  // An unknown key leaves the path empty and ends here, so QML can open just the three pages named
  // above.
  if (path.isEmpty()) return;
  const QString address = settings_dialog::webPage(path);
  launch<ProfileSettingsPart>(this, QStringLiteral("mở trang"),
                              [address](ProfileSettingsPart* s) { return s->_openWebPage(address); });
}

// The address is taken by value because the coroutine can outlive the caller's string. Success is
// silent; a failure is reported only while the dialog is still shown.
QCoro::Task<void> ProfileSettingsPart::_openWebPage(QString address) {
  QPointer<ProfileSettingsPart> self(this);
  QCoro::Task<bool> opening = widgets::openLink(address);
  const bool opened = co_await std::move(opening);
  if (!opened && self && self->shown()) self->toast(settings_dialog::kPageFailed());
}

void ProfileSettingsPart::rename() {
  launch<ProfileSettingsPart>(this, QStringLiteral("đổi tên máy"), [](ProfileSettingsPart* s) { return s->_rename(); });
}

QCoro::Task<void> ProfileSettingsPart::_rename() {
  QPointer<ProfileSettingsPart> self(this);
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  dialogs::PromptOptions options;
  options.hint = tr("Ví dụ: Tên của bạn - Phòng KT");
  options.initial = node->identity().name();
  const std::optional<QString> name = co_await dialogs::promptText(view(), tr("Lưu"), tr("Tên hiển thị"), options);
  // No name means the prompt gave no answer. The part itself is not tested here, so a confirmed
  // name is still applied after the dialog has gone; just the repaint is skipped.
  if (!name || !node) co_return;
  QCoro::Task<void> renaming = node->rename(*name);
  co_await std::move(renaming);
  if (self && self->shown()) self->repaint();
}

void ProfileSettingsPart::showQrCode() {
  QPointer<ChatNode> node(chatNode());
  if (!node) return;
  launch<ProfileSettingsPart>(this, QStringLiteral("mở mã QR"),
                              [node](ProfileSettingsPart* s) { return qr_view::showMyQrCode(s->view(), node); });
}

void ProfileSettingsPart::openDownloads() {
  const QString folder = downloadDir();
  if (folder.isEmpty()) return;
  // The task captures the folder and not the part, so it can finish after the dialog closes.
  // mkpath creates missing parent folders first, so that there is a folder to open.
  async::guard(QStringLiteral("mở thư mục nhận tệp"), [folder]() -> QCoro::Task<void> {
    QDir().mkpath(folder);
    co_await widgets::openPath(folder);
  });
}
