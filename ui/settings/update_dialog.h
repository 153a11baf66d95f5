#pragma once
// The update flow around the Updater: ask the configured address for a newer version,
// offer it ("Đã có bản <version>"), download it under a progress dialog that only the
// flow itself closes, hand the installer to the desktop, then stop the node and leave
// through the event loop with exit code 0.
//
// Started quietly by the home page 20 s after it opened (automatic checks on and an
// address set), on demand from the conversation list's notice of a newer version, and by
// "Kiểm tra ngay" in the settings dialog. Two checks may run at once; each has its own
// Updater, closed on every way out.
//
// The update flow (`update_ui::checkForUpdates`) makes one `Updater` per run and closes it on every way out. The
// progress dialog is a `dialogs::DialogSession` held by the flow, so the flow closes exactly that dialog, also when
// the screen that started it has gone; it has no dismissal. The installer is downloaded into `updater::downloadFolder`
// (private to the user) and handed to the desktop through `Updater::launchInstaller`
// (`process_launch::startInstaller`); once it has started, the node stops and the app leaves through the host's exit
// request (the exit sequence, then the event loop ends with code 0), whether or not the starting screen is still
// shown. Under the test runner an update address other than loopback is never asked.
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "services/updater.h"

class ChatNode;

namespace update_ui {

// The check; quiet leaves out the two notices that say there is nothing to do (an offer
// is made in both forms).
QCoro::Task<void> checkForUpdates(QObject* context, ChatNode* node, bool quiet = false);

// Downloads the offered version under the progress dialog and installs it.
QCoro::Task<void> _downloadAndInstall(QObject* context, ChatNode* node, std::shared_ptr<Updater> updater,
                                      UpdateInfo info);

// The text as a short notice at the bottom of the window that shows the context.
void _toast(QObject* context, const QString& text);

// The progress dialog's line: "Đang kết nối…" while the value is none, else the value
// times 100 rounded to a whole number and "%".
QString progressText(std::optional<double> value);
// received / total, or none while the size is unknown (total below 1).
std::optional<double> progressValue(qint64 received, qint64 total);

inline QString kNoAddress() {
  return QCoreApplication::translate("update_dialog", "Chưa cấu hình địa chỉ kiểm tra bản mới trong Cài đặt");
}
inline QString kCheckFailed() {
  return QCoreApplication::translate("update_dialog", "Chưa kiểm tra được bản mới. Kiểm tra kết nối mạng rồi thử lại.");
}
QString upToDateText();                         // "Đang dùng bản mới nhất (<running version>)"
QString offerTitle(const QString& version);     // "Đã có bản <version>"
QString runningVersionLine();                   // "Bản đang dùng: <running version>"
QString progressTitle(const QString& version);  // "Đang tải bản <version>"
QString downloadedText(const QString& file);    // "Đã tải về <file>, hãy mở tệp này để cài"
inline QString kConnecting() { return QCoreApplication::translate("update_dialog", "Đang kết nối…"); }
inline QString kLaterLabel() { return QCoreApplication::translate("update_dialog", "Để sau"); }
inline QString kInstallLabel() { return QCoreApplication::translate("update_dialog", "Tải và cài"); }

// How the app ends after the installer has started (after the node's stop). By default
// the host's exit request: the exit sequence runs and the event loop ends with code 0.
using ExitAction = std::function<void(int code)>;
void setExitForTesting(ExitAction action);

}  // namespace update_ui

// What the progress dialog shows, followed as the download goes on.
class UpdateProgress : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the update flow")
  // False while the size is unknown: the bar runs without a value.
  Q_PROPERTY(bool known READ known NOTIFY changed)
  Q_PROPERTY(double value READ value NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)

 public:
  using QObject::QObject;
  bool known() const { return _value.has_value(); }
  double value() const { return _value.value_or(0); }
  QString text() const { return update_ui::progressText(_value); }
  void set(std::optional<double> value);

 Q_SIGNALS:
  void changed();

 private:
  std::optional<double> _value;
};
