#pragma once
// A channel from a node to a scripted peer over a transport the test controls. The test
// dials the peer's listener on 127.0.0.1 itself, runs the node's side of the hello over a
// ControlledTransport and hands the channel to the node as if the node had dialled it. The
// transport can pose as a relayed connection, die without anyone noticing (sends vanish and
// their flushes fail, as on a link whose far end is gone), or hold the node's sends back
// (a slow link) until the test lets them go.
#include <QHostAddress>
#include <QTcpSocket>
#include <memory>
#include <optional>

#include "async.h"
#include "node/chat_node.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "scripted_peer.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"

namespace directtest {

class ControlledTransport : public Transport {
 public:
  ControlledTransport(std::shared_ptr<Transport> inner, bool viaRelay)
      : _inner(std::move(inner)), _viaRelay(viaRelay), _state(std::make_shared<State>()) {}

  async::Stream<QByteArray> input() override { return _inner->input(); }
  void add(QByteArray bytes) override {
    if (!_state->dead) _inner->add(std::move(bytes));
  }
  QCoro::Task<void> flush() override { return _flush(_state, _inner); }
  void destroy() override { _inner->destroy(); }
  QString where() const override { return _inner->where(); }
  bool viaRelay() const override { return _viaRelay; }

  // From now on every send is lost and fails, while the channel still looks open.
  void die() { _state->dead = true; }
  // Lets n more sends through; every later one waits (its bytes already on the wire)
  // until release().
  void holdAfter(int n) { _state->passes = n; }
  void release() {
    _state->passes = -1;
    if (_state->gate) {
      async::Completion<void> gate = *_state->gate;
      _state->gate.reset();
      gate.complete();
    }
  }
  // Sends waiting for release().
  int held() const { return _state->waiting; }

 private:
  struct State {
    bool dead = false;
    int passes = -1;  // -1: no limit
    std::optional<async::Completion<void>> gate;
    int waiting = 0;
  };

  static QCoro::Task<void> _flush(std::shared_ptr<State> state, std::shared_ptr<Transport> inner) {
    if (state->dead) throw TransportError("link gone");
    if (state->passes == 0) {
      if (!state->gate) state->gate.emplace();
      const async::Completion<void> gate = *state->gate;
      ++state->waiting;
      co_await gate.wait();
      --state->waiting;
      if (state->dead) throw TransportError("link gone");
    } else if (state->passes > 0) {
      --state->passes;
    }
    co_await inner->flush();
  }

  std::shared_ptr<Transport> _inner;
  bool _viaRelay;
  std::shared_ptr<State> _state;
};

struct ControlledLink {
  std::shared_ptr<ControlledTransport> transport;
  ChannelPtr channel;
};

// Dials 127.0.0.1:port from the test, runs the node's side of the hello (expecting peerId)
// over a controlled transport and hands the channel to the node as its own dial; the node's
// entry for the peer learns the address, so the node can dial it again by itself. A null
// channel when the hello failed or the node kept another channel.
inline ControlledLink linkNodeTo(ChatNode& node, quint16 port, const QString& peerId, bool viaRelay,
                                 timing::Clock* clock) {
  using nodetest::NodeHarness;
  ControlledLink link;
  auto* socket = new QTcpSocket();
  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  if (!NodeHarness::waitUntil([socket] { return socket->state() == QAbstractSocket::ConnectedState; })) {
    delete socket;
    return link;
  }
  link.transport = std::make_shared<ControlledTransport>(std::make_shared<SocketTransport>(socket), viaRelay);
  try {
    link.channel =
        NodeHarness::run(SecureChannel::handshake(link.transport, node.identity(), std::nullopt, true, peerId, clock));
  } catch (...) {
    return {};
  }
  if (inside(node)._register(link.channel) != link.channel) return {};
  PeerPtr entry = node.peer(peerId);
  entry->address = QHostAddress(QHostAddress::LocalHost);
  entry->port = port;
  return link;
}

// The same to a scripted peer (which listens on 127.0.0.1); waits until the peer has the
// link and the node's steps after a new connection are done.
inline ControlledLink linkNodeToPeer(ChatNode& node, nodetest::ScriptedPeer& peer, bool viaRelay,
                                     timing::Clock* clock) {
  using nodetest::NodeHarness;
  const quint16 port = peer.listen();
  const qsizetype linksBefore = peer.links().size();
  ControlledLink link = linkNodeTo(node, port, peer.id(), viaRelay, clock);
  if (!link.channel) return link;
  NodeHarness::waitUntil([&] { return peer.links().size() > linksBefore; });
  NodeHarness::settle();
  return link;
}

}  // namespace directtest
