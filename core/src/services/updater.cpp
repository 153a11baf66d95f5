/*
 * Looks for a newer version in a manifest and downloads its installer into a private folder.
 * check() fetches and parses the manifest and gives the update only when its version is newer.
 * download() wraps _download(), which streams the body into a partial file while hashing it and
 * renames that file once the digest matches. These coroutines can outlive the Updater, so they
 * hold a QPointer to it and test it after a wait before they go on. Running exchanges are listed
 * in _calls, where close() and the destructor find them to abort. The latest results stay in
 * _lastCheckFailed and _lastFailure.
 */
#include "services/updater.h"

#include "crypto.h"
#include "encoding.h"
#include "files.h"
#include "ignore.h"
#include "process_launch.h"
#include "services/http_call.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString kFallbackName = QStringLiteral("tessaro-update");
// Longest installer file name kept, in UTF-8 bytes (file systems allow 255).
constexpr qsizetype kMaxNameBytes = 200;

// The digits of one part of a version, without leading zeros ("" for zero).
QString versionPart(const QString& part) {
  // Everything but the digits is dropped: "v01" gives "1", and a part without digits gives "",
  // which counts as zero.
  QString digits;
  for (const QChar c : part) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
  }
  qsizetype start = 0;
  while (start < digits.size() && digits.at(start) == QLatin1Char('0')) ++start;
  return digits.mid(start);
}

QStringList versionParts(const QString& text) {
  // The suffix is cut before the split, so dots inside it add no parts.
  const qsizetype plus = text.indexOf(QLatin1Char('+'));
  const QString core = plus >= 0 ? text.left(plus) : text;
  QStringList parts;
  for (const QString& part : core.split(QLatin1Char('.'))) parts.append(versionPart(part));
  return parts;
}

// Compares two numbers written as digits without leading zeros.
int compareNumbers(const QString& a, const QString& b) {
  // Without leading zeros the longer number is the larger one, so "10" beats "9", and numbers of
  // equal length order like text. Nothing is converted to an integer, so a long part cannot
  // overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// The folder is created owner-only; an existing one must be a real folder of this user
// (not a link, not someone else's), and loses any access for others.
void ensurePrivateFolder(const QString& folder) {
  files::makeDirs(folder, 0700);
#ifdef Q_OS_UNIX
  const QByteArray path = QFile::encodeName(folder);
  struct stat st {};
  // lstat looks at the entry itself. With stat, a link to a folder would pass the folder test
  // below.
  if (::lstat(path.constData(), &st) != 0) throw files::FileError(files::Op::Open, folder, errno);
  if (!S_ISDIR(st.st_mode)) throw files::FileError(files::Op::Open, folder, ENOTDIR);
  if (st.st_uid != ::geteuid()) throw files::FileError(files::Op::Open, folder, EPERM);
  // 077 covers all access of group and others: a folder with 0755 leaves 055 here and is set to
  // 0700. The owner was checked first, so the mode is changed only on a folder of this user.
  if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
    throw files::FileError(files::Op::Open, folder, errno);
  }
#endif
}

void makeExecutable(const QString& file) {
#ifdef Q_OS_UNIX
  if (::chmod(QFile::encodeName(file).constData(), 0700) != 0) throw files::FileError(files::Op::Open, file, errno);
#else
  Q_UNUSED(file);
#endif
}

QNetworkRequest requestFor(const QString& url) {
  QNetworkRequest request{QUrl(url)};
  request.setHeader(QNetworkRequest::UserAgentHeader,
                    QStringLiteral("Tessaro/") + QString::fromLatin1(updater::kCurrentVersion));
  return request;
}

}  // namespace

namespace updater {

QString defaultManifestUrl() {
  return QStringLiteral("https://") + QStringLiteral(TESSARO_WEB_SERVICE_HOST) + QStringLiteral("/update.json");
}

const char* installerKey() {
#ifdef Q_OS_WIN
  return "windows";
#else
  return "linux";
#endif
}

bool isNewerVersion(const QString& candidate, const QString& current) {
  const QStringList a = versionParts(candidate);
  const QStringList b = versionParts(current);
  const qsizetype n = std::max(a.size(), b.size());
  // The first part that differs decides. A missing part is "" and so equals zero: "1.2" and
  // "1.2.0" are the same version, while "1.10" is newer than "1.9".
  for (qsizetype i = 0; i < n; ++i) {
    const QString x = i < a.size() ? a.at(i) : QString();
    const QString y = i < b.size() ? b.at(i) : QString();
    const int order = compareNumbers(x, y);
    if (order != 0) return order > 0;
  }
  return false;
}

QString downloadFolder() {
#ifdef Q_OS_WIN
  return QDir::tempPath() + QStringLiteral("/tessaro-update");
#else
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  // Qt gives an empty string when it cannot determine the location; without this the folder would
  // end up directly under the root.
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.cache");
  return base + QStringLiteral("/tessaro-update");
#endif
}

QString installerFileName(const QString& url) {
  // The path is split while still percent-encoded. A "%2F" in the last segment therefore becomes a
  // slash only after the split, where the check below finds it: "a%2Fb" gives the fallback name.
  const QString encodedPath = QUrl(url).path(QUrl::FullyEncoded);
  const qsizetype slash = encodedPath.lastIndexOf(QLatin1Char('/'));
  const QString segment = slash >= 0 ? encodedPath.mid(slash + 1) : encodedPath;
  const QString name = QUrl::fromPercentEncoding(segment.toUtf8());
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return kFallbackName;
  // The limit also leaves room for the dot and ".part" that _download() adds to this name: 200
  // bytes become 206, still below 255.
  if (name.toUtf8().size() > kMaxNameBytes) return kFallbackName;
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f)) return kFallbackName;
    if (u == u'/' || u == u'\\' || u == u':') return kFallbackName;
  }
  return name;
}

QString failureText(UpdateFailure failure) {
  // The network text stands after the switch, so a value outside the enumerators gets it too.
  switch (failure) {
    case UpdateFailure::diskFull:
      return QStringLiteral(
          "Ổ đĩa đã đầy nên không tải được bản mới. Hãy xóa bớt tệp không cần, dọn Thùng rác, rồi thử lại.");
    case UpdateFailure::hashMismatch:
      return QStringLiteral(
          "Tệp tải về không khớp mã kiểm tra nên không được cài. Hãy thử lại; nếu vẫn vậy thì báo cho người quản "
          "trị.");
    case UpdateFailure::network:
      break;
  }
  return QStringLiteral("Tải bản mới không thành công. Kiểm tra kết nối mạng rồi thử lại.");
}

}  // namespace updater

std::optional<UpdateInfo> UpdateInfo::fromManifest(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const auto version = json::getString(manifest, "version");
  if (!version || version->isEmpty()) return std::nullopt;
  const Json* installer = json::getObject(manifest, updater::installerKey());
  if (!installer) return std::nullopt;
  const auto url = json::getString(*installer, "url");
  if (!url || url->isEmpty()) return std::nullopt;

  UpdateInfo info;
  info.version = *version;
  info.url = *url;
  if (const Json* notes = json::member(manifest, "notes")) {
    if (!notes->is_string()) return std::nullopt;
    info.notes = json::toQString(notes->get<std::string>());
  }
  // A manifest without a digest is still accepted, so the update can be announced, but _download()
  // refuses to fetch its installer.
  if (const Json* sha = json::member(*installer, "sha256")) {
    if (!sha->is_string()) return std::nullopt;
    info.sha256 = json::toQString(sha->get<std::string>());
  }
  return info;
}

Updater::Updater(QString url, timing::Clock& clock, QObject* parent)
    : QObject(parent), url(std::move(url)), _clock(clock), _client(std::make_unique<QNetworkAccessManager>()) {}

Updater::~Updater() {
  for (HttpCall* call : _calls) call->abort();
}

QNetworkAccessManager& Updater::client() { return *_client; }

bool Updater::isAllowedUrl(const QString& text) {
  // Strict mode makes a malformed address invalid, where Qt's tolerant mode would try to repair
  // it.
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return !url.host().isEmpty();
  if (scheme == QLatin1String("http")) {
    // The host must match as a whole, so a name that merely begins with "localhost" is refused for
    // plain http.
    const QString host = url.host().toLower();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
  }
  return false;
}

bool Updater::outOfSpace(const std::exception& error) {
  // Only a FileError carries a system error code; other exceptions never count as a full disk.
  const auto* fileError = dynamic_cast<const files::FileError*>(&error);
  if (!fileError) return false;
  const int code = fileError->errorCode();
#ifdef Q_OS_WIN
  if (code == 28 || code == 39 || code == 112) return true;
#else
  if (code == ENOSPC) return true;
#endif
  // For codes not matched above, the system's own message decides. It is lower-cased because the
  // searches below are case-sensitive.
  const QString message = QString::fromLocal8Bit(std::strerror(code)).toLower();
  return message.contains(QLatin1String("no space left")) || message.contains(QLatin1String("disk is full"));
}

bool Updater::outOfSpace(std::exception_ptr error) {
  if (!error) return false;
  try {
    // An exception_ptr gives no direct access to its exception; it has to be thrown again to be
    // examined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return outOfSpace(e);
  } catch (...) {
    return false;
  }
}

void Updater::close() {
  // Set before the aborts, so that a check or download begun from here on gives none at once.
  _closed = true;
  for (HttpCall* call : _calls) call->abort();
}

namespace {

// Keeps a running exchange known to its updater, so close() can abort it.
class CallRegistration {
 public:
  CallRegistration(QPointer<Updater> owner, std::vector<HttpCall*>& calls, HttpCall* call)
      : _owner(owner), _calls(calls), _call(call) {
    _calls.push_back(call);
  }
  ~CallRegistration() {
    // _calls refers to a vector inside the updater, so it must not be touched once the updater is
    // gone.
    if (_owner) std::erase(_calls, _call);
  }
  CallRegistration(const CallRegistration&) = delete;
  CallRegistration& operator=(const CallRegistration&) = delete;

 private:
  QPointer<Updater> _owner;
  std::vector<HttpCall*>& _calls;
  HttpCall* _call;
};

}  // namespace

QCoro::Task<std::optional<UpdateInfo>> Updater::check() {
  QPointer<Updater> self(this);
  const QString manifestUrl = url.trimmed();
  // Counts as failed until a manifest has been read, so the early returns below need not set it.
  _lastCheckFailed = true;
  if (_closed || manifestUrl.isEmpty() || !isAllowedUrl(manifestUrl)) co_return std::nullopt;
  const QString current = currentVersion;
  try {
    HttpCall call(*_client, _clock, {kOpenTimeoutMs, kHeadTimeoutMs, kBodyTimeoutMs, 0},
                  [](const QUrl& target) { return isAllowedUrl(target.toString()); });
    // Declared after the call and so destroyed before it: the list never keeps a pointer to a call
    // that has ended.
    CallRegistration registration(self, _calls, &call);
    const QNetworkRequest request = requestFor(manifestUrl);
    co_await call.get(request);
    if (!self || call.status() != 200) co_return std::nullopt;
    const QByteArray body = co_await call.readAll(kMaxManifestBytes);
    if (!self) co_return std::nullopt;
    const auto manifest = json::tryParse(body);
    if (!manifest || !manifest->is_object()) co_return std::nullopt;
    auto info = UpdateInfo::fromManifest(*manifest);
    if (!info) co_return std::nullopt;
    // Cleared before the versions are compared, because finding no newer version is still a
    // successful check.
    _lastCheckFailed = false;
    if (!updater::isNewerVersion(info->version, current)) co_return std::nullopt;
    co_return info;
  } catch (...) {
    if (self) self->_lastCheckFailed = true;
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<QString>> Updater::download(UpdateInfo info, QString folder, Progress progress) {
  _lastFailure = UpdateFailure::network;
  QPointer<Updater> self(this);
  DownloadOutcome outcome;
  // The reason is collected in a local variable, since the updater may be destroyed during the
  // wait; the member is written only after self is tested. Whatever is neither a wrong digest nor
  // a full disk is reported as a network failure.
  UpdateFailure failure = UpdateFailure::network;
  try {
    outcome = co_await _download(std::move(info), std::move(folder), std::move(progress));
    if (outcome.hashMismatch) failure = UpdateFailure::hashMismatch;
  } catch (const std::exception& error) {
    outcome = {};
    if (outOfSpace(error)) failure = UpdateFailure::diskFull;
  } catch (...) {
    outcome = {};
  }
  if (!self) co_return std::nullopt;
  if (outcome.file) {
    _lastFailure.reset();
  } else {
    _lastFailure = failure;
  }
  co_return outcome.file;
}

QCoro::Task<Updater::DownloadOutcome> Updater::_download(UpdateInfo info, QString folder, Progress progress) {
  QPointer<Updater> self(this);
  if (_closed) co_return DownloadOutcome{};
  // A SHA-256 digest is 64 hex digits. Without one the download could not be verified, so nothing
  // is requested.
  if (!info.sha256 || info.sha256->size() != 64 || !isAllowedUrl(info.url)) co_return DownloadOutcome{};
  const QString expected = info.sha256->toLower();

  const QString dir = QDir::cleanPath(QDir(folder).absolutePath());
  ensurePrivateFolder(dir);
  const QString name = updater::installerFileName(info.url);
  const QString target = QDir(dir).filePath(name);
  // The joined path must still lie directly in the folder and keep its name; otherwise the
  // download stops before anything is requested.
  if (QFileInfo(target).absolutePath() != dir || QFileInfo(target).fileName() != name) co_return DownloadOutcome{};
  // The data gets the installer's real name only after the digest has matched, so an unfinished
  // file is not mistaken for an installer.
  const QString partial = QDir(dir).filePath(QLatin1Char('.') + name + QStringLiteral(".part"));

  // The zero leaves the body without an overall limit, as a large installer may take long; the
  // stall time-out ends a transfer that stops moving.
  HttpCall call(*_client, _clock, {kOpenTimeoutMs, kHeadTimeoutMs, 0, kStallTimeoutMs},
                [](const QUrl& redirect) { return isAllowedUrl(redirect.toString()); });
  CallRegistration registration(self, _calls, &call);
  const QNetworkRequest request = requestFor(info.url);
  co_await call.get(request);
  if (!self || call.status() != 200) co_return DownloadOutcome{};
  const qint64 total = call.contentLength();

  bool keepPartial = false;
  // Removes the partial file on every way out, exceptions included, unless keepPartial was set. It
  // holds references, so it sees the flag's final value. The file object is declared later and
  // therefore destroyed first, before the removal.
  struct RemovePartial {
    const QString& path;
    bool& keep;
    ~RemovePartial() {
      if (keep) return;
      ignore::call("a partial download left behind is replaced by the next one", [this] { files::remove(path); });
    }
  } cleanup{partial, keepPartial};

  // This happens only after a 200 answer, so a refused request leaves the older installer alone. A
  // failure further down does not bring it back.
  files::remove(target);  // the download replaces an older file
  files::File file = files::File::open(partial, files::Mode::Write, 0600);
  crypto::Sha256 digest;
  qint64 received = 0;
  // The same chunk goes to the file and to the digest, so the installer need not be read again or
  // held in memory.
  while (auto chunk = co_await call.nextChunk()) {
    if (!self) co_return DownloadOutcome{};
    file.write(*chunk);
    digest.update(*chunk);
    received += chunk->size();
    if (progress) progress(received, total);
  }
  if (!self) co_return DownloadOutcome{};
  // The content is flushed before the rename, so that a crash does not leave the final name on
  // incomplete data. The file is closed because Windows normally refuses to rename an open one.
  file.fsync();
  file.close();

  if (encoding::hexEncode(digest.finish()) != expected) co_return DownloadOutcome{std::nullopt, true};
  // The file was created with 0600 and becomes executable only now that its digest has matched.
  makeExecutable(partial);
  files::rename(partial, target);
  keepPartial = true;
  // Flushing the folder makes the rename itself last through a crash.
  files::fsyncDir(dir);
  co_return DownloadOutcome{target, false};
}

// An exception while starting gives false, just like a start that is reported as failed.
bool Updater::launchInstaller(const QString& file) {
  try {
    return process_launch::startInstaller(file);
  } catch (...) {
    return false;
  }
}
