// The node's 2-second tick: keep-alive of channels, LAN presence expiry, the periodic
// outbox and relay pass, spread-out group synchronisation, the blocked-LAN notice and
// automatic dialling.
#include <QDateTime>
#include <cmath>

#include "node/chat_node.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node/chat_node_relay.h"
#include "store/app_log.h"
#include "wire/messages.h"

namespace {

// The table's entries in table order, so a pass may change the table while it runs.
QList<PeerPtr> snapshot(const OrderedMap<QString, PeerPtr>& table) {
  QList<PeerPtr> out;
  out.reserve(table.size());
  for (const auto& entry : table) out.append(entry.second);
  return out;
}

}  // namespace

// Slow work is handed to _background, so a tick does not wait for the network. Silent channels are
// closed first, so that the outbox pass and the dialling below see the current connections.
void ChatNode::_onTick() {
  if (_stopped) return;
  _files->failStalledTransfers();
  _checkConnections();
  // _checkConnections leaves early when the node stops, so the flag is read again before more work
  // is started.
  if (_stopped) return;

  // The outbox and relay pass.
  ++_tickCount;
  // The counter is raised first, so the first pass comes after a full interval: were
  // relayPassTicks 5, it would run on ticks 5, 10 and 15.
  if (_tickCount % relayPassTicks == 0) {
    _relay->pruneRelayQueues();
    const QList<PeerPtr> peers = snapshot(_peerTable);
    for (const PeerPtr& entry : peers) {
      const QString id = entry->id();
      // A connected peer gets a direct flush, which finds out for itself whether anything is due.
      // For the others the outbox is checked first, so the relay is not troubled for nothing.
      if (entry->connected()) {
        const ChannelPtr channel = entry->channel;
        _background(QStringLiteral("gửi tin còn chờ"),
                    [this, id, channel]() -> QCoro::Task<void> { co_await _flushOutbox(id, channel); });
      } else if (chat_node::hasOutbox(_store->items(id), _clock.nowMs())) {
        _background(QStringLiteral("gửi tin giữ hộ"),
                    [this, id]() -> QCoro::Task<void> { co_await _relay->relayPendingTo(id); });
      }
    }
  }

  _syncGroupsDue();
  _groups->resumeWaitingResends();
  _noteLanBlocked();

  // Presence expiry and dialling of peers with something to deliver.
  const qint64 now = _clock.monotonicMs();
  const QList<PeerPtr> peers = snapshot(_peerTable);
  for (const PeerPtr& entry : peers) {
    if (_stopped) return;
    if (entry->lastHeard && now - *entry->lastHeard >= PeerState::presenceMs) {
      // Address and port go together with the presence they came from, so a later dial does not
      // use an outdated place.
      entry->lastHeard.reset();
      entry->address.reset();
      entry->port.reset();
      const ChannelPtr channel = entry->channel;
      // A relayed link does not depend on the local network, so losing LAN presence says nothing
      // about it. A direct one is closed just when it has been silent too long as well.
      if (channel && !channel->closed() && channel->transport() && !channel->transport()->viaRelay() &&
          now - channel->lastReceived() > _timings.closeAfterMs)
        channel->close();
      _notify();
    }
    if (canContact(entry->id()) && !entry->connected() &&
        chat_node::hasOutbox(_store->items(entry->id()), _clock.nowMs()))
      _maybeAutoConnect(entry);
  }
}

void ChatNode::_checkConnections() {
  const qint64 now = _clock.monotonicMs();
  const QList<PeerPtr> peers = snapshot(_peerTable);
  for (const PeerPtr& entry : peers) {
    if (_stopped) return;
    const ChannelPtr channel = entry->channel;
    if (channel && !channel->closed()) {
      const qint64 silence = now - channel->lastReceived();
      // The longer limit is tested first, since such a silence passes both. With pingAfterMs at
      // 10000 and closeAfterMs at 30000, 12 s of silence sends a ping and 31 s closes the channel.
      if (silence > _timings.closeAfterMs) {
        AppLog::info(QStringLiteral("Đóng kết nối im lặng với ") + entry->contact().name);
        channel->close();
      } else if (silence > _timings.pingAfterMs) {
        const PeerPtr peer = entry;
        // The send is not awaited by the tick; its failure closes the channel.
        const Json ping = messages::ping();
        // Captures the peer and the channel but not the node, so the coroutine touches no node
        // member after its wait.
        _background(QStringLiteral("gửi ping"), [peer, channel, ping]() -> QCoro::Task<void> {
          QString failure;
          try {
            co_await channel->sendJson(ping);
            co_return;
          } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
          } catch (...) {
            failure = QString::fromUtf8("lỗi không rõ");
          }
          AppLog::info(QString::fromUtf8("Ping thất bại (") + peer->contact().name + QString::fromUtf8("): ") +
                       failure + QString::fromUtf8(". Đóng kết nối."));
          channel->close();
        });
      }
    } else if (entry->onBridge && _bridge && _bridge->state() == BridgeState::online) {
      _maybeAutoConnect(entry);
    }
  }
}

void ChatNode::_maybeAutoConnect(const PeerPtr& peer) {
  if (!peer || _stopped) return;
  if (peer->connected() || peer->dialing) return;
  // Keeps dials to one peer at least dialSpacingMs apart, since the tick asks again every time.
  if (peer->lastDial && _clock.monotonicMs() - *peer->lastDial < dialSpacingMs) return;
  if (!_shouldDial(*peer)) return;
  const QString id = peer->id();
  // _ensureConnected never throws; the guard only keeps the rule of the house.
  _background(QStringLiteral("kết nối tự động"), [this, id]() -> QCoro::Task<void> { co_await _ensureConnected(id); });
}

bool ChatNode::_shouldDial(const PeerState& peer) const {
  // Both nodes compare the same two ids, so just one of them dials by default and they do not open
  // two links at once: of "a1" and "b2", "a1" dials. The other side dials just when it has
  // something to deliver or a live call.
  if (_identity.id() < peer.id()) return true;
  if (chat_node::hasOutbox(_store->items(peer.id()), _clock.nowMs())) return true;
  return currentCall() && currentCall()->peer == peer.id() && currentCall()->isLive();
}

void ChatNode::_syncGroupsDue() {
  if (_store->groups().isEmpty()) return;
  const qint64 now = _clock.monotonicMs();
  // Counted before the loop because each delay grows with the number of open links.
  int open = 0;
  for (const auto& entry : _peerTable)
    if (entry.second->connected()) ++open;
  const QList<PeerPtr> peers = snapshot(_peerTable);
  for (const PeerPtr& entry : peers) {
    if (!entry->connected()) continue;
    if (entry->nextGroupSync && *entry->nextGroupSync > now) continue;
    const bool wasSet = entry->nextGroupSync.has_value();
    // Set before the sync starts, so the next tick does not start another. A peer without a time
    // yet is just scheduled here and first synchronised when that time comes.
    entry->nextGroupSync = now + _groupSyncDelay(open);
    if (!wasSet) continue;
    const ChannelPtr channel = entry->channel;
    const PeerPtr peer = entry;
    _background(QStringLiteral("đồng bộ nhóm"), [this, peer, channel]() -> QCoro::Task<void> {
      co_await _groups->syncGroupsWith(peer, channel, false);
    });
  }
}

// Expects `r` between 0 and 1. With 10 links per step and a base of 60000 ms, 5 open channels make
// 1.5 steps, or 90000 ms.
qint64 chat_node::groupSyncDelayFor(int openChannels, double r) {
  const double steps = double(openChannels) / ChatNode::groupSyncLinksPerStep + 1.0;
  const qint64 base =
      std::min<qint64>(qint64(std::llround(steps * double(ChatNode::groupSyncBaseMs))), ChatNode::groupSyncCapMs);
  // Maps `r` to a shift either way: at a jitter of 0.2, 90000 ms becomes 72000 for r = 0 and
  // 108000 for r = 1. The cap was applied before, so the result may exceed it by the jitter.
  const qint64 jitter = qint64(std::llround(double(base) * ChatNode::groupSyncJitter * (2.0 * r - 1.0)));
  return base + jitter;
}

qint64 ChatNode::_groupSyncDelay(int openChannels) {
  // A `_randomDraw` that is set replaces the generator, which makes the delay predictable.
  const double r = _randomDraw ? _randomDraw() : _random.generateDouble();
  return chat_node::groupSyncDelayFor(openChannels, r);
}

bool ChatNode::lanLooksBlocked() const {
  // The online bridge shows that the network itself works, so silence on the LAN alone is what
  // looks like blocking.
  return _discovery && !_heardLan && _bridge && _bridge->state() == BridgeState::online;
}

void ChatNode::_noteLanBlocked() {
  const bool blocked = lanLooksBlocked();
  // Logs on a change and not on every tick. An unset value counts as not blocked, so a normal
  // start logs nothing.
  if (_lanBlockedNoted.value_or(false) == blocked) return;
  _lanBlockedNoted = blocked;
  if (blocked) {
    AppLog::warn(
        QStringLiteral("Chưa nghe thấy máy nào trong mạng nội bộ, trong khi máy trung chuyển vẫn "
                       "thông. Có thể tường lửa đang chặn, hoặc đây là máy duy nhất trên mạng."));
  } else if (_heardLan) {
    AppLog::info(QStringLiteral("Đã nghe thấy máy khác trong mạng nội bộ."));
  }
}
