/*
 * Gathers the node's state, the app's version and log, and the list of network cards into one
 * translated text, which the dialog displays and copies. The free functions format the text, and
 * DiagnosticsState feeds them from QML. When a node first arrives, nodeSet() starts a single
 * _load(), which awaits the card list, keeps the formatted lines in _interfaces and emits repaint.
 * The text itself is not stored: summary() builds it from the node and _interfaces on each call,
 * so it can be read before the cards are known, with that line still blank.
 */
#include "diagnostics_dialog.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QThreadPool>
#include <algorithm>

#include "app_host.h"
#include "async.h"
#include "dialogs.h"
#include "ignore.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "relay/bridge_client.h"
#include "scopes.h"
#include "services/error_report.h"
#include "services/updater.h"
#include "store/app_log.h"
#include "widgets.h"
#include "wire/identity.h"
#include "wire/secure_channel.h"

namespace diagnostics_dialog {

namespace {

// One std::function for the whole process, empty until a test sets it; _load() takes an empty one
// as the sign to use systemInterfaces().
InterfaceSource& sourceOverride() {
  static InterfaceSource source;
  return source;
}

// Blocks while the system lists its interfaces. It keeps all addresses, IPv6 and loopback
// included, since interfaceLines() does the filtering.
QList<NetInterface> readInterfaces() {
  QList<NetInterface> list;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    NetInterface entry{i.humanReadableName(), {}};
    for (const QNetworkAddressEntry& a : i.addressEntries()) entry.addresses.append(a.ip());
    list.append(entry);
  }
  return list;
}

// The system's list, read on a worker thread; empty when it cannot be read.
QCoro::Task<QList<NetInterface>> systemInterfaces() {
  async::Completion<QList<NetInterface>> done;
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application object there is no event loop to post the result back to, so the read
  // happens on the calling thread.
  if (app == nullptr) co_return readInterfaces();
  QPointer<QCoreApplication> loop(app);
  QThreadPool::globalInstance()->start([done, loop]() mutable {
    QList<NetInterface> list;
    // The list starts empty and is filled inside the guarded call, so a failed read still leads to
    // a completion, with no interfaces in it.
    ignore::call("the dialog shows no interfaces then", [&list] { list = readInterfaces(); });

    // The queued call moves the completion from the pool thread to the application's thread, so
    // done.complete() does not run on the worker.
    if (loop)
      QMetaObject::invokeMethod(
          loop.data(), [done, list]() mutable { done.complete(list); }, Qt::QueuedConnection);
  });
  QList<NetInterface> list = co_await done.wait();
  co_return list;
}

bool isLinkLocal(const QHostAddress& address) {
  return address.isInSubnet(QHostAddress(QStringLiteral("169.254.0.0")), 16);
}

// A configured relay gives its place and its state, with a missing client counted as off. The
// client's message, when present and not empty, is appended in both cases.
QString relayLine(const ChatNode& node) {
  const BridgeClient* bridge = node.bridge();
  QString line = QCoreApplication::translate("diagnostics_dialog", "Máy trung chuyển: ");
  if (node.settings().bridgeConfigured()) {
    line += node.bridgeWhere() + QStringLiteral(" · ") +
            bridge_client::stateName(bridge != nullptr ? bridge->state() : BridgeState::off);
  } else {
    line += kNoRelay();
  }
  if (bridge != nullptr && bridge->message() && !bridge->message()->isEmpty())
    line += QStringLiteral(" · ") + *bridge->message();
  return line;
}

}  // namespace

QStringList interfaceLines(const QList<NetInterface>& interfaces) {
  QStringList lines;
  for (const NetInterface& i : interfaces)
    for (const QHostAddress& a : i.addresses) {
      // An interface with two usable addresses gives two lines with the same name; one with only
      // IPv6 addresses gives none.
      if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback() || isLinkLocal(a)) continue;
      lines.append(i.name + QStringLiteral(": ") + a.toString());
    }
  return lines;
}

QString summary(ChatNode& node, const QStringList& interfaces) {
  const QList<PeerPtr> peers = node.peers();
  const auto online = std::count_if(peers.begin(), peers.end(), [](const PeerPtr& p) { return p->online(); });
  // Counted apart from the online peers: a peer is linked when it holds a channel that is not
  // closed, whatever online() says.
  const auto linked = std::count_if(peers.begin(), peers.end(),
                                    [](const PeerPtr& p) { return p->channel != nullptr && !p->channel->closed(); });
  const QString id = node.identity().id();
  const std::optional<QString> logFile = AppLog::logFilePath();
  QStringList lines = {
      QStringLiteral("Tessaro ") + QString::fromLatin1(updater::kCurrentVersion) + QStringLiteral(" (") +
          error_report::platformName() + QLatin1Char(' ') + error_report::osVersion() + QLatin1Char(')'),
      QCoreApplication::translate("diagnostics_dialog", "Tên: ") + node.identity().name(),
      QCoreApplication::translate("diagnostics_dialog", "Mã định danh: ") + identity::fingerprint(id) +
          QStringLiteral(" (") + id + QLatin1Char(')'),
      QCoreApplication::translate("diagnostics_dialog", "Cổng chat: ") + QString::number(node.port()),
      QCoreApplication::translate("diagnostics_dialog", "Card mạng: ") + interfaces.join(QStringLiteral(", ")),
      QCoreApplication::translate("diagnostics_dialog", "Số người biết: ") + QString::number(peers.size()) +
          QCoreApplication::translate("diagnostics_dialog", ", đang trực tuyến: ") + QString::number(online) +
          QCoreApplication::translate("diagnostics_dialog", ", đang kết nối: ") + QString::number(linked),
      QCoreApplication::translate("diagnostics_dialog", "Nhóm: ") + QString::number(node.groups().groups().size()),
      relayLine(node),
      QCoreApplication::translate("diagnostics_dialog", "Thư mục nhận tệp: ") + node.downloadDir(),
      QCoreApplication::translate("diagnostics_dialog", "Nhật ký: ") + (logFile ? *logFile : kNoLogFile()),
      kCallAdvice(),
      QString(),
  };
  const QStringList recent = AppLog::recent();
  // Walks back from the last entry: 100 entries give indexes 99 down to 40, three give 2, 1, 0.
  // The index is signed, so an empty log starts at -1 and adds nothing.
  for (qsizetype i = recent.size() - 1, n = 0; i >= 0 && n < kLogLines; --i, ++n) lines.append(recent.at(i));
  return lines.join(QLatin1Char('\n'));
}

QCoro::Task<void> showDiagnostics(QObject* context, ChatNode* node) {
  QVariantMap properties;
  // Wrapped as a plain QObject*, so the variant holds that type and not ChatNode*.
  properties.insert(QStringLiteral("node"), QVariant::fromValue<QObject*>(node));
  co_await dialogs::showModal(context, QStringLiteral("settings/DiagnosticsDialog.qml"), properties);
}

void setInterfaceSourceForTesting(InterfaceSource source) { sourceOverride() = std::move(source); }

}  // namespace diagnostics_dialog

// ---- DiagnosticsState ----

void DiagnosticsState::nodeSet() {
  emit repaint();
  // A missing node leaves the flag unset, so a later call can still start the load. Once set, it
  // stays set: another node only repaints, and a failed read is not repeated.
  if (_loadStarted || chatNode() == nullptr) return;
  _loadStarted = true;
  QPointer<DiagnosticsState> self(this);
  async::guard(QStringLiteral("đọc card mạng"), [self]() -> QCoro::Task<void> {
    if (self) co_await self->_load();
  });
}

QCoro::Task<void> DiagnosticsState::_load() {
  // The object can be destroyed while the coroutine is suspended, so members are reached through
  // this pointer and only after a check that follows each wait.
  QPointer<DiagnosticsState> self(this);
  // The dialog is being made: it is shown once the event loop turns.
  co_await async::yieldToLoop();
  if (!self) co_return;
  QList<diagnostics_dialog::NetInterface> interfaces;
  try {
    // An installed source replaces the system read entirely, worker thread included, but its
    // result passes through the same filter.
    const diagnostics_dialog::InterfaceSource& source = diagnostics_dialog::sourceOverride();
    QCoro::Task<QList<diagnostics_dialog::NetInterface>> reading =
        source ? source() : diagnostics_dialog::systemInterfaces();
    interfaces = co_await std::move(reading);
  } catch (...) {
    co_return;  // the line stays without cards, and no message
  }
  // A list that arrives after the dialog is gone or no longer shown is dropped.
  if (!self || !self->shown()) co_return;
  self->_interfaces = diagnostics_dialog::interfaceLines(interfaces);
  emit self->repaint();
}

QString DiagnosticsState::summary() const {
  ChatNode* node = chatNode();
  if (node == nullptr) return QString();
  // QML reads this as a property, so an exception from the node or the log ends here as an empty
  // text.
  try {
    return diagnostics_dialog::summary(*node, _interfaces);
  } catch (...) {
    return QString();
  }
}

// Leaves 64 of the window's width free and stops at 640: a window of 500 gives 436, one of 800
// gives 640, and one narrower than 64 gives 0 rather than a negative size.
double DiagnosticsState::contentWidth(double windowWidth) { return std::max(0.0, std::min(640.0, windowWidth - 64)); }
// Works the same way with 220 left free: 600 gives 380, 700 and above give 480, 200 gives 0.
double DiagnosticsState::contentHeight(double windowHeight) {
  return std::max(0.0, std::min(480.0, windowHeight - 220));
}

void DiagnosticsState::openDataFolder() {
  ChatNode* node = chatNode();
  if (node == nullptr) return;
  // Copied before the task starts, so opening the folder does not depend on the node staying
  // alive.
  const QString folder = node->dataDir();
  // A folder that cannot be opened shows nothing: the opener's failure is only logged.
  async::guard(
      QStringLiteral("mở thư mục dữ liệu"), [folder]() -> QCoro::Task<void> { co_await widgets::openPath(folder); },
      &AppLog::warn);
}

void DiagnosticsState::copy() {
  async::guardCall(QStringLiteral("chép thông tin chẩn đoán"), [this] {
    const QString text = summary();
    host::Clipboard* clipboard = app_host::services().clipboard;
    // Throwing leaves the guarded call before the notice, so a missing clipboard is not announced
    // as a successful copy.
    if (clipboard == nullptr) throw host::ServiceError("no clipboard here");
    clipboard->setText(text);
    // Checked only after the text is on the clipboard: a hidden dialog still copies and merely
    // skips the notice.
    if (!shown()) return;
    showNotice(diagnostics_dialog::kCopiedNotice());
  });
}

void DiagnosticsState::spaceLines(QObject* textDocument, double factor) const {
  auto* quick = qobject_cast<QQuickTextDocument*>(textDocument);
  QTextDocument* document = quick != nullptr ? quick->textDocument() : nullptr;
  if (document == nullptr) return;
  // Qt takes proportional line height as a percentage, so a factor of 1.5 becomes 150.
  const double height = factor * 100;
  bool spaced = true;
  // Stops at the first block whose height differs. The exact comparison works because the stored
  // value came from the same multiplication.
  for (QTextBlock block = document->begin(); spaced && block.isValid(); block = block.next()) {
    const QTextBlockFormat f = block.blockFormat();
    spaced = f.lineHeightType() == QTextBlockFormat::ProportionalHeight && f.lineHeight() == height;
  }
  if (spaced) return;  // nothing to change (and no change event to answer)
  QTextCursor cursor(document);
  cursor.select(QTextCursor::Document);
  QTextBlockFormat format;
  format.setLineHeight(height, QTextBlockFormat::ProportionalHeight);
  // Merging sets only the line height on the selected blocks and keeps their other formatting,
  // such as alignment and margins.
  cursor.mergeBlockFormat(format);
}
