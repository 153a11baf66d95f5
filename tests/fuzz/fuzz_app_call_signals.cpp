// A peer's call signalling before GStreamer sees it: any bytes as a call message (the check
// every received one passes) and as the session description and candidate lines in it,
// through what the engine reads of them (the loopback filter, the parse, the media ids, the
// payload types, a candidate's address). Input that is no JSON object is taken as the
// description text itself.
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gst_sdp.h"
#include "json.h"
#include "records/calls.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void readDescription(const QString& text) {
  for (const bool loopbackOnly : {false, true}) {
    const QByteArray bytes = loopbackOnly ? gst_sdp::loopbackCandidatesOnly(text) : text.toUtf8();
    if (loopbackOnly) {
      // Lines as GStreamer's parser cuts them: at a carriage return or a line feed.
      static const QRegularExpression lineEnd(QStringLiteral("[\r\n]"));
      for (const QString& line : QString::fromUtf8(bytes).split(lineEnd)) {
        if (!line.startsWith(QLatin1String("a=candidate:"))) continue;
        require(gst_sdp::isLoopback(gst_sdp::candidateAddress(line.mid(2))));
      }
    }
    GstSDPMessage* sdp = gst_sdp::parse(bytes);
    if (!sdp) continue;
    const QStringList mids = gst_sdp::midsOf(sdp);
    require(mids.size() == qsizetype(gst_sdp_message_medias_len(sdp)));
    for (const char* media : {"audio", "video"}) {
      for (const char* encoding : {"OPUS", "VP8"}) {
        const int pt = gst_sdp::payloadTypeOf(sdp, media, encoding);
        require(pt >= -1 && pt <= 127);
      }
    }
    gst_sdp_message_free(sdp);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const std::optional<Json> message = json::tryParse(bytes);
  if (!message || !message->is_object()) {
    const QString text = QString::fromUtf8(bytes);
    readDescription(text);
    (void)gst_sdp::candidateAddress(text);
    return 0;
  }
  if (!CallMessages::isWellFormed(*message)) return 0;
  if (const std::optional<QString> sdp = json::getString(*message, "sdp")) {
    require(sdp->size() <= CallMessages::maxSdpLength);
    readDescription(*sdp);
  }
  if (const std::optional<QString> cand = json::getString(*message, "cand")) {
    require(cand->size() <= CallMessages::maxCandidateLength);
    (void)gst_sdp::candidateAddress(*cand);
  }
  return 0;
}
