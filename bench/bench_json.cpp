// Parse and write speed of a typical wire message (through the strict parse, and through
// json::FastReader alone and with toJson), and utf16Length next to counting through a
// QString.
#include <chrono>
#include <cstdio>
#include <functional>

#include "json.h"
#include "json_fast.h"

namespace {

// Gives the total seconds for all rounds, so callers divide by the round count. Every round goes
// through the same std::function call, a cost shared by all the figures compared.
double secondsFor(const std::function<void()>& body, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const QByteArray message = R"({"t":"msg","id":"0b9e2c1e-4f7a-4d2b-9a51-3c7e8f0d1a2b","ts":1718000000000,)"
                             R"("text":"Chào bạn, hôm nay mình gửi tài liệu cuộc họp nhé 😀","mentions":["a","b"]})";
  const int rounds = 200000;
  const double parseTime = secondsFor([&] { (void)json::parse(message); }, rounds);
  // Parsed once outside the timer, so the dump figure holds no parsing.
  const Json value = json::parse(message);
  const double dumpTime = secondsFor([&] { (void)json::dump(value); }, rounds);
  // Seconds for all rounds become microseconds for one: 0.4 s over 200,000 rounds prints 2.00.
  std::printf("parse %6.2f us/message, dump %6.2f us/message (%lld bytes)\n", parseTime * 1e6 / rounds,
              dumpTime * 1e6 / rounds, static_cast<long long>(message.size()));
  json::FastReader reader;
  // The view borrows the bytes of message, which must stay alive and unchanged while the reader
  // uses it.
  const std::string_view view(message.constData(), static_cast<std::size_t>(message.size()));
  const double fastTime = secondsFor([&] { (void)reader.read(view); }, rounds);
  // Each round reads again before converting, so this figure is reading plus toJson, not toJson
  // alone.
  const double fastJsonTime = secondsFor([&] { (void)json::toJson(*reader.read(view)); }, rounds);
  std::printf("fast reader %6.2f us/message, with toJson %6.2f us/message\n", fastTime * 1e6 / rounds,
              fastJsonTime * 1e6 / rounds);

  std::string text;
  while (text.size() < (8u << 20)) text += "Tiếng Việt có dấu, emoji 😀👍🏽 and plain ASCII text. ";
  // Collects every result and is printed at the end, so the compiler cannot drop the counting as
  // unused work.
  qsizetype sink = 0;
  const double direct = secondsFor([&] { sink += json::utf16Length(text); }, 20);
  const double viaQString = secondsFor([&] { sink += json::toQString(text).size(); }, 20);
  // Twenty passes over the text in millions of bytes; 8 MiB of text gives about 168.
  const double mb = 20.0 * double(text.size()) / 1e6;
  std::printf("utf16Length %.0f MB/s, via QString %.0f MB/s (%lld)\n", mb / direct, mb / viaQString,
              static_cast<long long>(sink % 10));
  return 0;
}
