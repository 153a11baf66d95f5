/*
 * Blocks and unblocks people, and prepares abuse reports that the user sends from their own mail
 * program. A report goes from the dialog's answer through an optional block to abuseReportBody and
 * mailtoLink; if the link does not open, the text goes to the clipboard instead. The settings
 * model turns the node's block list into rows, and the stranger banner blocks through
 * confirmAndBlock, which asks first. Flows that wait keep QPointers to the node and test them
 * again afterwards, since it can go while a dialog is open.
 */
#include "privacy.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QQuickItem>
#include <QUrl>

#include "app_host.h"
#include "async.h"
#include "dialogs.h"
#include "node/chat_node.h"
#include "notices.h"
#include "scopes.h"
#include "services/updater.h"
#include "widgets.h"
#include "wire/identity.h"

namespace privacy {

namespace {
// When set, it takes precedence over the clock passed to abuseReportBody. It is not owned: the
// clock must outlive its use here, and setting null restores the passed one.
const timing::Clock* g_clock = nullptr;

bool shown(const QPointer<QObject>& context) {
  // A destroyed context and an object that is not a QQuickItem both count as not shown, because
  // the cast gives null for them.
  auto* item = qobject_cast<QQuickItem*>(context.data());
  return item != nullptr && item->isVisible() && item->window() != nullptr;
}

void toast(QObject* context, const QString& text) {
  // Without a notice host for this context the text is dropped silently.
  if (auto* notices = qobject_cast<NoticeHost*>(scopes::noticeHostOf(context))) notices->show(text);
}
}  // namespace

QString label(AbuseReason reason) {
  // There is no default case, so the compiler can warn when a reason is added without a text; a
  // value outside the enum falls through to the empty string.
  switch (reason) {
    case AbuseReason::harassment:
      return QCoreApplication::translate("privacy", "Quấy rối, xúc phạm");
    case AbuseReason::sexual:
      return QCoreApplication::translate("privacy", "Nội dung khiêu dâm");
    case AbuseReason::scam:
      return QCoreApplication::translate("privacy", "Lừa đảo, giả mạo người khác");
    case AbuseReason::spam:
      return QCoreApplication::translate("privacy", "Thư rác, quảng cáo");
    case AbuseReason::other:
      return QCoreApplication::translate("privacy", "Lý do khác");
  }
  return QString();
}

const QList<AbuseReason>& abuseReasons() {
  // The order is a contract with the report dialog: it gets the labels in this order and answers
  // with an index into this list. Built once, on first use, so the returned reference stays valid.
  static const QList<AbuseReason> all = {AbuseReason::harassment, AbuseReason::sexual, AbuseReason::scam,
                                         AbuseReason::spam, AbuseReason::other};
  return all;
}

// The address comes from a macro, so it is fixed when the program is built.
QString supportAddress() { return QStringLiteral(TESSARO_SUPPORT_EMAIL); }

QCoro::Task<bool> confirmAndBlock(QObject* context, ChatNode* node, QString peerId, QString name) {
  QPointer<ChatNode> alive(node);
  const bool confirmed = co_await dialogs::confirm(
      context, QCoreApplication::translate("privacy", "Chặn người này"),
      QStringLiteral("\"") + name +
          QCoreApplication::translate(
              "privacy",
              "\" sẽ không nhắn tin hay gọi cho bạn được nữa. Bạn bỏ chặn lại được bất cứ lúc nào trong "
              "Cài đặt, mục Riêng tư."),
      QCoreApplication::translate("privacy", "Chặn"), dialogs::Action::destructive);
  // False covers both a refusal and a node that went away while the question was open; true means
  // that block has completed.
  if (!confirmed || !alive) co_return false;
  QCoro::Task<void> blocking = alive->block(peerId);
  co_await std::move(blocking);
  co_return true;
}

QString abuseReportBody(const QString& reporterId, const std::optional<QString>& quoted, AbuseReason reason,
                        const QString& peerId, const QString& name, const timing::Clock& clock) {
  const timing::Clock& now = g_clock != nullptr ? *g_clock : clock;
  // The time is the reporter's local time, down to the millisecond, and the text carries no zone.
  const QString time =
      QDateTime::fromMSecsSinceEpoch(now.nowMs()).toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  QStringList lines = {
      QCoreApplication::translate("privacy", "Báo cáo người dùng Tessaro"),
      QString(),
      QCoreApplication::translate("privacy", "Lý do: ") + label(reason),
      QCoreApplication::translate("privacy", "Người bị báo cáo: ") + name,
      QCoreApplication::translate("privacy", "Mã định danh: ") + peerId,
      QCoreApplication::translate("privacy", "Người báo cáo: ") + reporterId,
      QCoreApplication::translate("privacy", "Thời điểm: ") + time,
      QCoreApplication::translate("privacy", "Phiên bản: ") + QString::fromLatin1(updater::kCurrentVersion),
  };
  // A missing quote and one that is empty after trimming are treated alike: the report then has no
  // section for quoted content.
  const QString quote = dialogs::trimText(quoted.value_or(QString()));
  if (!quote.isEmpty()) {
    // Counted in UTF-16 units. A quote of exactly kQuoteLimit units stays whole; one unit more and
    // it is cut to the limit with an ellipsis added after it.
    lines << QString() << QCoreApplication::translate("privacy", "Nội dung bị báo cáo:")
          << (quote.size() > kQuoteLimit ? quote.left(kQuoteLimit) + QStringLiteral("…") : quote);
  }
  lines << QString() << QCoreApplication::translate("privacy", "Xin mô tả thêm nếu cần:");
  QString body;
  // The last line gets its newline too, so the user's own description starts on a fresh line below
  // the request for it.
  for (const QString& line : lines) body += line + QLatin1Char('\n');
  return body;
}

QString mailtoLink(const QString& subject, const QString& body) {
  // Both parts must be encoded: a raw "&" in a name would end the body early, and "#" would start
  // a fragment. "&" becomes %26 and a newline %0A. The encoded bytes are plain ASCII, so
  // fromLatin1 loses nothing.
  return QStringLiteral("mailto:") + supportAddress() + QStringLiteral("?subject=") +
         QString::fromLatin1(QUrl::toPercentEncoding(subject)) + QStringLiteral("&body=") +
         QString::fromLatin1(QUrl::toPercentEncoding(body));
}

QCoro::Task<void> reportAbuse(QObject* context, ChatNode* node, QString peerId, QString name,
                              std::optional<QString> quoted) {
  QPointer<QObject> view(context);
  QPointer<ChatNode> alive(node);
  if (!alive) co_return;
  // Read before the dialog opens, because it decides whether the dialog offers to block at all.
  const bool alreadyBlocked = alive->isBlocked(peerId);
  QVariantList reasons;
  for (AbuseReason r : abuseReasons()) reasons.append(label(r));
  QVariantMap properties{
      {QStringLiteral("intro"),
       QCoreApplication::translate("privacy", "Báo cáo \"") + name + QCoreApplication::translate("privacy", "\" tới ") +
           supportAddress() +
           QCoreApplication::translate("privacy",
                                       ". Báo cáo được soạn trong ứng dụng thư của bạn, bạn đọc lại "
                                       "trước khi gửi.")},
      {QStringLiteral("reasons"), reasons},
      {QStringLiteral("showBlock"), !alreadyBlocked},
  };
  const QVariant answer =
      co_await dialogs::showModal(context, QStringLiteral("settings/AbuseReportDialog.qml"), properties);
  const QVariantMap chosen = answer.toMap();
  // A dismissed dialog gives an empty map. Nothing is blocked or written either when the page was
  // hidden or the node went away while the dialog was open.
  if (chosen.isEmpty() || !chosen.value(QStringLiteral("send")).toBool() || !shown(view) || !alive) co_return;
  const int reasonIndex = chosen.value(QStringLiteral("reason")).toInt();
  // With the five reasons, index 2 gives scam, while -1 or 5 falls back to harassment. A missing
  // value reads as 0, which is harassment as well.
  const AbuseReason reason =
      reasonIndex >= 0 && reasonIndex < abuseReasons().size() ? abuseReasons()[reasonIndex] : AbuseReason::harassment;
  const bool blockToo = !alreadyBlocked && chosen.value(QStringLiteral("block")).toBool();
  // Asked again because the person may have been blocked elsewhere while the dialog was open. The
  // block comes before the mail, so it holds even if the mail program does not open.
  if (blockToo && !alive->isBlocked(peerId)) {
    QCoro::Task<void> blocking = alive->block(peerId);
    co_await std::move(blocking);
    if (!alive) co_return;
  }
  // Built after the block and its check of the node, since the reporter's id is read from the node
  // here.
  const QString body = abuseReportBody(alive->identity().id(), quoted, reason, peerId, name);
  bool opened = false;
  // An exception from opening the link counts as no mail program, so the report still reaches the
  // clipboard below instead of being lost.
  try {
    QCoro::Task<bool> opening = widgets::openLink(mailtoLink(kReportSubject(), body));
    opened = co_await std::move(opening);
  } catch (...) {
    opened = false;
  }
  // If the page has gone by now, there is no notice and the clipboard is left alone, since the
  // user would not be told that its content was replaced.
  if (!shown(view)) co_return;
  if (opened) {
    toast(view, blockToo ? QCoreApplication::translate("privacy", "Đã chặn. Hãy gửi thư báo cáo vừa soạn.")
                         : QCoreApplication::translate("privacy", "Hãy gửi thư báo cáo vừa soạn."));
    co_return;
  }
  // The whole body is copied, without subject or address; the notice that follows names the
  // address to send it to.
  if (host::Clipboard* clipboard = app_host::services().clipboard) clipboard->setText(body);
  if (shown(view))
    toast(view, QCoreApplication::translate(
                    "privacy", "Máy này chưa có ứng dụng thư. Nội dung báo cáo đã được chép, xin gửi tới ") +
                    supportAddress() + QStringLiteral("."));
}

void setClockForTesting(const timing::Clock* clock) { g_clock = clock; }

}  // namespace privacy

// ---- PrivacySettingsModel ----

PrivacySettingsModel::PrivacySettingsModel(QObject* parent)
    : NodeViewModel(parent),
      _blockedRowModel(new KeyedRowsModel(QStringLiteral("peer"),
                                          {QStringLiteral("peer"), QStringLiteral("title"), QStringLiteral("subtitle")},
                                          this)) {
  // The row model is refilled from the node on each changed signal, so whoever alters the block
  // list has to see that changed is emitted. The constructor itself does not fill it.
  connect(this, &PrivacySettingsModel::changed, this, [this] {
    QList<QVariantMap> rows;
    for (const QVariant& row : blockedRows()) rows.append(row.toMap());
    _blockedRowModel->setRows(rows);
  });
  // Connected signal to signal: a change in the node becomes changed, which in turn runs the
  // refill above.
  connect(this, &NodeViewModel::nodeChanges, this, &PrivacySettingsModel::changed);
}

QString PrivacySettingsModel::countLine() const { return tr("Đã chặn %1 người").arg(blockedCount()); }

int PrivacySettingsModel::blockedCount() const {
  ChatNode* node = chatNode();
  // Zero without a node, so countLine still gives a complete sentence.
  return node != nullptr ? static_cast<int>(node->blocked().size()) : 0;
}

QVariantList PrivacySettingsModel::blockedRows() const {
  QVariantList rows;
  ChatNode* node = chatNode();
  if (node == nullptr) return rows;
  for (const QString& id : node->blocked()) {
    const PeerPtr peer = node->peer(id);
    // A blocked id need not belong to a known peer; such a row gets the stranger title. The
    // fingerprint is made from the id alone, so several strangers can still be told apart.
    rows.append(QVariantMap{{QStringLiteral("peer"), id},
                            {QStringLiteral("title"), peer ? peer->contact().name : tr("Người lạ")},
                            {QStringLiteral("subtitle"), identity::fingerprint(id)}});
  }
  return rows;
}

QVariantList PrivacySettingsModel::reachRows() const {
  // The rule travels as the enum's integer value, so whatever reads a chosen row has to convert it
  // back to ReachRule. These rows do not depend on the node.
  return {
      QVariantMap{{QStringLiteral("rule"), static_cast<int>(ReachRule::everyone)},
                  {QStringLiteral("title"), tr("Ai cũng có thể nhắn cho tôi")},
                  {QStringLiteral("subtitle"),
                   tr("Người lạ có mã định danh của bạn cũng nhắn và gọi được. Chọn khi bạn hay phải nhận "
                      "việc từ bên ngoài.")}},
      QVariantMap{{QStringLiteral("rule"), static_cast<int>(ReachRule::contacts)},
                  {QStringLiteral("title"), tr("Chỉ người trong danh bạ")},
                  {QStringLiteral("subtitle"),
                   tr("Chỉ người quen được gọi và báo tin mới. Tin nhắn của người lạ vẫn nằm trong cuộc "
                      "trò chuyện để bạn tự xem, không có thông báo.")}},
      QVariantMap{{QStringLiteral("rule"), static_cast<int>(ReachRule::nobody)},
                  {QStringLiteral("title"), tr("Không ai từ ngoài cơ quan")},
                  {QStringLiteral("subtitle"),
                   tr("Không đổ chuông hay báo tin mới từ ngoài mạng cơ quan. Tin nhắn vẫn được lưu để bạn "
                      "tự xem. Bạn vẫn chủ động liên hệ được.")}},
  };
}

void PrivacySettingsModel::unblock(const QString& id) {
  QPointer<ChatNode> node(chatNode());
  QPointer<PrivacySettingsModel> self(this);
  // Without a node there is nothing to unblock, and no task is started.
  if (!node) return;
  async::guard(QStringLiteral("bỏ chặn"), [node, self, id]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<void> unblocking = node->unblock(id);
    co_await std::move(unblocking);
    // Emitted here so that the count and the rows are renewed once the unblocking is done. The
    // model may have been destroyed meanwhile; the unblocking has completed all the same.
    if (self) emit self->changed();
  });
}

// ---- StrangerBannerModel ----

QString StrangerBannerModel::title() const { return tr("Người lạ · ") + identity::fingerprint(_peerId); }

// The text speaks of "the code above", which is the fingerprint in title(), so the two have to be
// shown together and in that order.
QString StrangerBannerModel::message() const {
  return tr(
      "Người này chưa có trong danh bạ của bạn. Hãy đối chiếu mã trên với mã họ đọc cho bạn trước khi trao đổi việc.");
}

void StrangerBannerModel::block() {
  QPointer<ChatNode> node(chatNode());
  if (!node) return;
  QPointer<QObject> view(this->view());
  // Id and name are copied because the banner can be destroyed, or given another person, while the
  // confirmation is open; the block then still applies to the person the user was asked about.
  const QString peerId = _peerId;
  const QString name = _name;
  async::guard(QStringLiteral("chặn người lạ"), [view, node, peerId, name]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<bool> blocking = privacy::confirmAndBlock(view, node, peerId, name);
    // The answer is not used: a refusal ends the flow just as a completed block does.
    co_await std::move(blocking);
  });
}
