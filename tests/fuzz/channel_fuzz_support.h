#pragma once
// Shared pieces of the secure-channel fuzz targets: an in-memory transport, a fixed local
// identity and a scripted far end with fixed keys, and a loop runner that treats a task
// that never finishes as a hang.
#include <QCoreApplication>
#include <QtEndian>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <qcorotask.h>

#include "async.h"
#include "crypto.h"
#include "encoding.h"
#include "fuzz_wait.h"
#include "json.h"
#include "timing.h"
#include "wire/identity.h"
#include "wire/labels.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"

namespace channelfuzz {

inline void ensureApp() {
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  // Guard failures are reported by the harness itself; keep the output quiet.
  async::setWarningSink([](const QString&) {});
}

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::abort();
}

// Processes events until `done`; a task still waiting when the hang limit passes means the
// code under test hangs.
template <typename Done>
void runUntil(Done done) {
  fuzz_wait::until(done, "a task never finished");
}

// Bytes in, bytes out, in memory. Input ends when end() or destroy() is called.
class MemoryTransport : public Transport {
 public:
  MemoryTransport() : _pipe(qint64(1) << 40, [](const QByteArray& b) { return qint64(b.size()); }) {
    _input = _pipe.stream();
  }
  async::Stream<QByteArray> input() override { return _input; }
  void add(QByteArray bytes) override {
    if (!destroyed) written += bytes;
  }
  QCoro::Task<void> flush() override {
    if (destroyed) throw TransportError("destroyed");
    co_return;
  }
  void destroy() override {
    destroyed = true;
    _pipe.close();
  }
  QString where() const override { return QStringLiteral("memory"); }
  bool viaRelay() const override { return false; }

  void feed(QByteArray bytes) {
    if (!bytes.isEmpty()) _pipe.push(std::move(bytes));
  }
  void end() { _pipe.close(); }

  QByteArray written;
  bool destroyed = false;

 private:
  async::Pipe<QByteArray> _pipe;
  async::Stream<QByteArray> _input;
};

inline QByteArray frame(const QByteArray& payload) {
  QByteArray out(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(payload.size()), out.data());
  return out + payload;
}

inline QByteArray nonceFor(quint64 counter) {
  QByteArray nonce(12, '\0');
  qToBigEndian<quint64>(counter, nonce.data() + 4);
  return nonce;
}

inline QByteArray profileBytes(const QString& name, const QString& av, const QByteArray& mbox, const QByteArray& eph) {
  return (labels::bytes(labels::helloProfile) + '\n' + name.toUtf8() + '\n' + av.toUtf8() + '\n') + mbox + eph;
}

template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error, bool* done) {
  try {
    value->emplace(co_await task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}

// The local side's identity, the same on every run.
inline const Identity& localIdentity() {
  static std::optional<Identity> identity;
  if (!identity) {
    std::optional<Identity> value;
    std::exception_ptr error;
    bool done = false;
    auto task = settle(Identity::fromSeeds(QByteArray(32, '\x11'), QByteArray(32, '\x22'), QStringLiteral("Local")),
                       &value, &error, &done);
    runUntil([&] { return done; });
    if (error) die("cannot build the local identity");
    identity = std::move(value);
  }
  return *identity;
}

// The far end, with fixed keys.
struct FarEnd {
  crypto::Ed25519KeyPair signing = crypto::ed25519FromSeed(QByteArray(32, '\x33'));
  crypto::X25519KeyPair mailbox = crypto::x25519FromPrivate(QByteArray(32, '\x44'));
  crypto::X25519KeyPair eph = crypto::x25519FromPrivate(QByteArray(32, '\x55'));
  QByteArray sendKey;
  quint64 sent = 0;

  QString id() const { return identity::idFromPublicKey(signing.publicKey); }
  QByteArray sign(const QByteArray& m) const { return crypto::ed25519Sign(signing.seed, m); }

  Json hello() const {
    Json h = Json::object();
    h["t"] = "hello";
    h["app"] = "tessaro";
    h["v"] = 1;
    h["name"] = "Far";
    h["pub"] = encoding::base64EncodeStd(signing.publicKey);
    h["eph"] = encoding::base64EncodeStd(eph.publicKey);
    h["sig"] = encoding::base64EncodeStd(sign(labels::bytes(labels::hello) + eph.publicKey));
    h["ver"] = "0.30.2";
    h["mbox"] = encoding::base64EncodeStd(mailbox.publicKey);
    h["msig"] = encoding::base64EncodeStd(sign(labels::bytes(labels::mailbox) + mailbox.publicKey));
    h["psig"] = encoding::base64EncodeStd(
        sign(profileBytes(QStringLiteral("Far"), QString(), mailbox.publicKey, eph.publicKey)));
    return h;
  }

  // The send key towards a channel whose hello carried `otherEph`.
  void deriveKeys(const QByteArray& otherEph, const QByteArray& otherPub) {
    const QByteArray shared = crypto::x25519(eph.privateKey, otherEph);
    const bool lower = std::lexicographical_compare(eph.publicKey.begin(), eph.publicKey.end(), otherEph.begin(),
                                                    otherEph.end(), [](char a, char b) { return uchar(a) < uchar(b); });
    const QByteArray info = lower ? (eph.publicKey + otherEph + signing.publicKey + otherPub)
                                  : (otherEph + eph.publicKey + otherPub + signing.publicKey);
    const QByteArray okm = crypto::hkdfSha256(shared, labels::bytes(labels::channelKeySalt), info, 64);
    sendKey = lower ? okm.left(32) : okm.mid(32);
  }

  QByteArray seal(const QByteArray& plaintext, quint64 counter) const {
    return crypto::aeadSeal(sendKey, nonceFor(counter), plaintext);
  }
};

}  // namespace channelfuzz
