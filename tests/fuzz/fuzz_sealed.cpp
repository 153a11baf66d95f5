// Sealed objects from anywhere: SealedMessage::isWellFormed and SealedMessage::open never
// raise, and whatever they accept is the one genuine object, unchanged in substance.
//
// Input: one mode byte, then the body.
//   mode & 1: the body is the JSON text of a whole object;
//   otherwise the genuine object is changed: byte 1 picks a member (of the eight, or a new
//   one), byte 2 the change (replace its value with the body as JSON or, when that does
//   not parse, as a string; remove it; change one byte of its text at the position the
//   body's first byte gives, to the body's second byte), and the rest is the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "json.h"
#include "relay/sealed.h"
#include "timing.h"
#include "wire/identity.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::abort();
}

// Without an application every step here completes at once: run a task to its end.
template <typename T>
T runNow(QCoro::Task<T> task) {
  std::optional<T> out;
  [](QCoro::Task<T> t, std::optional<T>* o) -> QCoro::Task<void> { *o = co_await std::move(t); }(std::move(task), &out);
  if (!out) die("a task did not finish at once");
  return std::move(*out);
}

struct World {
  std::optional<Identity> sender, recipient, stranger;
  Json inner;
  Json genuine;
};

World& world() {
  static World w = [] {
    World x;
    x.sender = runNow(Identity::fromSeeds(QByteArray(32, 'a'), QByteArray(32, 'b'), QStringLiteral("S")));
    x.recipient = runNow(Identity::fromSeeds(QByteArray(32, 'c'), QByteArray(32, 'd'), QStringLiteral("R")));
    x.stranger = runNow(Identity::fromSeeds(QByteArray(32, 'e'), QByteArray(32, 'f'), QStringLiteral("X")));
    x.inner = Json::object({{"t", "msg"}, {"text", "xin chào"}});
    timing::FakeClock clock(1'700'000'000'000);
    x.genuine = runNow(SealedMessage::seal(*x.sender, QStringLiteral("0b8f3c52-7a61-4d3e-9a1b-2c4d5e6f7a8b"), x.inner,
                                           x.recipient->id(), x.recipient->mailboxPublicKey(), &clock));
    return x;
  }();
  return w;
}

const char* const memberKeys[] = {"id", "to", "from", "fpub", "epk", "ct", "sig", "ts", "extra"};

bool sameSubstance(const Json& object, const Json& genuine) {
  if (!object.is_object() || object.size() != genuine.size()) return false;
  for (const auto& item : genuine.items()) {
    auto it = object.find(item.key());
    if (it == object.end() || *it != item.value()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  World& w = world();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Json object;
  if (data[0] & 1) {
    std::optional<Json> parsed = json::tryParse(rest);
    if (!parsed) return 0;
    object = std::move(*parsed);
  } else {
    if (rest.size() < 2) return 0;
    object = w.genuine;
    const char* key = memberKeys[static_cast<unsigned char>(rest[0]) % 9];
    const std::string_view body = rest.substr(2);
    switch (static_cast<unsigned char>(rest[1]) % 3) {
      case 0: {
        std::optional<Json> value = json::tryParse(body);
        object[key] = value ? std::move(*value) : Json(std::string(body));
        break;
      }
      case 1:
        object.erase(key);
        break;
      default: {
        if (body.size() < 2) return 0;
        auto it = object.find(key);
        if (it == object.end()) return 0;
        const bool isString = it->is_string();
        std::string text = isString ? it->get<std::string>() : it->dump();
        if (text.empty()) return 0;
        text[static_cast<unsigned char>(body[0]) % text.size()] = body[1];
        if (isString) {
          *it = Json(std::move(text));
        } else {
          std::optional<Json> value = json::tryParse(text);
          if (!value) return 0;
          *it = std::move(*value);
        }
        break;
      }
    }
    // Only objects that could have come off the wire (valid UTF-8 throughout).
    try {
      json::dump(object);
    } catch (...) {
      return 0;
    }
  }

  bool wellFormed = false;
  std::optional<SealedMessage> forRecipient, forStranger;
  try {
    wellFormed = runNow(SealedMessage::isWellFormed(object));
    forRecipient = runNow(SealedMessage::open(*w.recipient, object));
    forStranger = runNow(SealedMessage::open(*w.stranger, object));
  } catch (...) {
    die("a check raised");
  }
  if (forStranger) die("a stranger opened the message");
  if (wellFormed && !sameSubstance(object, w.genuine)) die("a changed object passed the check");
  if (forRecipient && !wellFormed) die("opened without being well-formed");
  if (wellFormed && !forRecipient) die("the genuine object did not open");
  if (forRecipient && (forRecipient->inner != w.inner || forRecipient->from != w.sender->id())) {
    die("opened to something else");
  }
  return 0;
}
