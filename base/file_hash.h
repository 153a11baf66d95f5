#pragma once
// The SHA-256 of file content, computed off the event loop. One helper for every place that
// hashes a file: a file offered to a group, the part of a file before a resume offset, a
// partial file whose hash is rebuilt.
#include <QString>
#include <qcorotask.h>

#include "crypto.h"
#include "files.h"

namespace file_hash {

// Bytes read per block.
constexpr qint64 blockSize = 64 * 1024;

// Feeds the file from where it stands into hash, `limit` bytes at most (all of it when
// negative), and returns the bytes fed (fewer at the end of the file). Pure and blocking:
// call it on a worker thread. Raises files::FileError.
qint64 feed(files::File& file, crypto::Sha256& hash, qint64 limit = -1);

// The SHA-256 of the whole file as lower-case hexadecimal, read and hashed on a worker
// thread. Raises files::FileError on the event loop.
QCoro::Task<QString> sha256Hex(QString path);

}  // namespace file_hash
