#pragma once
// Group records as a hostile or scripted member writes them: bodies signed directly with an
// identity (so a test can sign as someone else, or write what no node would), and the wire
// message that carries an envelope.
#include <QDateTime>
#include <QString>
#include <functional>

#include "encoding.h"
#include "json.h"
#include "node_harness.h"
#include "records/groups.h"
#include "wire/identity.h"

namespace grouptest {

// An envelope signed by the identity over the group-message label and the body.
inline Envelope signMessageBody(const Identity& signer, const QString& body) {
  const QByteArray sig = nodetest::NodeHarness::run(signer.sign(groups::groupMessageSignedBytes(body)));
  return Envelope{body, encoding::base64Encode(sig), encoding::base64Encode(signer.publicKey())};
}

// An envelope signed by the identity over the group label and the body.
inline Envelope signGroupBody(const Identity& signer, const QString& body) {
  const QByteArray sig = nodetest::NodeHarness::run(signer.sign(groups::groupSignedBytes(body)));
  return Envelope{body, encoding::base64Encode(sig), encoding::base64Encode(signer.publicKey())};
}

// {"t": kind, "env": the envelope}.
inline Json wire(const char* kind, const Envelope& envelope) {
  Json m = Json::object();
  m["t"] = kind;
  m["env"] = envelope.toJson();
  return m;
}

// A compact body of a group message with the given author (keys in the signed order).
inline QString messageBody(const QString& gid, const QString& id, const QString& author, const QString& text,
                           const std::function<void(Json&)>& extra = {}) {
  Json body = Json::object();
  body["gid"] = json::toStd(gid);
  body["id"] = json::toStd(id);
  body["author"] = json::toStd(author);
  body["ts"] = QDateTime::currentMSecsSinceEpoch();
  body["text"] = json::toStd(text);
  if (extra) extra(body);
  return QString::fromUtf8(json::dump(body));
}

}  // namespace grouptest
