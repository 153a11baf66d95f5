#pragma once
// The operating system's side of LAN discovery: the list of network interfaces with
// their IPv4 addresses, and UDP sockets with broadcast, multicast membership per
// interface and the choice of the outgoing multicast interface.
//
// Discovery and multicast DNS reach the network only through multicast::Network, so a
// test can hand them a network of its own (an interface list of its choosing and
// sockets that record what is sent) instead of the machine's.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace multicast {

// One network interface as discovery sees it.
struct Interface {
  QString name;
  // The operating system's interface index; 0 when not known (then joins name the
  // interface by its first address).
  int index = 0;
  // IPv4 addresses only, loopback (127.0.0.0/8) and link-local (169.254.0.0/16) left out.
  QList<QHostAddress> addresses;

  bool operator==(const Interface&) const = default;
};

// Raised when a socket cannot be created or bound.
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BindOptions {
  quint16 port = 0;
  // Time-to-live of outgoing multicast datagrams.
  int multicastTtl = 1;
  // Receive own multicasts (so discovery can hear itself).
  bool multicastLoopback = true;
  // Allow sending to broadcast addresses.
  bool broadcast = false;
};

// A UDP socket bound on the IPv4 wildcard address with address reuse on and port reuse
// off. All calls are non-blocking and never raise; the bool results say whether the
// operating system accepted the call.
class Socket {
 public:
  using Receiver = std::function<void(const QByteArray& datagram, const QHostAddress& from)>;

  virtual ~Socket() = default;
  // Joins `group` on `iface`, or on the interface the system picks when iface is null.
  // A membership that already exists on that interface counts as joined.
  virtual bool joinGroup(const QHostAddress& group, const Interface* iface) = 0;
  // Selects the interface holding `address` for outgoing multicasts.
  virtual bool setMulticastInterface(const QHostAddress& address) = 0;
  // Sets the multicast time-to-live (hop limit) after binding.
  virtual bool setMulticastHopLimit(int hops) = 0;
  virtual bool send(const QByteArray& datagram, const QHostAddress& to, quint16 port) = 0;
  // Every received datagram, whole, with its source address. Errors of the receiving
  // side are not reported.
  virtual void setReceiver(Receiver receiver) = 0;
  // Closes the socket; nothing is received or sent afterwards. Safe to call twice.
  virtual void close() = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // Interfaces that are up and have at least one IPv4 address (as Interface describes),
  // in the system's order. Nothing when the system could not list them.
  virtual std::optional<QList<Interface>> interfaces() = 0;
  // A new bound socket; raises SocketError when it cannot be created or bound.
  virtual std::unique_ptr<Socket> bind(const BindOptions& options) = 0;
};

// The machine's network.
Network& systemNetwork();

// Whether an IPv4 address is one discovery leaves out of interface lists.
bool isLoopbackOrLinkLocal(const QHostAddress& address);

}  // namespace multicast
