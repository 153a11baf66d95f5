// Fuzzes the frame decoder and the JSON codec with arbitrary bytes cut into arbitrary
// chunks: every input must end in frames, a WireError or the end of the stream.
#include "async.h"
#include "wire/protocol.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

async::Stream<QByteArray> replay(std::shared_ptr<QList<QByteArray>> chunks) {
  auto next = std::make_shared<qsizetype>(0);
  return async::Stream<QByteArray>([chunks, next]() -> QCoro::Task<std::optional<QByteArray>> {
    if (*next >= chunks->size()) co_return std::nullopt;
    co_return chunks->at((*next)++);
  });
}

void checkValue(const Json& value) {
  (void)protocol::isUuid(value);
  (void)protocol::isPeerId(value);
  const QString name = protocol::cleanDisplayName(value);
  if (name.size() > 60) std::abort();
}

QCoro::Task<void> consume(async::Stream<protocol::ByteView> frames, qsizetype inputSize) {
  qsizetype used = 0;
  try {
    while (auto frame = co_await frames.next()) {
      used += protocol::frameHeaderSize + frame->size();
      if (used > inputSize || frame->size() > protocol::maxFramePayload) std::abort();
      try {
        const Json object = protocol::decodeJson(*frame);
        if (!object.is_object()) std::abort();
        for (const auto& [key, value] : object.items()) checkValue(value);
        (void)protocol::encodeJson(object);
      } catch (const protocol::WireError&) {
      }
    }
  } catch (const protocol::WireError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size (1..256 bytes).
  const qsizetype chunk = static_cast<qsizetype>(data[0]) + 1;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  auto chunks = std::make_shared<QList<QByteArray>>();
  for (qsizetype at = 0; at < bytes.size(); at += chunk) chunks->append(bytes.mid(at, chunk));
  // The input never waits, so the whole run completes synchronously.
  auto task = consume(FrameDecoder::bind(replay(chunks)), bytes.size());
  if (!task.isReady()) std::abort();
  return 0;
}
