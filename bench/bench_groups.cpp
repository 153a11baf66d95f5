// Group chats between chat nodes in this process on 127.0.0.1, beside the direct text
// round trip of the same run.
//
//   bench_groups [runs]     each figure is the median of that many runs (3 by default)
//
// - direct text round trip: one text sent and awaited until acknowledged, 200 times;
// - catch-up, full path: a member was away (its link closed, so the fan-out skipped it)
//   while 500 messages were posted; time from its reconnect to all 500 stored;
// - catch-up, digest path: the member's link is up but it lacks 500 messages; time from
//   one digest pass to all 500 stored;
// - fan-out: one text to a group of 20 other members, all linked; time until every member
//   stored it;
// - round trip under a flood: an honest peer's direct text round trip (p50, p99) while a peer
//   after a valid hello floods the node (a member asking 300 times for the whole window of 500
//   messages of 8 KB; a member asking 599 times for the document of a group of 512; a stranger
//   inviting the node into 500 groups of 512), against the same round trip with the node idle
//   just before, with what the node sent the flooding peer meanwhile.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <vector>

#include "async.h"
#include "bench_support.h"
#include "ignore.h"
#include "json.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "node/node_inside.h"
#include "store/store.h"
#include "wire/identity.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"

namespace {

using namespace bench;

struct Node {
  QTemporaryDir dir;
  std::optional<Identity> identity;
  std::unique_ptr<ChatNode> node;

  explicit Node(const QString& name) {
    identity = run(Identity::generate(name));
    ChatNodeOptions options =
        loopbackOptions(*identity, dir.filePath(QStringLiteral("data")), dir.filePath(QStringLiteral("nhan")));
    node = std::make_unique<ChatNode>(std::move(options));
    QCoro::waitFor(node->start());
  }
  ~Node() {
    if (node) QCoro::waitFor(node->stop());
  }
  QString id() const { return identity->id(); }

  // This node learns where the other listens (no LAN presence: only a link makes it
  // reachable).
  void know(Node& other) {
    PeerPtr entry = inside(node)._peer(other.id(), other.identity->name(), true);
    entry->address = QHostAddress(QHostAddress::LocalHost);
    entry->port = other.node->port();
  }
  ChannelPtr link(Node& other) { return run(inside(node)._ensureConnected(other.id())); }
  int groupMessages(const QString& gid) const {
    const ChatStore::ChatList* list = node->store().items(models::groupConversationId(gid));
    int count = 0;
    if (list)
      for (const ChatItem& item : *list)
        if (!item.system()) ++count;
    return count;
  }
};

MessageStatus statusOf(ChatNode& node, const QString& conversation, const QString& itemId) {
  const ChatItem* item = node.store().findItem(conversation, itemId);
  return item ? item->status() : MessageStatus::pending;
}

constexpr int catchUpMessages = 500;

// Microseconds per direct text, sent and acknowledged one at a time (the dial excluded).
double directRoundTrip() {
  Node a(QStringLiteral("An"));
  Node b(QStringLiteral("Bình"));
  a.know(b);
  b.know(a);
  if (!a.link(b)) fail("no link");
  std::vector<double> micros;
  for (int i = 0; i < 200; ++i) {
    QElapsedTimer timer;
    timer.start();
    const ChatItem sent = run(a.node->sendText(b.id(), QStringLiteral("tin %1").arg(i)));
    if (!waitUntil([&] { return statusOf(*a.node, b.id(), sent.id()) == MessageStatus::delivered; }, 10'000, 0))
      fail("text not acknowledged");
    micros.push_back(double(timer.nsecsElapsed()) / 1e3);
  }
  return median(micros);
}

// A group of the two, linked, the member holding the document.
QString pairGroup(Node& owner, Node& member) {
  owner.know(member);
  member.know(owner);
  const QString gid = run(owner.node->groups().createGroup(QStringLiteral("Nhóm"), {member.id()})).id();
  if (!waitUntil([&] { return member.node->groups().group(gid).has_value(); }, 10'000, 0)) fail("no group");
  return gid;
}

// Milliseconds from the member's reconnect to all messages stored.
double catchUpFull() {
  Node owner(QStringLiteral("An"));
  Node member(QStringLiteral("Bình"));
  const QString gid = pairGroup(owner, member);
  if (!waitUntil([&] { return owner.node->peer(member.id())->connected(); }, 10'000, 0)) fail("no link");
  owner.node->peer(member.id())->channel->close();
  if (!waitUntil([&] { return !member.node->peer(owner.id())->connected(); }, 10'000, 0)) fail("link stays");
  for (int i = 0; i < catchUpMessages; ++i)
    if (!run(owner.node->groups().sendGroupText(gid, QStringLiteral("tin %1").arg(i)))) fail("not sent");
  waitUntil([] { return false; }, 50, 0);
  if (member.groupMessages(gid) != 0) fail("the member was reached");
  QElapsedTimer timer;
  timer.start();
  if (!member.link(owner)) fail("no reconnect");
  if (!waitUntil([&] { return member.groupMessages(gid) == catchUpMessages; }, 120'000, 0)) fail("catch-up incomplete");
  return double(timer.nsecsElapsed()) / 1e6;
}

// Messages of the group signed by the owner and stored by it alone (no fan-out): the
// window a catch-up hands out.
void holdSigned(Node& owner, const QString& gid, const std::function<QString(int)>& textOf) {
  const QString conversation = models::groupConversationId(gid);
  for (int i = 0; i < catchUpMessages; ++i) {
    const GroupMessage message =
        run(GroupMessage::create(*owner.identity, gid, QUuid::createUuid().toString(QUuid::WithoutBraces), textOf(i)));
    inside(owner.node)
        ._addItem(ChatItem(
            message.id(), true, conversation, message.ts(),
            {.text = message.text(), .status = MessageStatus::sent, .author = owner.id(), .envelope = message.env()}));
  }
}

// Milliseconds from one digest pass of the member to all messages stored.
double catchUpDigest() {
  Node owner(QStringLiteral("An"));
  Node member(QStringLiteral("Bình"));
  const QString gid = pairGroup(owner, member);
  // Held by the owner only: signed and stored without the fan-out.
  holdSigned(owner, gid, [](int i) { return QStringLiteral("tin %1").arg(i); });
  const PeerPtr entry = member.node->peer(owner.id());
  if (!entry || !entry->connected()) fail("no link");
  QElapsedTimer timer;
  timer.start();
  run(member.node->groups().syncGroupsWith(entry, entry->channel, false));
  if (!waitUntil([&] { return member.groupMessages(gid) == catchUpMessages; }, 120'000, 0)) fail("catch-up incomplete");
  return double(timer.nsecsElapsed()) / 1e6;
}

// Microseconds from sending one text to every one of 20 linked members storing it.
double fanOut(int messages) {
  constexpr int members = 20;
  Node owner(QStringLiteral("An"));
  std::vector<std::unique_ptr<Node>> others;
  QStringList ids;
  for (int i = 0; i < members; ++i) {
    others.push_back(std::make_unique<Node>(QStringLiteral("Người %1").arg(i)));
    owner.know(*others.back());
    others.back()->know(owner);
    ids.append(others.back()->id());
  }
  const QString gid = run(owner.node->groups().createGroup(QStringLiteral("Hai mươi"), ids)).id();
  auto everyone = [&](const std::function<bool(Node&)>& test) {
    return waitUntil(
        [&] {
          for (auto& other : others)
            if (!test(*other)) return false;
          return true;
        },
        60'000, 0);
  };
  if (!everyone([&](Node& n) { return n.node->groups().group(gid).has_value(); })) fail("no group");
  std::vector<double> micros;
  for (int i = 0; i < messages; ++i) {
    QElapsedTimer timer;
    timer.start();
    if (!run(owner.node->groups().sendGroupText(gid, QStringLiteral("tin %1").arg(i)))) fail("not sent");
    if (!everyone([&](Node& n) { return n.groupMessages(gid) == i + 1; })) fail("fan-out incomplete");
    micros.push_back(double(timer.nsecsElapsed()) / 1e3);
  }
  return median(micros);
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Microseconds per direct text from the honest node to the owner, sent and acknowledged one
// at a time.
Percentiles textRoundTrips(Node& from, Node& to, int count) {
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    QElapsedTimer timer;
    timer.start();
    const ChatItem sent = run(from.node->sendText(to.id(), QStringLiteral("tin %1").arg(i)));
    if (!waitUntil([&] { return statusOf(*from.node, to.id(), sent.id()) == MessageStatus::delivered; }, 60'000, 0))
      fail("text not acknowledged");
    micros.push_back(double(timer.nsecsElapsed()) / 1e3);
  }
  return {percentile(micros, 0.5), percentile(micros, 0.99)};
}

// A peer that speaks the protocol after a valid hello and nothing more: what it sends is up
// to the benchmark, and what it receives is only counted.
struct RawPeer {
  std::optional<Identity> identity;
  ChannelPtr channel;
  std::shared_ptr<qint64> received = std::make_shared<qint64>(0);

  explicit RawPeer(const QString& name) { identity = run(Identity::generate(name)); }
  QString id() const { return identity->id(); }
  void dial(Node& to) {
    auto* socket = new QTcpSocket();
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(to.node->port()));
    if (!waitUntil([socket] { return socket->state() == QAbstractSocket::ConnectedState; }, 10'000, 0))
      fail("no connection");
    channel = run(
        SecureChannel::handshake(std::make_shared<SocketTransport>(socket), *identity, std::nullopt, true, to.id()));
    async::guard(QStringLiteral("đọc kênh đo"), [c = channel, received = received]() -> QCoro::Task<void> {
      async::Stream<ChannelMessage> messages = c->messages();
      while (std::optional<ChannelMessage> m = co_await messages.next())
        *received += m->json ? qint64(m->json->dump().size()) : qint64(m->chunkData ? m->chunkData->size() : 0);
    });
    if (!waitUntil([&] { return to.node->peer(id()) && to.node->peer(id())->connected(); }, 10'000, 0)) fail("no link");
  }
  // Queues the message without waiting (the record still goes out).
  void send(const Json& message) {
    async::guard(QStringLiteral("gửi tin đo"), [c = channel, message]() -> QCoro::Task<void> {
      try {
        co_await c->sendJson(message);
      } catch (...) {
        ignore::caught("a flood that cannot be sent any more has ended");
      }
    });
  }
  ~RawPeer() {
    if (channel) channel->close();
  }
};

// A made-up member id.
QString fakeMember() { return QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral("00000000"); }

enum class Flood { catchUp, documents, groups };

struct FloodFigures {
  Percentiles idle;
  Percentiles flooded;
  double sentMb = 0;  // what the node sent the flooding peer while the honest one measured
};

// The honest peer's round trip, idle and while a peer after a valid hello floods the owner:
// - catchUp: 300 "gsync" with an empty "have" for a window of 500 messages of 8 KB;
// - documents: 599 "ginfo-req" for a group of 512 members;
// - groups: 500 invitations into groups of 512 members from one stranger.
FloodFigures floodRoundTrip(Flood flood) {
  Node owner(QStringLiteral("An"));
  RawPeer hostile(QStringLiteral("Bình"));
  Node honest(QStringLiteral("Chi"));
  std::vector<Json> requests;
  if (flood == Flood::groups) {
    for (int i = 0; i < 500; ++i) {
      GroupMembers members;
      members.insertOrAssign(hostile.id(), QStringLiteral("Bình"));
      members.insertOrAssign(owner.id(), QStringLiteral("An"));
      for (int j = 0; j < 510; ++j) members.insertOrAssign(fakeMember(), QStringLiteral("Người %1").arg(j));
      const Group g =
          run(Group::create(*hostile.identity, hostile.id(), QUuid::createUuid().toString(QUuid::WithoutBraces),
                            members, QStringLiteral("Nhóm %1").arg(i), std::nullopt, 1));
      Json m = Json::object();
      m["t"] = "ginfo";
      m["env"] = g.toJson();
      requests.push_back(std::move(m));
    }
  } else {
    QStringList members{hostile.id()};
    if (flood == Flood::documents)
      for (int j = 0; j < 510; ++j) members.append(fakeMember());
    const QString gid = run(owner.node->groups().createGroup(QStringLiteral("Nhóm"), members)).id();
    if (flood == Flood::catchUp) holdSigned(owner, gid, [](int) { return QString(8000, u'x'); });
    Json ask = Json::object();
    if (flood == Flood::catchUp) {
      ask["t"] = "gsync";
      ask["gid"] = json::toStd(gid);
      ask["have"] = Json::array();
    } else {
      ask["t"] = "ginfo-req";
      ask["gid"] = json::toStd(gid);
    }
    requests.assign(flood == Flood::catchUp ? 300 : PeerState::maxTokens - 1, ask);
  }
  hostile.dial(owner);
  honest.know(owner);
  owner.know(honest);
  if (!honest.link(owner)) fail("no link");
  textRoundTrips(honest, owner, 20);  // the first texts also pay for the links' own catch-up
  FloodFigures figures;
  figures.idle = textRoundTrips(honest, owner, 100);
  const qint64 before = *hostile.received;
  for (const Json& m : requests) hostile.send(m);
  figures.flooded = textRoundTrips(honest, owner, 100);
  figures.sentMb = double(*hostile.received - before) / (1024.0 * 1024.0);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs <= 0) fail("usage: bench_groups [runs]");
  QCoreApplication app(argc, argv);

  std::vector<double> direct, full, digest, fan;
  const std::vector<std::pair<Flood, const char*>> floods{
      {Flood::catchUp, "catch-up flood (300 gsync, 500 x 8 KB)"},
      {Flood::documents, "document flood (599 ginfo-req, 512 members)"},
      {Flood::groups, "group flood (500 groups of 512 members)"}};
  struct Series {
    std::vector<double> idle50, idle99, flood50, flood99, mb;
  };
  std::vector<Series> series(floods.size());
  for (int i = 0; i < runs; ++i) {
    direct.push_back(directRoundTrip());
    full.push_back(catchUpFull());
    digest.push_back(catchUpDigest());
    fan.push_back(fanOut(20));
    for (std::size_t f = 0; f < floods.size(); ++f) {
      const FloodFigures figures = floodRoundTrip(floods[f].first);
      series[f].idle50.push_back(figures.idle.p50 / 1000.0);
      series[f].idle99.push_back(figures.idle.p99 / 1000.0);
      series[f].flood50.push_back(figures.flooded.p50 / 1000.0);
      series[f].flood99.push_back(figures.flooded.p99 / 1000.0);
      series[f].mb.push_back(figures.sentMb);
    }
  }
  const double anchor = median(direct);
  std::printf("group chats, nodes in one process on 127.0.0.1, median of %d runs\n", runs);
  std::printf("  direct text round trip            %9.0f us  (anchor)\n", anchor);
  std::printf("  catch-up of %d, full path       %9.1f ms  = %.0f round trips\n", catchUpMessages, median(full),
              median(full) * 1000.0 / anchor);
  std::printf("  catch-up of %d, digest path     %9.1f ms  = %.0f round trips\n", catchUpMessages, median(digest),
              median(digest) * 1000.0 / anchor);
  std::printf("  fan-out of one text to 20 members %9.0f us  = %.1f round trips\n", median(fan), median(fan) / anchor);
  std::printf("  an honest peer's text round trip while another peer floods the node (idle: the same run before it)\n");
  for (std::size_t f = 0; f < floods.size(); ++f) {
    const Series& s = series[f];
    std::printf(
        "  %-46s idle p50 %6.2f ms p99 %6.2f ms | flood p50 %6.2f ms (%.1f x) p99 %6.2f ms (%.1f x) | "
        "%.1f MB sent to the flooding peer\n",
        floods[f].second, median(s.idle50), median(s.idle99), median(s.flood50), median(s.flood50) / median(s.idle50),
        median(s.flood99), median(s.flood99) / median(s.idle99), median(s.mb));
  }
  return 0;
}
