// Record sealing through crypto::Aead next to raw OpenSSL with a reused context, and
// the per-operation cost of the other primitives.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "crypto.h"

namespace {

// Returns the seconds for all rounds together; callers divide by the rounds themselves. The
// monotonic clock keeps wall-clock adjustments out, and the call through std::function is part of
// each round.
double secondsFor(const std::function<void()>& body, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the counter little-endian into bytes 4 to 11 and leaves the first four zero. Counter 258
// gives byte 4 the value 2 and byte 5 the value 1.
QByteArray nonceFor(quint64 counter) {
  QByteArray nonce(crypto::kNonceSize, '\0');
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
  return nonce;
}

// The floor: one EVP context keyed once, only the nonce set per record.
struct RawSeal {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  explicit RawSeal(const QByteArray& key) {
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                       nullptr);
  }
  ~RawSeal() { EVP_CIPHER_CTX_free(ctx); }
  // Writes ciphertext followed by the tag, so out must have room for in.size() + kTagSize bytes.
  void seal(const QByteArray& nonce, const QByteArray& in, unsigned char* out) {
    int length = 0;
    // Null for cipher and key keeps those set in the constructor; only the nonce changes.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.constData()));
    EVP_EncryptUpdate(ctx, out, &length, reinterpret_cast<const unsigned char*>(in.constData()), int(in.size()));
    EVP_EncryptFinal_ex(ctx, out + length, &length);
    // The tag exists only once the final call has been made, so this has to come last.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, crypto::kTagSize, out + in.size());
  }
};

}  // namespace

int main() {
  const QByteArray key = crypto::randomBytes(crypto::kKeySize);
  std::printf("%-34s %10s %12s\n", "ChaCha20-Poly1305 record", "MB/s", "us/record");
  for (const int size : {64, 1024, 16384, 65536, 1 << 20}) {
    const QByteArray plaintext = crypto::randomBytes(size);
    // Aims at 256 MiB per size, but counts small records as 4096 bytes to limit the rounds: 64
    // bytes gives 65536 rounds, 65536 bytes gives 4096 and 1 MiB gives 256.
    const int rounds = qMax(20, (256 << 20) / qMax(size, 4096));
    // Shared by the three sealing loops of this size, so each timed seal gets a nonce of its own.
    quint64 counter = 0;

    RawSeal raw(key);
    QByteArray out(size + crypto::kTagSize, Qt::Uninitialized);
    const double rawTime = secondsFor(
        [&] { raw.seal(nonceFor(counter++), plaintext, reinterpret_cast<unsigned char*>(out.data())); }, rounds);

    crypto::Aead aead(key);
    const double sealTime = secondsFor([&] { (void)aead.seal(nonceFor(counter++), plaintext); }, rounds);

    // Opening repeats one record, so neither nonce building nor sealing is in its time.
    const QByteArray nonce = nonceFor(1);
    const QByteArray sealed = aead.seal(nonce, plaintext);
    const double openTime = secondsFor([&] { (void)aead.open(nonce, sealed); }, rounds);

    // Passes the key on every call, where the Aead above received it once at construction.
    const double oneShotTime = secondsFor([&] { (void)crypto::aeadSeal(key, nonceFor(counter++), plaintext); }, rounds);

    // Decimal megabytes of plaintext; tags are not counted.
    const double mb = double(size) * rounds / 1e6;
    auto row = [&](const char* what, double seconds) {
      std::printf("%-26s %7d %10.0f %12.2f\n", what, size, mb / seconds, seconds * 1e6 / rounds);
    };
    row("raw EVP, reused context", rawTime);
    row("Aead::seal", sealTime);
    row("Aead::open", openTime);
    row("aeadSeal (one-shot)", oneShotTime);
  }

  const QByteArray big = crypto::randomBytes(16 << 20);
  const double shaTime = secondsFor([&] { (void)crypto::sha256(big); }, 4);
  // Four passes over 16 MiB, with 1.048576 turning MiB into the MB of the table: about 67.1 MB in
  // all.
  std::printf("\nSHA-256 %.0f MB/s\n", 4 * 16.0 * 1.048576 / shaTime);

  const crypto::Ed25519KeyPair signer = crypto::ed25519Generate();
  const QByteArray message(200, 'm');
  const QByteArray signature = crypto::ed25519Sign(signer.seed, message);
  // Each line below reports total seconds × 1e6 / 2000, the mean microseconds per operation. Key
  // generation and the first signature are done outside the timed loops.
  const int ops = 2000;
  std::printf("Ed25519 sign   %8.1f us\n",
              secondsFor([&] { (void)crypto::ed25519Sign(signer.seed, message); }, ops) * 1e6 / ops);
  std::printf("Ed25519 verify %8.1f us\n",
              secondsFor([&] { (void)crypto::ed25519Verify(message, signature, signer.publicKey); }, ops) * 1e6 / ops);
  const crypto::X25519KeyPair a = crypto::x25519Generate();
  const crypto::X25519KeyPair b = crypto::x25519Generate();
  std::printf("X25519         %8.1f us\n",
              secondsFor([&] { (void)crypto::x25519(a.privateKey, b.publicKey); }, ops) * 1e6 / ops);
  std::printf("HKDF-SHA-256   %8.1f us (64 bytes)\n",
              secondsFor([&] { (void)crypto::hkdfSha256(key, "salt", "info", 64); }, ops) * 1e6 / ops);
  return 0;
}
