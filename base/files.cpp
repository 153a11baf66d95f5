#include "files.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace files {

namespace {

// The injected faults. Tests inject them on the event loop while the store's writer
// thread reaches the checks, so the list is guarded; the hook runs outside the lock.
std::vector<Fault>& faults() {
  static std::vector<Fault> list;
  return list;
}
std::mutex& faultMutex() {
  static std::mutex mutex;
  return mutex;
}
std::atomic<bool>& anyFault() {
  static std::atomic<bool> any{false};
  return any;
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

std::string message(Op op, const QString& path, int errorCode) {
  std::string text = opName(op);
  text += ' ';
  text += path.toStdString();
  text += ": ";
  text += std::strerror(errorCode);
  return text;
}

[[noreturn]] void fail(Op op, const QString& path, int errorCode) { throw FileError(op, path, errorCode); }

// The folder part of a path ("." for a bare name).
QString folderOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return QStringLiteral(".");
  if (slash == 0) return QStringLiteral("/");
  return path.left(slash);
}

QString temporaryName(const QString& path) {
  const quint64 r = QRandomGenerator::system()->generate64();
  return path + QStringLiteral(".tmp-") + QString::number(r, 16).rightJustified(16, QLatin1Char('0'));
}

int openRaw(const QString& path, int flags, int permissions) {
  const QByteArray name = native(path);
  int fd;
  do {
    fd = ::open(name.constData(), flags | O_CLOEXEC, permissions);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void unlinkQuietly(const QString& path) {
  const QByteArray name = native(path);
  ::unlink(name.constData());
}

// A folder for secrets is created owner-only.
int folderPermissionsFor(int filePermissions) { return (filePermissions & 077) == 0 ? 0700 : 0755; }

}  // namespace

const char* opName(Op op) {
  switch (op) {
    case Op::Open:
      return "open";
    case Op::Read:
      return "read";
    case Op::Write:
      return "write";
    case Op::Fsync:
      return "fsync";
    case Op::Rename:
      return "rename";
    case Op::CreateExclusive:
      return "create";
    case Op::MakeDir:
      return "mkdir";
    case Op::Remove:
      return "remove";
  }
  return "file";
}

FileError::FileError(Op op, const QString& path, int errorCode)
    : std::runtime_error(message(op, path, errorCode)), _op(op), _path(path), _errorCode(errorCode) {}

// ---- Fault seam ----

void injectFault(const Fault& fault) {
  if (fault.count == 0) return;
  std::lock_guard lock(faultMutex());
  faults().push_back(fault);
  anyFault().store(true);
}

void clearFaults() {
  std::lock_guard lock(faultMutex());
  faults().clear();
  anyFault().store(false);
}

namespace {

// The first injected fault for op that matches one of the paths; consumes one use.
// The error of the first matching fault (0: none, go ahead), after running its hook.
std::optional<int> takeFault(Op op, const QString& a, const QString& b = {}) {
  int code = 0;
  std::function<void()> hook;
  {
    std::lock_guard lock(faultMutex());
    auto& list = faults();
    auto it = list.begin();
    for (; it != list.end(); ++it) {
      if (it->op != op) continue;
      const bool matches =
          it->pathContains.isEmpty() || a.contains(it->pathContains) || (!b.isEmpty() && b.contains(it->pathContains));
      if (matches) break;
    }
    if (it == list.end()) return std::nullopt;
    code = it->errorCode;
    hook = it->onHit;
    if (it->count > 0 && --it->count == 0) list.erase(it);
    anyFault().store(!list.empty());
  }
  if (hook) hook();
  return code;
}

}  // namespace

void checkFault(Op op, const QString& path) {
  if (!anyFault().load()) return;
  if (auto code = takeFault(op, path); code && *code != 0) fail(op, path, *code);
}

// ---- File ----

File::~File() { close(); }

File::File(File&& other) noexcept : _fd(other._fd), _path(std::move(other._path)) { other._fd = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    _fd = other._fd;
    _path = std::move(other._path);
    other._fd = -1;
  }
  return *this;
}

File File::adopt(int fd, const QString& path) {
  File f;
  f._fd = fd;
  f._path = path;
  return f;
}

File File::open(const QString& path, Mode mode, int permissions) {
  checkFault(Op::Open, path);
  int flags = 0;
  switch (mode) {
    case Mode::Read:
      flags = O_RDONLY;
      break;
    case Mode::Write:
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::ReadWrite:
      flags = O_RDWR | O_CREAT;
      break;
    case Mode::Append:
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  const int fd = openRaw(path, flags, permissions);
  if (fd < 0) fail(Op::Open, path, errno);
  return adopt(fd, path);
}

File File::createExclusive(const QString& path, int permissions) {
  checkFault(Op::CreateExclusive, path);
  const int fd = openRaw(path, O_RDWR | O_CREAT | O_EXCL, permissions);
  if (fd < 0) fail(Op::CreateExclusive, path, errno);
  return adopt(fd, path);
}

QByteArray File::read(qint64 max) {
  if (_fd < 0) fail(Op::Read, _path, EBADF);
  if (max <= 0) return {};
  QByteArray buffer(static_cast<qsizetype>(std::min<qint64>(max, INT_MAX)), Qt::Uninitialized);
  buffer.truncate(static_cast<qsizetype>(readInto(buffer.data(), buffer.size())));
  return buffer;
}

qint64 File::readInto(char* buffer, qint64 max) {
  if (_fd < 0) fail(Op::Read, _path, EBADF);
  if (max <= 0) return 0;
  checkFault(Op::Read, _path);
  ssize_t n;
  do {
    n = ::read(_fd, buffer, static_cast<size_t>(std::min<qint64>(max, INT_MAX)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) fail(Op::Read, _path, errno);
  return n;
}

void File::write(const char* data, qint64 size) {
  if (_fd < 0) fail(Op::Write, _path, EBADF);
  qint64 done = 0;
  while (done < size) {
    checkFault(Op::Write, _path);
    const ssize_t n = ::write(_fd, data + done, static_cast<size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(Op::Write, _path, errno);
    }
    if (n == 0) fail(Op::Write, _path, EIO);
    done += n;
  }
}

void File::fsync() {
  if (_fd < 0) fail(Op::Fsync, _path, EBADF);
  checkFault(Op::Fsync, _path);
  int rc;
  do {
    rc = ::fsync(_fd);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) fail(Op::Fsync, _path, errno);
}

void File::seek(qint64 offset) {
  if (_fd < 0) fail(Op::Read, _path, EBADF);
  if (::lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) fail(Op::Read, _path, errno);
}

qint64 File::size() const {
  if (_fd < 0) fail(Op::Read, _path, EBADF);
  struct stat st {};
  if (::fstat(_fd, &st) < 0) fail(Op::Read, _path, errno);
  return static_cast<qint64>(st.st_size);
}

void File::truncate(qint64 size) {
  if (_fd < 0) fail(Op::Write, _path, EBADF);
  checkFault(Op::Write, _path);
  int rc;
  do {
    rc = ::ftruncate(_fd, static_cast<off_t>(size));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) fail(Op::Write, _path, errno);
}

void File::close() {
  if (_fd < 0) return;
  // On Linux the descriptor is released even when close() reports an error; the data
  // that matters has been fsynced by then, so the result is not used.
  ::close(_fd);
  _fd = -1;
}

// ---- Whole-file operations ----

namespace {

// Reads the open file to its end into `all` (from its start), with room for `spare` more
// bytes after the text unless the file grew while it was read.
void readToEnd(File& f, const QString& path, QByteArray& all, qsizetype spare) {
  // Read straight into a buffer of the file's size; a file that grows meanwhile (or one
  // whose size the system does not know) is read on to its end in doubling steps.
  struct stat info {};
  const qint64 known = ::fstat(f.descriptor(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
  const qsizetype wanted = static_cast<qsizetype>(std::min<qint64>(known > 0 ? known + 1 : 1 << 16, INT_MAX - spare));
  if (all.isDetached() && all.capacity() >= wanted + spare) {
    all.resize(wanted);
  } else {
    all = QByteArray(wanted + spare, Qt::Uninitialized);
    all.resize(wanted);
  }
  qsizetype used = 0;
  for (;;) {
    if (used == all.size()) {
      if (all.size() >= INT_MAX / 2) fail(Op::Read, path, EFBIG);
      all.resize(all.size() * 2);
    }
    const qint64 n = f.readInto(all.data() + used, all.size() - used);
    if (n == 0) break;
    used += static_cast<qsizetype>(n);
  }
  all.truncate(used);
}

}  // namespace

QByteArray readAll(const QString& path) {
  File f = File::open(path, Mode::Read);
  QByteArray all;
  readToEnd(f, path, all, 0);
  return all;
}

std::optional<QByteArray> readIfExists(const QString& path) {
  try {
    return readAll(path);
  } catch (const FileError& e) {
    if (e.op() == Op::Open && e.errorCode() == ENOENT) return std::nullopt;
    throw;
  }
}

bool readIfExistsInto(const QString& path, QByteArray& into, qsizetype spare) {
  into.resize(0);
  File f;
  try {
    f = File::open(path, Mode::Read);
  } catch (const FileError& e) {
    if (e.op() == Op::Open && e.errorCode() == ENOENT) return false;
    throw;
  }
  readToEnd(f, path, into, spare);
  return true;
}

void writeAtomic(const QString& path, const QByteArray& data, int permissions) {
  const QString folder = folderOf(path);
  if (!exists(folder)) makeDirs(folder, folderPermissionsFor(permissions));

  const QString temporary = temporaryName(path);
  checkFault(Op::Open, temporary);
  // O_EXCL: never write through a file or link that happens to carry the name.
  const int fd = openRaw(temporary, O_WRONLY | O_CREAT | O_EXCL, permissions);
  if (fd < 0) fail(Op::Open, temporary, errno);
  File f = File::adopt(fd, temporary);
  try {
    f.write(data);
    f.fsync();
    f.close();
    rename(temporary, path);
  } catch (...) {
    f.close();
    unlinkQuietly(temporary);
    throw;
  }
  fsyncDir(folder);
}

void writeExclusive(const QString& path, const QByteArray& data, int permissions) {
  const QString folder = folderOf(path);
  if (!exists(folder)) makeDirs(folder, folderPermissionsFor(permissions));
  checkFault(Op::CreateExclusive, path);

  const QString temporary = temporaryName(path);
  {
    File f = File::open(temporary, Mode::Write, permissions);
    try {
      f.write(data);
      f.fsync();
    } catch (...) {
      f.close();
      unlinkQuietly(temporary);
      throw;
    }
  }
  const QByteArray from = native(temporary);
  const QByteArray to = native(path);
  if (::link(from.constData(), to.constData()) == 0) {
    unlinkQuietly(temporary);
    fsyncDir(folder);
    return;
  }
  const int linkError = errno;
  unlinkQuietly(temporary);
  if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != ENOSYS) {
    fail(Op::CreateExclusive, path, linkError);
  }
  // The file system has no hard links: create in place. Another process may then
  // briefly see the file shorter than its content.
  File f = File::createExclusive(path, permissions);
  try {
    f.write(data);
    f.fsync();
  } catch (...) {
    f.close();
    unlinkQuietly(path);
    throw;
  }
  f.close();
  fsyncDir(folder);
}

void appendDurable(const QString& path, const QByteArray& data, int permissions) {
  const bool existed = exists(path);
  File f = File::open(path, Mode::Append, permissions);
  const qint64 oldSize = f.size();
  try {
    f.write(data);
    f.fsync();
  } catch (...) {
    // Leave no half record: cut the file back (best effort, the seam is not consulted).
    if (::ftruncate(f.descriptor(), static_cast<off_t>(oldSize)) < 0) {
      // Nothing better to do: the original error is the one that matters.
    }
    throw;
  }
  f.close();
  if (!existed) fsyncDir(folderOf(path));
}

void rename(const QString& from, const QString& to) {
  if (anyFault().load()) {
    if (auto code = takeFault(Op::Rename, to, from); code && *code != 0) fail(Op::Rename, to, *code);
  }
  const QByteArray a = native(from);
  const QByteArray b = native(to);
  if (::rename(a.constData(), b.constData()) < 0) fail(Op::Rename, to, errno);
}

void renameNoReplace(const QString& from, const QString& to) {
  if (anyFault().load()) {
    if (auto code = takeFault(Op::Rename, to, from); code && *code != 0) fail(Op::Rename, to, *code);
  }
  const QByteArray a = native(from);
  const QByteArray b = native(to);
  if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) fail(Op::Rename, to, errno);
  struct stat info {};
  if (::lstat(b.constData(), &info) == 0) fail(Op::Rename, to, EEXIST);
  if (::rename(a.constData(), b.constData()) < 0) fail(Op::Rename, to, errno);
}

void remove(const QString& path) {
  checkFault(Op::Remove, path);
  const QByteArray name = native(path);
  if (::unlink(name.constData()) < 0 && errno != ENOENT) fail(Op::Remove, path, errno);
}

bool exists(const QString& path) {
  const QByteArray name = native(path);
  struct stat st {};
  return ::stat(name.constData(), &st) == 0;
}

void makeDirs(const QString& path, int permissions) {
  if (path.isEmpty()) return;
  const QByteArray name = native(path);
  struct stat st {};
  if (::stat(name.constData(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(Op::MakeDir, path, ENOTDIR);
    return;
  }
  const QString parent = folderOf(path);
  if (parent != path && parent != QStringLiteral(".")) makeDirs(parent, permissions);
  checkFault(Op::MakeDir, path);
  if (::mkdir(name.constData(), static_cast<mode_t>(permissions)) < 0) {
    const int error = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (error == EEXIST && ::stat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail(Op::MakeDir, path, error);
  }
}

void fsyncDir(const QString& path) {
  checkFault(Op::Open, path);
  const int fd = openRaw(path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) fail(Op::Open, path, errno);
  File dir = File::adopt(fd, path);
  checkFault(Op::Fsync, path);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  // Some file systems cannot fsync a folder (EINVAL): nothing more can be done there.
  if (rc < 0 && errno != EINVAL) fail(Op::Fsync, path, errno);
}

}  // namespace files
