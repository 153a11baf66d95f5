#pragma once
// Two chat nodes on 127.0.0.1 that know each other's address, for the direct text and
// direct file tests. Discovery and the relay stay off, so nothing leaves loopback.
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <qcorotask.h>

#include "node/chat_node.h"
#include "node/node_inside.h"
#include "store/store.h"
#include "wire/identity.h"

namespace directpair {

// QCoro::waitFor for results that have no default value.
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> out;
  auto body = [&]() -> QCoro::Task<void> { out.emplace(co_await std::move(task)); };
  QCoro::waitFor(body());
  return std::move(*out);
}
inline void run(QCoro::Task<void> task) { QCoro::waitFor(std::move(task)); }

struct Side {
  std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
  std::optional<Identity> identity;
  std::unique_ptr<ChatNode> node;
  AppSettings settings;
  timing::Clock* clock = nullptr;  // the default clock when null

  QString dataDir() const { return dir->filePath(QStringLiteral("data")); }
  QString downloadDir() const { return dir->filePath(QStringLiteral("nhan")); }
  QString id() const { return identity->id(); }

  // (Re)starts the node on the same folders and identity.
  void start() {
    ChatNodeOptions options;
    options.downloadDir = downloadDir();
    options.identity = *identity;
    options.settings = settings;
    options.clock = clock;
    options.settings.bridgeEnabled = false;
    options.store = std::make_unique<ChatStore>(dataDir());
    options.listenAddress = QHostAddress(QHostAddress::LocalHost);
    options.discovery = [](const QString&, int, discovery::NameGetter, discovery::AvatarGetter) {
      return std::unique_ptr<Discovery>();
    };
    node = std::make_unique<ChatNode>(std::move(options));
    QCoro::waitFor(node->start());
  }

  void stop() {
    if (!node) return;
    QCoro::waitFor(node->stop());
    node.reset();
  }
};

struct Pair {
  Side a;
  Side b;

  explicit Pair(bool bAutoAccepts = true) {
    a.identity = run(Identity::generate(QStringLiteral("An")));
    b.identity = run(Identity::generate(QStringLiteral("Bình")));
    b.settings.autoAcceptFiles = bAutoAccepts;
    a.start();
    b.start();
    introduce(a, b);
    introduce(b, a);
  }
  ~Pair() {
    a.stop();
    b.stop();
  }

  // `from` learns where `to` listens and keeps it as a saved contact.
  static void introduce(Side& from, Side& to) {
    PeerPtr entry = inside(from.node)._peer(to.id(), to.identity->name(), true);
    entry->address = QHostAddress(QHostAddress::LocalHost);
    entry->port = to.node->port();
    if (!entry->isSavedContact()) {
      entry->saveContactToStore();
    }
  }

  // An open channel from one side to the other (dialling when needed).
  ChannelPtr channelAB() { return channel(a, b); }
  ChannelPtr channelBA() { return channel(b, a); }
  static ChannelPtr channel(Side& from, Side& to) { return run(inside(from.node)._ensureConnected(to.id())); }
};

}  // namespace directpair
