// Reading a peer's session description and candidates for the GStreamer engine.
#include "gst_sdp.h"

#include <QRegularExpression>

namespace gst_sdp {

// A message without any media counts as unreadable too. Both failure paths give null and free what
// was allocated, so the caller owns something only when the result is non-null.
GstSDPMessage* parse(const QByteArray& bytes) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new(&sdp) != GST_SDP_OK || !sdp) return nullptr;
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(bytes.constData()), guint(bytes.size()), sdp) !=
          GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return nullptr;
  }
  return sdp;
}

QStringList midsOf(const GstSDPMessage* sdp) {
  QStringList mids;
  // A media line without a "mid" still takes its place, so an index into the result is also the
  // index of the media line.
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    mids.append(mid ? QString::fromUtf8(mid) : QString());
  }
  return mids;
}

int payloadTypeOf(const GstSDPMessage* sdp, const char* media, const char* encoding) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(m), media) != 0) continue;
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      if (g_strcmp0(attr->key, "rtpmap") != 0 || attr->value == nullptr) continue;
      const QString value = QString::fromUtf8(attr->value);
      const QString pt = value.section(u' ', 0, 0);
      // For "96 VP8/90000" the part before the space gives 96 and the part between space and slash
      // gives VP8. An entry that does not fit is skipped and the search goes on.
      const QString name = value.section(u' ', 1, 1).section(u'/', 0, 0);
      bool ok = false;
      const int n = pt.toInt(&ok);
      if (ok && n >= 0 && n <= 127 && name.compare(QLatin1String(encoding), Qt::CaseInsensitive) == 0) return n;
    }
  }
  return -1;
}

QString candidateAddress(const QString& candidate) {
  QString text = candidate.trimmed();
  if (text.startsWith(QLatin1String("a="))) text = text.mid(2);
  // Fields count from 0, so "candidate:1 1 UDP 99 host.local 5000 typ host" gives "host.local".
  // Skipping empty sections keeps doubled spaces from shifting the count.
  return text.section(u' ', 4, 4, QString::SectionSkipEmpty);
}

bool isLoopback(const QString& address) { return address == QLatin1String("127.0.0.1"); }

QByteArray loopbackCandidatesOnly(const QString& sdp) {
  QStringList kept;
  // The parser ends a line at a carriage return or a line feed alone as well, so those cut
  // the lines here too (no candidate line hides behind one).
  static const QRegularExpression lineEnd(QStringLiteral("[\r\n]+"));
  for (const QString& line : sdp.split(lineEnd, Qt::SkipEmptyParts)) {
    // A candidate line without an address is dropped as well, since "" is not the loopback
    // address.
    if (line.startsWith(QLatin1String("a=candidate:")) && !isLoopback(candidateAddress(line.mid(2)))) continue;
    kept.append(line);
  }
  QByteArray out;
  // Each kept line ends in CR LF again, whichever line end it came with.
  for (const QString& line : kept) out += line.toUtf8() + "\r\n";
  return out;
}

}  // namespace gst_sdp
