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
// - round trip under a catch-up flood: an honest peer's direct text round trip (p50, p99) while
//   a member asks 300 times for the whole window of 500 messages of 8 KB, against the same
//   round trip with the node idle.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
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

#include "bench_support.h"
#include "json.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "node/node_inside.h"
#include "store/store.h"
#include "wire/identity.h"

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
  const ChatItem* item = inside(node)._find(conversation, itemId);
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
  run(member.node->groups()._syncGroupsWith(entry, entry->channel, false));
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

// The honest peer's round trip, idle and while another member floods the owner with requests
// for its whole window.
std::pair<Percentiles, Percentiles> floodRoundTrip() {
  Node owner(QStringLiteral("An"));
  Node hostile(QStringLiteral("Bình"));
  Node honest(QStringLiteral("Chi"));
  const QString gid = pairGroup(owner, hostile);
  holdSigned(owner, gid, [](int) { return QString(8000, u'x'); });
  honest.know(owner);
  owner.know(honest);
  if (!honest.link(owner)) fail("no link");
  textRoundTrips(honest, owner, 20);  // the first texts also pay for the link's own catch-up
  const Percentiles idle = textRoundTrips(honest, owner, 100);
  const PeerPtr entry = hostile.node->peer(owner.id());
  if (!entry || !entry->connected()) fail("no link");
  Json ask = Json::object();
  ask["t"] = "gsync";
  ask["gid"] = json::toStd(gid);
  ask["have"] = Json::array();
  const ChannelPtr channel = entry->channel;
  for (int i = 0; i < 300; ++i) run(channel->sendJson(ask));
  const Percentiles flooded = textRoundTrips(honest, owner, 100);
  return {idle, flooded};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs <= 0) fail("usage: bench_groups [runs]");
  QCoreApplication app(argc, argv);

  std::vector<double> direct, full, digest, fan, idle50, idle99, flood50, flood99;
  for (int i = 0; i < runs; ++i) {
    direct.push_back(directRoundTrip());
    full.push_back(catchUpFull());
    digest.push_back(catchUpDigest());
    fan.push_back(fanOut(20));
    const auto [idle, flooded] = floodRoundTrip();
    idle50.push_back(idle.p50);
    idle99.push_back(idle.p99);
    flood50.push_back(flooded.p50);
    flood99.push_back(flooded.p99);
  }
  const double anchor = median(direct);
  std::printf("group chats, nodes in one process on 127.0.0.1, median of %d runs\n", runs);
  std::printf("  direct text round trip            %9.0f us  (anchor)\n", anchor);
  std::printf("  catch-up of %d, full path       %9.1f ms  = %.0f round trips\n", catchUpMessages, median(full),
              median(full) * 1000.0 / anchor);
  std::printf("  catch-up of %d, digest path     %9.1f ms  = %.0f round trips\n", catchUpMessages, median(digest),
              median(digest) * 1000.0 / anchor);
  std::printf("  fan-out of one text to 20 members %9.0f us  = %.1f round trips\n", median(fan), median(fan) / anchor);
  std::printf("  honest round trip, idle            p50 %9.0f us, p99 %9.0f us\n", median(idle50), median(idle99));
  std::printf("  honest round trip, catch-up flood  p50 %9.0f us = %.1f x idle, p99 %9.0f us = %.1f x idle p99\n",
              median(flood50), median(flood50) / median(idle50), median(flood99), median(flood99) / median(idle99));
  return 0;
}
