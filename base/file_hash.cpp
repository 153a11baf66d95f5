/*
 * Hashes file content block by block through one reused buffer, so memory use does not grow with
 * the file; sha256Hex opens, feeds and finishes within a single worker task.
 */
#include "file_hash.h"

#include <algorithm>
#include <memory>

#include "async.h"
#include "encoding.h"

namespace file_hash {

qint64 feed(files::File& file, crypto::Sha256& hash, qint64 limit) {
  QByteArray block(blockSize, Qt::Uninitialized);
  qint64 fed = 0;
  while (limit < 0 || fed < limit) {
    // A limit of 100000 asks for 65536 bytes, then 34464 if that read was full.
    const qint64 want = limit < 0 ? blockSize : std::min(blockSize, limit - fed);
    const qint64 read = file.readInto(block.data(), want);
    if (read == 0) break;
    hash.update(block.constData(), read);
    fed += read;
  }
  return fed;
}

QCoro::Task<QString> sha256Hex(QString path) {
  QCoro::Task<QString> hashing = async::onWorker([path]() {
    files::File source = files::File::open(path, files::Mode::Read);
    crypto::Sha256 hash;
    feed(source, hash);
    source.close();
    return encoding::hexEncode(hash.finish());
  });
  co_return co_await std::move(hashing);
}

}  // namespace file_hash
