/*
 * Sends and receives IPv4 UDP datagrams, with multicast group membership, on top of POSIX sockets
 * and the Qt event loop. systemNetwork() gives access to one shared object that lists usable
 * interfaces and binds sockets. A bound socket owns its descriptor and a read notifier; when data
 * waits, the notifier runs drain(), which passes each datagram to the receiver. A receiver may
 * close or destroy its own socket while it runs, and much of the bookkeeping in the socket class
 * exists to allow that. Binding must happen on a thread with a Qt event loop, or nothing is
 * received.
 */
#include "multicast.h"

#include <QSocketNotifier>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace multicast {

bool isLoopbackOrLinkLocal(const QHostAddress& address) {
  bool ok = false;
  const quint32 v4 = address.toIPv4Address(&ok);
  if (!ok) return true;
  return (v4 >> 24) == 127 || (v4 >> 16) == 0xA9FE;
}

namespace {

// Converts host order to network order. An address with no IPv4 form becomes 0.0.0.0.
in_addr toInAddr(const QHostAddress& address) {
  in_addr a{};
  a.s_addr = htonl(address.toIPv4Address());
  return a;
}

// Owns the descriptor from construction on. _fd is -1 once closed, and the operations then return
// false or do nothing.
class PosixSocket final : public Socket {
 public:
  explicit PosixSocket(int fd) : _fd(fd) {
    _notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, _notifier.get(), [this] { drain(); });
  }
  // Clearing the shared flag tells a drain() still on the stack that the members are gone. close()
  // comes after it and still sees _draining, so it can defer deleting the notifier.
  ~PosixSocket() override {
    *_alive = false;
    close();
  }

  bool joinGroup(const QHostAddress& group, const Interface* iface) override {
    if (_fd < 0) return false;
    // With no interface given, the index and address stay zero and the kernel picks the interface.
    ip_mreqn request{};
    request.imr_multiaddr = toInAddr(group);
    if (iface) {
      request.imr_ifindex = iface->index;
      if (!iface->addresses.isEmpty()) request.imr_address = toInAddr(iface->addresses.first());
    }
    if (::setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0) return true;
    // The kernel refuses a second membership of the same group on the same interface;
    // the socket is a member all the same.
    return errno == EADDRINUSE;
  }

  bool setMulticastInterface(const QHostAddress& address) override {
    if (_fd < 0) return false;
    const in_addr a = toInAddr(address);
    return ::setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0;
  }

  // Linux takes 0 to 255, and -1 for its default of 1; other values make this return false.
  bool setMulticastHopLimit(int hops) override {
    if (_fd < 0) return false;
    const int value = hops;
    return ::setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) == 0;
  }

  // True means the kernel took the whole datagram, not that it arrived. The socket does not block,
  // so a full send buffer gives false and the datagram is not retried.
  bool send(const QByteArray& datagram, const QHostAddress& to, quint16 port) override {
    if (_fd < 0) return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = toInAddr(to);
    const ssize_t n = ::sendto(_fd, datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&target), sizeof target);
    return n == datagram.size();
  }

  void setReceiver(Receiver receiver) override { _receiver = std::move(receiver); }

  void close() override {
    if (_fd < 0) return;
    // The notifier may be the sender of the signal being handled right now.
    _notifier->setEnabled(false);
    // During drain() the notifier is still emitting its signal, so its deletion waits for the
    // event loop. Otherwise it goes at once, before the descriptor it watches is closed.
    if (_draining)
      _notifier.release()->deleteLater();
    else
      _notifier.reset();
    ::close(_fd);
    _fd = -1;
    _receiver = {};
  }

 private:
  void drain() {
    // Read what is waiting, but give the event loop back after a bounded number of
    // datagrams; the notifier fires again while more are queued.
    static constexpr int maxPerWakeUp = 256;
    // A local copy keeps the flag readable after the socket itself has been destroyed by the
    // receiver.
    auto alive = _alive;
    _draining = true;
    struct Reset {
      std::shared_ptr<bool> alive;
      bool* flag;
      ~Reset() {
        // The flag pointer leads into the socket, so it may be written only while the socket
        // exists.
        if (*alive) *flag = false;
      }
    } reset{alive, &_draining};
    for (int i = 0; i < maxPerWakeUp && _fd >= 0; ++i) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(_fd, _buffer, sizeof _buffer, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) return;  // EAGAIN, or an error the receiving side does not report
      if (from.sin_family != AF_INET) continue;
      // MSG_TRUNC makes recvfrom report the datagram's real length even when it exceeds the
      // buffer, so the length is capped before copying.
      const qsizetype size = qsizetype(std::min<ssize_t>(n, ssize_t(sizeof _buffer)));
      const QByteArray datagram(_buffer, size);
      const QHostAddress source(ntohl(from.sin_addr.s_addr));
      // The receiver may close this socket (or have it destroyed) while handling.
      if (_receiver) {
        // close() clears _receiver, so calling a copy keeps the running function and its captures
        // alive.
        auto receiver = _receiver;
        receiver(datagram, source);
        // Must come before the loop condition, which reads _fd. A socket merely closed is still
        // alive and ends the loop through _fd being -1.
        if (!*alive) return;
      }
    }
  }

  int _fd = -1;
  bool _draining = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  std::unique_ptr<QSocketNotifier> _notifier;
  Receiver _receiver;
  char _buffer[65536];
};

class SystemNetwork final : public Network {
 public:
  std::optional<QList<Interface>> interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    QList<Interface> result;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
      if (!(entry->ifa_flags & IFF_UP)) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const QHostAddress address(ntohl(sin->sin_addr.s_addr));
      if (isLoopbackOrLinkLocal(address)) continue;
      const QString name = QString::fromUtf8(entry->ifa_name);
      auto it = std::find_if(result.begin(), result.end(), [&](const Interface& i) { return i.name == name; });
      if (it == result.end()) {
        Interface iface;
        iface.name = name;
        iface.index = int(::if_nametoindex(entry->ifa_name));
        result.append(iface);
        // Appending can move the list's storage, so the iterator is taken again.
        it = result.end() - 1;
      }
      if (!it->addresses.contains(address)) it->addresses.append(address);
    }
    ::freeifaddrs(list);
    return result;
  }

  std::unique_ptr<Socket> bind(const BindOptions& options) override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SocketError(describe("socket"));
    auto fail = [fd](const char* what) {
      // The text is built before closing, because close() may change errno. The helper always
      // throws, so no later step runs on a closed descriptor.
      const std::string text = describe(what);
      ::close(fd);
      throw SocketError(text);
    };
    const int on = 1;
    const int off = 0;
    // Has to precede bind() to take effect. On Linux it lets several UDP sockets share the port
    // when each of them sets it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("SO_REUSEADDR");
#ifdef SO_REUSEPORT
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off) != 0) fail("SO_REUSEPORT");
#endif
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    // Bound to all addresses, since on Linux a socket bound to one interface address does not
    // receive datagrams sent to a group.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind");
    const int ttl = options.multicastTtl;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) fail("IP_MULTICAST_TTL");
    if (options.broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) fail("SO_BROADCAST");
    const unsigned char loop = options.multicastLoopback ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) fail("IP_MULTICAST_LOOP");
    return std::make_unique<PosixSocket>(fd);
  }

 private:
  static std::string describe(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
};

}  // namespace

Network& systemNetwork() {
  static SystemNetwork network;
  return network;
}

}  // namespace multicast
