// Replays a fuzz target's corpus without libFuzzer, for the ordinary test build (where the
// sanitizers watch it): every file of the given folders goes through LLVMFuzzerTestOneInput,
// and then a fixed set of mutations of them (bytes flipped, cut, doubled, inserted, and two
// inputs spliced), the same on every run.
//
//   replay_<target> [-mutations=N] <folder or file>...
//
// Other arguments that start with '-' are libFuzzer's flags (a target's LLVMFuzzerInitialize
// may add its own); they mean nothing here and are passed over.
//
// A finding aborts the process, as under libFuzzer; the last input tried is then written to
// replay-crash-<target> in the working folder first, so it can be replayed by hand.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

std::string g_name = "target";
const Bytes* g_current = nullptr;

void saveCurrent() {
  if (!g_current) return;
  const std::string path = "replay-crash-" + g_name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(g_current->data()), static_cast<std::streamsize>(g_current->size()));
  std::fprintf(stderr, "replay: the failing input is in %s (%zu bytes)\n", path.c_str(), g_current->size());
}

void onAbort(int sig) {
  std::signal(sig, SIG_DFL);
  saveCurrent();
  std::raise(sig);
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void feed(const Bytes& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(input.empty() ? reinterpret_cast<const uint8_t*>("") : input.data(), input.size());
  g_current = nullptr;
}

// One mutation of `input` (with `other` for splicing), chosen by the generator.
Bytes mutate(const Bytes& input, const Bytes& other, std::mt19937& rng) {
  Bytes out = input;
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(rng() % n); };
  static const uint8_t interesting[] = {0x00, 0x01, 0x0a, 0x1e, 0x22, 0x2c, 0x3a, 0x5b,
                                        0x5c, 0x5d, 0x7b, 0x7d, 0x7f, 0x80, 0xc3, 0xff};
  const int steps = 1 + int(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 8) {
      case 0:  // flip a bit
        if (!out.empty()) out[pick(out.size())] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:  // an interesting byte
        if (!out.empty()) out[pick(out.size())] = interesting[pick(sizeof interesting)];
        break;
      case 2:  // cut the tail
        out.resize(pick(out.size() + 1));
        break;
      case 3: {  // remove a span
        if (out.empty()) break;
        const size_t at = pick(out.size());
        const size_t n = 1 + pick(std::min<size_t>(out.size() - at, 16));
        out.erase(out.begin() + long(at), out.begin() + long(at + n));
        break;
      }
      case 4: {  // insert bytes
        const size_t at = pick(out.size() + 1);
        const size_t n = 1 + pick(8);
        Bytes bytes(n);
        for (auto& b : bytes) b = rng() % 2 ? interesting[pick(sizeof interesting)] : uint8_t(rng());
        out.insert(out.begin() + long(at), bytes.begin(), bytes.end());
        break;
      }
      case 5: {  // repeat a span
        if (out.empty() || out.size() > 64 * 1024) break;
        const size_t at = pick(out.size());
        const size_t n = 1 + pick(std::min<size_t>(out.size() - at, 64));
        const Bytes span(out.begin() + long(at), out.begin() + long(at + n));
        out.insert(out.begin() + long(at), span.begin(), span.end());
        break;
      }
      case 6: {  // splice with another input
        const size_t cut = pick(out.size() + 1);
        const size_t from = pick(other.size() + 1);
        out.resize(cut);
        out.insert(out.end(), other.begin() + long(from), other.end());
        break;
      }
      default: {  // an ASCII digit changed (lengths, counters, times)
        std::vector<size_t> digits;
        for (size_t i = 0; i < out.size(); ++i)
          if (out[i] >= '0' && out[i] <= '9') digits.push_back(i);
        if (!digits.empty()) out[digits[pick(digits.size())]] = uint8_t('0' + rng() % 10);
        break;
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0) {
    g_name = std::filesystem::path(argv[0]).filename().string();
    if (g_name.rfind("replay_", 0) == 0) g_name = g_name.substr(7);
  }
  std::signal(SIGABRT, onAbort);
  std::signal(SIGSEGV, onAbort);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  int mutations = 200;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-mutations=", 0) == 0) {
      mutations = std::atoi(arg.c_str() + 11);
    } else if (arg.rfind('-', 0) == 0) {
      continue;  // a libFuzzer flag
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) paths.push_back(entry.path());
    } else if (std::filesystem::is_regular_file(arg)) {
      paths.push_back(arg);
    } else {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", arg.c_str());
      return 2;
    }
  }
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  std::vector<Bytes> inputs;
  for (const auto& path : paths) inputs.push_back(readFile(path));

  feed(Bytes());
  for (const Bytes& input : inputs) feed(input);
  std::mt19937 rng(0x7e55a80);
  for (int i = 0; i < mutations; ++i) {
    const Bytes& base = inputs[size_t(i) % inputs.size()];
    const Bytes& other = inputs[rng() % inputs.size()];
    const Bytes mutated = mutate(base, other, rng);
    feed(mutated);
  }
  std::printf("replay %s: %zu inputs and %d mutations, no finding\n", g_name.c_str(), inputs.size(), mutations);
  return 0;
}
