#include "update_dialog.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <cmath>

#include "app_host.h"
#include "dialog_host.h"
#include "dialogs.h"
#include "node/chat_node.h"
#include "notices.h"
#include "scopes.h"
#include "store/settings.h"

namespace update_ui {

namespace {

const QString kRunning = QString::fromLatin1(updater::kCurrentVersion);

ExitAction& exitOverride() {
  static ExitAction action;
  return action;
}

void leaveApp(int code) {
  if (const ExitAction& action = exitOverride()) {
    action(code);
    return;
  }
  // Through the event loop: the host runs the exit sequence (the watcher's last upload
  // among it) and then ends its loop with code 0.
  if (host::Host* host = app_host::current()) {
    host->requestExit();
    return;
  }
  QCoreApplication::exit(code);
}

// The context is still shown: alive and, for a view, in a window.
bool shown(const QPointer<QObject>& context) {
  if (!context) return false;
  if (auto* item = qobject_cast<QQuickItem*>(context.data())) return item->window() != nullptr;
  return true;
}

// Under the automated test runner the flow reaches loopback only.
bool addressAllowed(const QString& url) { return settings::bridgeDialAllowed(QUrl(url).host()); }

}  // namespace

QString upToDateText() {
  return QCoreApplication::translate("update_dialog", "Đang dùng bản mới nhất (") + kRunning + QLatin1Char(')');
}
QString offerTitle(const QString& version) {
  return QCoreApplication::translate("update_dialog", "Đã có bản ") + version;
}
QString runningVersionLine() { return QCoreApplication::translate("update_dialog", "Bản đang dùng: ") + kRunning; }
QString progressTitle(const QString& version) {
  return QCoreApplication::translate("update_dialog", "Đang tải bản ") + version;
}
QString downloadedText(const QString& file) {
  return QCoreApplication::translate("update_dialog", "Đã tải về ") + file +
         QCoreApplication::translate("update_dialog", ", hãy mở tệp này để cài");
}

QString progressText(std::optional<double> value) {
  if (!value) return kConnecting();
  return QString::number(static_cast<qint64>(std::lround(*value * 100))) + QLatin1Char('%');
}

std::optional<double> progressValue(qint64 received, qint64 total) {
  if (total < 1) return std::nullopt;
  return static_cast<double>(received) / static_cast<double>(total);
}

void _toast(QObject* context, const QString& text) {
  if (auto* notices = qobject_cast<NoticeHost*>(scopes::noticeHostOf(context))) notices->show(text);
}

QCoro::Task<void> checkForUpdates(QObject* context, ChatNode* node, bool quiet) {
  QPointer<QObject> view(context);
  QPointer<ChatNode> alive(node);
  if (!alive) co_return;
  // 1. The live settings' address.
  const QString url = alive->settings().updateUrl.trimmed();
  if (url.isEmpty()) {
    if (!quiet && shown(view)) _toast(view, kNoAddress());
    co_return;
  }
  // 2, 3. One updater for this run of the flow.
  auto updater = std::make_shared<Updater>(url);
  std::optional<UpdateInfo> info;
  bool failed = true;
  if (addressAllowed(url)) {
    QCoro::Task<std::optional<UpdateInfo>> checking = updater->check();
    info = co_await std::move(checking);
    failed = updater->lastCheckFailed();
  }
  // 4, 5.
  if (!shown(view)) {
    updater->close();
    co_return;
  }
  if (!info) {
    updater->close();
    // A check that reached no manifest says so: it is no proof of the newest version.
    if (!quiet) _toast(view, failed ? kCheckFailed() : upToDateText());
    co_return;
  }
  // 6. The offer.
  QVariantMap offer;
  offer.insert(QStringLiteral("title"), offerTitle(info->version));
  offer.insert(QStringLiteral("runningLine"), runningVersionLine());
  offer.insert(QStringLiteral("laterLabel"), kLaterLabel());
  offer.insert(QStringLiteral("installLabel"), kInstallLabel());
  offer.insert(QStringLiteral("notes"), dialogs::trimText(info->notes).isEmpty() ? QString() : info->notes);
  QCoro::Task<QVariant> asking = dialogs::showModal(view, QStringLiteral("settings/UpdateOfferDialog.qml"), offer);
  const QVariant answer = co_await std::move(asking);
  if (answer != QVariant(true) || !shown(view) || !alive) {
    updater->close();
    co_return;
  }
  // 7.
  QCoro::Task<void> installing = _downloadAndInstall(view, alive, updater, *info);
  co_await std::move(installing);
}

QCoro::Task<void> _downloadAndInstall(QObject* context, ChatNode* node, std::shared_ptr<Updater> updater,
                                      UpdateInfo info) {
  QPointer<QObject> view(context);
  QPointer<ChatNode> alive(node);
  // 1. The progress dialog, not awaited; only this flow closes it, by its own session.
  auto progress = std::make_unique<UpdateProgress>();
  QVariantMap properties;
  properties.insert(QStringLiteral("title"), progressTitle(info.version));
  properties.insert(QStringLiteral("progress"), QVariant::fromValue<QObject*>(progress.get()));
  std::unique_ptr<dialogs::DialogSession> dialog =
      dialogs::DialogSession::open(view, QStringLiteral("settings/UpdateProgressDialog.qml"), properties);
  // 2, 3. The download, followed by the dialog.
  const QString folder = updater::downloadFolder();
  UpdateProgress* shownProgress = progress.get();
  Updater::Progress follow = [shownProgress](qint64 received, qint64 total) {
    shownProgress->set(progressValue(received, total));
  };
  QCoro::Task<std::optional<QString>> downloading = updater->download(info, folder, follow);
  const std::optional<QString> file = co_await std::move(downloading);
  // 4. Closed by its own reference, whether or not the context is still there.
  if (dialog) dialog->close();
  dialog.reset();
  // The dialog's item goes on the next turn of the loop; what it shows goes after it.
  progress.release()->deleteLater();
  // 5. A failed download.
  if (!file) {
    const UpdateFailure failure = updater->lastFailure().value_or(UpdateFailure::network);
    updater->close();
    if (shown(view)) _toast(view, updater::failureText(failure));
    co_return;
  }
  // 6. The installer.
  const bool started = updater->launchInstaller(*file);
  updater->close();
  if (!started) {
    if (shown(view)) _toast(view, downloadedText(*file));
    co_return;
  }
  // The installer replaces this program: the node stops and the app ends, also when the
  // screen that started the flow has gone meanwhile.
  if (alive) {
    QCoro::Task<void> stopping = alive->stop();
    co_await std::move(stopping);
  }
  leaveApp(0);
}

void setExitForTesting(ExitAction action) { exitOverride() = std::move(action); }

}  // namespace update_ui

void UpdateProgress::set(std::optional<double> value) {
  if (value == _value) return;
  _value = value;
  emit changed();
}
