#pragma once
// File access for everything the app writes and reads from disk, over POSIX calls.
//
// Every operation goes through one fault seam, so that tests (which run as root and
// cannot rely on permissions) can make open, read, write, fsync, rename or exclusive
// create fail with a chosen errno.
//
// Errors are raised as files::FileError carrying the errno; its what() is
// "<operation> <path>: <strerror text>", for example
// "write /tmp/x/settings.json: No space left on device".
//
// `files`: POSIX file access with atomic writes (temporary name, fsync, rename, folder fsync), a rename that never
// replaces (`renameNoReplace`), and one fault seam through which tests make any operation fail with a chosen errno or
// run a hook at a precise call
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

namespace files {

enum class Op { Open, Read, Write, Fsync, Rename, CreateExclusive, MakeDir, Remove };
// "open", "read", "write", "fsync", "rename", "create", "mkdir", "remove"
const char* opName(Op op);

class FileError : public std::runtime_error {
 public:
  FileError(Op op, const QString& path, int errorCode);
  Op op() const { return _op; }
  const QString& path() const { return _path; }
  int errorCode() const { return _errorCode; }

 private:
  Op _op;
  QString _path;
  int _errorCode;
};

// ---- Fault seam (tests only) ----
struct Fault {
  Op op;
  int errorCode;         // errno to fail with, e.g. ENOSPC
  QString pathContains;  // the fault applies to paths containing this text ("" = every path)
  int count = 1;         // how many matching calls fail; -1 = every call until cleared
  // Runs when a matching call is reached; with errorCode 0 the call then goes ahead, so a
  // test can act at a precise point (the first byte written to a file, say).
  std::function<void()> onHit = {};
};
void injectFault(const Fault& fault);
void clearFaults();
// Called by every primitive below before the real system call; raises the injected
// FileError when a fault matches. Public so that other modules doing their own I/O
// (sockets aside) can honour the same seam. Which calls go through which operation:
//   Open     File::open, the temporary file of writeAtomic, opening a folder to fsync it
//   Read     File::read (and so readAll / readIfExists)
//   Write    File::write, File::truncate
//   Fsync    File::fsync, fsyncDir
//   Rename   rename (matched against both names; the error names the target)
//   CreateExclusive  File::createExclusive, writeExclusive (publishing the file)
//   MakeDir  each folder makeDirs creates
//   Remove   remove
void checkFault(Op op, const QString& path);

// ---- Primitives ----
enum class Mode { Read, Write, ReadWrite, Append };

// An open file descriptor. Move-only; closes on destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Write/ReadWrite/Append create the file when missing with the given permissions
  // (0600 for secrets). Write truncates.
  static File open(const QString& path, Mode mode, int permissions = 0644);
  // Creates the file, failing with EEXIST when it exists (O_CREAT|O_EXCL).
  static File createExclusive(const QString& path, int permissions = 0644);

  // Takes ownership of an already open descriptor.
  static File adopt(int fd, const QString& path);

  bool isOpen() const { return _fd >= 0; }
  int descriptor() const { return _fd; }
  const QString& path() const { return _path; }
  // Reads up to max bytes; an empty result means end of file.
  QByteArray read(qint64 max);
  // Reads up to max bytes into the buffer; 0 means end of file.
  qint64 readInto(char* buffer, qint64 max);
  // Writes all bytes (retrying short writes).
  void write(const char* data, qint64 size);
  void write(const QByteArray& data) { write(data.constData(), data.size()); }
  void fsync();
  void seek(qint64 offset);
  qint64 size() const;
  void truncate(qint64 size);
  void close();

 private:
  int _fd = -1;
  QString _path;
};

// The whole file. Raises FileError (ENOENT for a missing file).
QByteArray readAll(const QString& path);
// Nothing when the file does not exist; raises for any other failure.
std::optional<QByteArray> readIfExists(const QString& path);
// The whole file into `into`, whose buffer is reused when it is large enough (a caller
// reading many files keeps one buffer instead of touching fresh memory for each), with
// room for `spare` more bytes after the text (unless it grew while it was read). False, with `into` emptied, when the
// file does not exist; raises for any other failure.
bool readIfExistsInto(const QString& path, QByteArray& into, qsizetype spare = 0);

// Writes the bytes to "<path>.tmp-<random>" in the same folder, fsyncs it, renames it
// over path and fsyncs the folder. The folder is created when missing (owner-only when
// permissions are). On any failure the temporary file is removed and the old file at
// path is left as it was; a failure of the final folder fsync is raised too (the new
// content is then in place but maybe not yet durable).
// permissions 0600 for secrets (the temporary file is created owner-only).
void writeAtomic(const QString& path, const QByteArray& data, int permissions = 0644);

// Creates path holding exactly these bytes, failing with EEXIST (Op::CreateExclusive)
// when it already exists. The content is written and fsynced under a temporary name and
// then published with link(), so another process never sees the file half written, and
// of two processes racing exactly one wins. Used for files that must be made once (the
// per-user key).
void writeExclusive(const QString& path, const QByteArray& data, int permissions = 0600);

// Appends and fsyncs (the journal of a conversation). The file is created when missing.
// When the write or the fsync fails the file is cut back to its old length, so no half
// record is left behind, and the error is raised.
void appendDurable(const QString& path, const QByteArray& data, int permissions = 0644);

// POSIX rename, replacing an existing target.
void rename(const QString& from, const QString& to);
// Like rename, but fails with EEXIST instead of replacing a file at `to`. Where the file
// system cannot refuse atomically, it checks first and renames.
void renameNoReplace(const QString& from, const QString& to);
// Removes a file; a missing file is not an error.
void remove(const QString& path);
bool exists(const QString& path);
// Creates the folder and every missing parent with the given permissions; an existing
// folder is left as it is.
void makeDirs(const QString& path, int permissions = 0755);
void fsyncDir(const QString& path);

}  // namespace files
