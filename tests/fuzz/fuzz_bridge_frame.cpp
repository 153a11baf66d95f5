// Any bytes as relay-link payloads: BridgeFrame::parse either refuses them with a format
// error or gives a frame that the writers reproduce, and the relay client's handling of
// a whole run of such frames never crashes and keeps its bounds.
//
// Input: a run of payloads, each preceded by a 2-byte big-endian length (a short tail is
// one last payload). Each payload is parsed and handed to one client, in order.
#include <QCoreApplication>
#include <QtEndian>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "async.h"
#include "relay/bridge_client.h"
#include "relay/bridge_protocol.h"
#include "timing.h"
#include "wire/identity.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::abort();
}

Identity& localIdentity() {
  static std::optional<Identity> identity;
  if (!identity) {
    // Everything in here completes without waiting.
    [](std::optional<Identity>* out) -> QCoro::Task<void> {
      *out = co_await Identity::fromSeeds(QByteArray(32, '\x11'), QByteArray(32, '\x22'), QStringLiteral("Fuzz"));
    }(&identity);
    if (!identity) die("identity not built");
  }
  return *identity;
}

void checkParse(const QByteArray& payload) {
  BridgeFrame frame;
  try {
    frame = BridgeFrame::parse(payload);
  } catch (const json::ParseError&) {
    return;
  } catch (...) {
    die("parse raised something other than a format error");
  }
  if (frame.isControl()) {
    if (frame.sid != -1 || frame.data || !frame.control->is_object()) die("bad control frame");
    const QByteArray again = bridge_protocol::bridgeControl(*frame.control);
    if (BridgeFrame::parse(again.mid(4)).control != frame.control) die("control does not read back");
    return;
  }
  if (!frame.data || frame.sid < 0 || frame.sid > 0xFFFFFFFFLL) die("bad data frame");
  if (frame.data->size() != payload.size() - 5) die("data size");
  if (bridge_protocol::bridgeData(static_cast<quint32>(frame.sid), *frame.data).mid(4) != payload) {
    die("data does not write back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static int argc = 1;
  static char name[] = "fuzz_bridge_frame";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
  async::setWarningSink([](const QString&) {});
  localIdentity();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  timing::FakeClock clock;
  BridgeClient client(
      QStringLiteral("127.0.0.1"), localIdentity(), [] { return QStringLiteral("Fuzz"); }, 45900,
      QStringLiteral("token"), &clock);
  const char* bytes = reinterpret_cast<const char*>(data);
  std::size_t at = 0;
  while (at < size) {
    std::size_t length = size - at;
    if (length >= 2) {
      length = std::min<std::size_t>(qFromBigEndian<quint16>(bytes + at), size - at - 2);
      at += 2;
    }
    const QByteArray payload(bytes + at, static_cast<qsizetype>(length));
    at += length;
    checkParse(payload);
    client.receiveFrameForTesting(protocol::ByteView(payload));
    if (client.roster().size() > BridgeClient::maxRoster) die("roster over its bound");
    if (client.relayedConnectionCount() > 0 && client.state() != BridgeState::online &&
        client.state() != BridgeState::off) {
      die("relayed connections without a link");
    }
    for (const Json& server : client.iceServers()) {
      if (!server.is_object() || !server.contains("urls") || !server["urls"].is_string()) die("bad ICE server kept");
    }
  }
  clock.advance(200'000);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  return 0;
}
