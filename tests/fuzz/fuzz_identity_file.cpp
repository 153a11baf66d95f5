// Any bytes as identity.json. Loading either gives an identity or raises one of the
// documented errors (a damaged file, bad JSON, a value the data protection cannot unwrap)
// and then leaves the file as it was; an identity that loads loads again from what the
// file holds afterwards (rewritten in protected form where needed) with the same keys and
// name. The per-user key is a fixed one in a temporary folder.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <qcorotask.h>

#include "fuzz_wait.h"

#include "async.h"
#include "data_protection.h"
#include "files.h"
#include "json.h"
#include "wire/identity.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::abort();
}

QTemporaryDir& root() {
  static QTemporaryDir* dir = new QTemporaryDir();
  return *dir;
}

struct Outcome {
  std::optional<Identity> identity;
  std::exception_ptr error;
};

QCoro::Task<void> loadInto(QString file, Outcome* out, bool* done) {
  try {
    out->identity.emplace(co_await Identity::loadOrCreate(file, QStringLiteral("Mặc định")));
  } catch (...) {
    out->error = std::current_exception();
  }
  *done = true;
}

Outcome load(const QString& file) {
  Outcome out;
  bool done = false;
  auto task = loadInto(file, &out, &done);
  fuzz_wait::until([&] { return done; }, "loading never finished");
  return out;
}

// Whether the error is one the loader documents for a bad file.
bool documented(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const identity::IdentityError&) {
    return true;
  } catch (const json::ParseError&) {
    return true;
  } catch (const dataprotection::ProtectionError&) {
    return true;
  } catch (const files::FileError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  async::setWarningSink([](const QString&) {});
  const QString keys = root().filePath(QStringLiteral("keys"));
  QDir().mkpath(keys);
  files::writeAtomic(keys + QStringLiteral("/user-secret.key"), QByteArray(32, '\x5a'), 0600);
  dataprotection::setKeyFolderForTesting(keys);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString file = root().filePath(QStringLiteral("identity.json"));
  files::writeAtomic(file, input, 0600);

  const Outcome first = load(file);
  if (first.error) {
    if (!documented(first.error)) die("an undocumented error");
    if (files::readAll(file) != input) die("a damaged file was changed");
    return 0;
  }
  const Identity& a = *first.identity;
  if (a.id().size() != 40 || a.publicKey().size() != 32 || a.mailboxPublicKey().size() != 32) die("bad keys");
  const QByteArray stored = files::readAll(file);
  const Outcome second = load(file);
  if (second.error) die("the file written on load does not load");
  const Identity& b = *second.identity;
  if (b.id() != a.id() || b.name() != a.name() || b.mailboxPublicKey() != a.mailboxPublicKey())
    die("a second load gives another identity");
  if (files::readAll(file) != stored) die("a file in protected form was rewritten");
  return 0;
}
