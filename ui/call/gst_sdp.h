#pragma once
// What the GStreamer engine reads of a peer's session description and candidates before
// webrtcbin sees them: the parse of the description, its media ids and payload types, and
// the address of a candidate line (for the loopback-only mode). Pure functions, any text.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <gst/sdp/sdp.h>

namespace gst_sdp {

// The description parsed, or null when GStreamer cannot read it or it has no media. The
// caller frees it with gst_sdp_message_free.
GstSDPMessage* parse(const QByteArray& bytes);
// The "mid" of every media line, in order ("" for a line without one).
QStringList midsOf(const GstSDPMessage* sdp);
// The payload type (0..127) of the first format of that encoding among the media of that
// kind, or -1.
int payloadTypeOf(const GstSDPMessage* sdp, const char* media, const char* encoding);
// The address of a candidate line ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ ...", with or without "a="); "" when it has none.
QString candidateAddress(const QString& candidate);
bool isLoopback(const QString& address);
// The description without the candidate lines of other hosts.
QByteArray loopbackCandidatesOnly(const QString& sdp);

}  // namespace gst_sdp
