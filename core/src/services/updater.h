#pragma once
// Finding and fetching a newer version of the program: the manifest is read over
// HTTPS, the installer is streamed into a private folder while its SHA-256 is computed,
// and kept only when the digest matches the manifest.
//
// `updater`, `error_report`, `http_call`: update manifest and installer download (streamed SHA-256, private download
// folder, safe file name), the error-report queue and batched upload; `http_call` runs one `QNetworkAccessManager`
// request with its time-outs on the injectable clock and never ignores TLS errors
#include "json.h"
#include "timing.h"
#include "version.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <vector>

class QNetworkAccessManager;
class HttpCall;

namespace updater {

// The running version of the program: the product version the build defines (the one
// that discovery announces and every hello carries).
inline constexpr const char* kCurrentVersion = version::number;

// The manifest on the product's web service.
QString defaultManifestUrl();

// The installer entry of the manifest for this platform: "windows" on Windows, "linux"
// elsewhere (both with the members "url" and "sha256").
const char* installerKey();

// True when the candidate version is newer than the current one. Build suffixes after
// "+" are ignored; each dot-separated part counts as the number of its digits.
bool isNewerVersion(const QString& candidate, const QString& current);

// The folder installers are downloaded to: owned by the user and private to them
// (inside the user's own temporary folder on Windows, the user's cache folder elsewhere).
QString downloadFolder();

// The plain file name an installer URL is saved under: the last segment of its path,
// percent-decoded; "tessaro-update" when that is empty, ".", "..", or holds a path
// separator, a colon, NUL or another control character, or is too long for a file name.
QString installerFileName(const QString& url);

}  // namespace updater

struct UpdateInfo {
  QString version;
  QString notes;  // "" when the manifest has none
  QString url;    // the installer
  std::optional<QString> sha256;

  // Nothing unless "version" is a non-empty string, the installer entry is an object with
  // a non-empty string "url", and "notes" and "sha256" are strings or absent.
  static std::optional<UpdateInfo> fromManifest(const Json& manifest);
};

enum class UpdateFailure { network, hashMismatch, diskFull };

namespace updater {
// The text the update dialog shows after a failed download.
QString failureText(UpdateFailure failure);
}  // namespace updater

class Updater : public QObject {
  Q_OBJECT
 public:
  using Progress = std::function<void(qint64 received, qint64 total)>;

  // url: the manifest's address (trimmed before use). The clock drives every time-out.
  explicit Updater(QString url, timing::Clock& clock = timing::defaultClock(), QObject* parent = nullptr);
  ~Updater() override;

  QString url;
  QString currentVersion = QString::fromLatin1(updater::kCurrentVersion);

  // The HTTP client of the manifest and the download; force-closed by close().
  QNetworkAccessManager& client();

  // Why the last download gave nothing; none after a success.
  std::optional<UpdateFailure> lastFailure() const { return _lastFailure; }

  // The published update when it is newer than currentVersion; none for every problem.
  QCoro::Task<std::optional<UpdateInfo>> check();
  // The last check could not read a manifest (no answer, an error status, a body that is
  // no manifest, an address refused): none from it says nothing about the version.
  bool lastCheckFailed() const { return _lastCheckFailed; }

  // Streams the installer into folder and gives its path when the digest matches;
  // none otherwise, with the reason in lastFailure(). progress gets the bytes received so
  // far and the announced length (-1 when the response gives none).
  QCoro::Task<std::optional<QString>> download(UpdateInfo info, QString folder, Progress progress = {});

  // Hands the file to the desktop (process_launch::startInstaller): a program starts
  // detached without arguments, another package opens with its handler.
  bool launchInstaller(const QString& file);

  // Aborts what is running; later calls give none.
  void close();

  // https to any host; http only to 127.0.0.1 and localhost.
  static bool isAllowedUrl(const QString& url);
  // A file-system error that says the disk is full.
  static bool outOfSpace(const std::exception& error);
  static bool outOfSpace(std::exception_ptr error);

  // Time-outs of the requests.
  static constexpr qint64 kOpenTimeoutMs = 20'000;
  static constexpr qint64 kHeadTimeoutMs = 20'000;
  static constexpr qint64 kBodyTimeoutMs = 20'000;  // the manifest's body
  // The installer's body has no overall limit, but a transfer that stalls this long fails.
  static constexpr qint64 kStallTimeoutMs = 60'000;
  // Largest manifest read.
  static constexpr qint64 kMaxManifestBytes = 1 << 20;

 private:
  struct DownloadOutcome {
    std::optional<QString> file;
    bool hashMismatch = false;
  };
  // Steps of the download; raises for every error on the way.
  QCoro::Task<DownloadOutcome> _download(UpdateInfo info, QString folder, Progress progress);

  timing::Clock& _clock;
  std::unique_ptr<QNetworkAccessManager> _client;
  std::optional<UpdateFailure> _lastFailure;
  bool _lastCheckFailed = false;
  std::vector<HttpCall*> _calls;  // running exchanges, owned by their coroutines
  bool _closed = false;
};
