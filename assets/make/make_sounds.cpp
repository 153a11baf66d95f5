// Writes the app's sound assets: the message sound, the call-end sound, the ringback and
// the eight ringtones, as 16-bit mono WAV files at 44.1 kHz.
//   make_sounds <output folder>
//
// Every sound is made from a few partials (or a plucked string) under smooth envelopes:
// each note rises over a few milliseconds and dies away to silence, and each file starts
// and ends at silence, so nothing clicks, also where a ringtone loops. Peaks sit at -3 dB.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44'100;
constexpr double kPi = 3.14159265358979323846;

struct Partial {
  double ratio;  // of the note's frequency
  double amp;
  double decay;  // time constant in seconds (0: no decay)
};

using Timbre = std::vector<Partial>;

const Timbre kMarimba = {{1.0, 1.0, 0.22}, {4.0, 0.22, 0.05}, {9.9, 0.04, 0.02}};
const Timbre kBell = {{1.0, 1.0, 0.9}, {2.0, 0.45, 0.5}, {3.0, 0.2, 0.3}, {4.2, 0.1, 0.2}, {5.4, 0.05, 0.12}};
const Timbre kSoft = {{1.0, 1.0, 0.0}, {2.0, 0.12, 0.0}, {3.0, 0.04, 0.0}};
const Timbre kGlass = {{1.0, 1.0, 1.4}, {2.76, 0.28, 0.5}, {5.4, 0.1, 0.25}, {8.93, 0.03, 0.12}};
// A church bell: hum, prime, tierce, quint, nominal and two above.
const Timbre kChurch = {{0.5, 0.6, 2.6}, {1.0, 1.0, 1.8},  {1.19, 0.55, 1.4}, {1.5, 0.35, 1.0},
                        {2.0, 0.5, 0.9}, {2.51, 0.2, 0.6}, {3.01, 0.12, 0.4}};

double hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

class Track {
 public:
  explicit Track(double seconds) : _s(static_cast<size_t>(seconds * kRate), 0.0) {}

  // One note of a timbre: a raised-cosine rise over `attack` s, the partials' own decay,
  // and a raised-cosine fall over the last `release` s of `length`.
  void note(const Timbre& timbre, double freq, double at, double length, double amp, double attack = 0.004,
            double release = 0.06) {
    const size_t start = static_cast<size_t>(at * kRate);
    const size_t n = static_cast<size_t>(length * kRate);
    for (size_t i = 0; i < n && start + i < _s.size(); ++i) {
      const double t = double(i) / kRate;
      double v = 0;
      for (const Partial& p : timbre) {
        if (freq * p.ratio > 9'000) continue;  // nothing shrill
        const double env = p.decay > 0 ? std::exp(-t / p.decay) : 1.0;
        v += p.amp * env * std::sin(2 * kPi * freq * p.ratio * t);
      }
      _s[start + i] += amp * v * edge(t, length, attack, release);
    }
  }

  // A plucked string (Karplus-Strong with a fixed seed): warm, with a soft attack.
  void pluck(double freq, double at, double length, double amp) {
    const size_t period = std::max<size_t>(2, static_cast<size_t>(kRate / freq));
    std::vector<double> line(period);
    uint32_t seed = static_cast<uint32_t>(freq * 1000) | 1u;
    for (double& x : line) {
      seed = seed * 1664525u + 1013904223u;
      x = (double(seed >> 8) / double(1u << 24)) * 2 - 1;
    }
    // Smooth the burst, so the string starts mellow.
    for (int pass = 0; pass < 3; ++pass)
      for (size_t i = 1; i < period; ++i) line[i] = 0.5 * (line[i] + line[i - 1]);
    const size_t start = static_cast<size_t>(at * kRate);
    const size_t n = static_cast<size_t>(length * kRate);
    size_t k = 0;
    double previous = 0;
    for (size_t i = 0; i < n && start + i < _s.size(); ++i) {
      const double current = line[k];
      const double next = 0.996 * 0.5 * (current + line[(k + 1) % period]);
      line[k] = next;
      k = (k + 1) % period;
      const double v = 0.6 * current + 0.4 * previous;  // a gentle low-pass
      previous = current;
      _s[start + i] += amp * v * edge(double(i) / kRate, length, 0.003, 0.08);
    }
  }

  // Two bells struck in turn 20 times a second, as an old desk telephone rings, softened.
  void trill(double f1, double f2, double at, double length, double amp) {
    const size_t start = static_cast<size_t>(at * kRate);
    const size_t n = static_cast<size_t>(length * kRate);
    for (size_t i = 0; i < n && start + i < _s.size(); ++i) {
      const double t = double(i) / kRate;
      const double phase = std::fmod(t * 20.0, 1.0);
      const double mix = 0.5 - 0.5 * std::cos(2 * kPi * phase);  // smooth swap between the two
      const double a = std::sin(2 * kPi * f1 * t) + 0.25 * std::sin(2 * kPi * 2 * f1 * t);
      const double b = std::sin(2 * kPi * f2 * t) + 0.25 * std::sin(2 * kPi * 2 * f2 * t);
      _s[start + i] += amp * (mix * a + (1 - mix) * b) * edge(t, length, 0.02, 0.08);
    }
  }

  // Peak at -3 dB, and a fade at both ends of the file.
  std::vector<int16_t> finish() const {
    std::vector<double> s = _s;
    double peak = 0;
    for (double v : s) peak = std::max(peak, std::abs(v));
    const double gain = peak > 0 ? 0.707 / peak : 0;
    const size_t fadeIn = kRate / 200, fadeOut = kRate / 50;
    std::vector<int16_t> out(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      double v = s[i] * gain;
      if (i < fadeIn) v *= double(i) / fadeIn;
      if (i + fadeOut > s.size()) v *= double(s.size() - i) / fadeOut;
      out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    }
    return out;
  }

 private:
  static double edge(double t, double length, double attack, double release) {
    double e = 1;
    if (t < attack) e *= 0.5 - 0.5 * std::cos(kPi * t / attack);
    const double left = length - t;
    if (left < release) e *= 0.5 - 0.5 * std::cos(kPi * std::max(0.0, left) / release);
    return e;
  }
  std::vector<double> _s;
};

void put32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }

bool writeWav(const std::string& path, const std::vector<int16_t>& samples) {
  const std::string temporary = path + ".part";
  {
    std::ofstream f(temporary, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    f.write("RIFF", 4);
    put32(f, 36 + bytes);
    f.write("WAVEfmt ", 8);
    put32(f, 16);
    put16(f, 1);  // PCM
    put16(f, 1);  // mono
    put32(f, kRate);
    put32(f, kRate * 2);
    put16(f, 2);
    put16(f, 16);
    f.write("data", 4);
    put32(f, bytes);
    f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
    if (!f) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// ---- the sounds ----

Track message() {
  Track t(0.5);
  t.note(kMarimba, hz(81), 0.0, 0.4, 0.8);   // A5
  t.note(kMarimba, hz(88), 0.09, 0.4, 0.7);  // E6
  return t;
}

Track callEnd() {
  Track t(0.9);
  const int notes[] = {79, 76, 72};  // G5 E5 C5, falling
  for (int i = 0; i < 3; ++i) t.note(kSoft, hz(notes[i]), 0.16 * i, 0.34, 0.6, 0.012, 0.2);
  return t;
}

Track ringback() {
  // 1.2 s of 425 Hz, then quiet: looped it gives the familiar cadence.
  Track t(4.0);
  t.note(kSoft, 425, 0.0, 1.2, 0.4, 0.03, 0.05);
  return t;
}

Track twoNotes() {
  Track t(2.2);
  const int notes[] = {88, 84, 88, 84};  // E6 C6 E6 C6
  for (int i = 0; i < 4; ++i) t.note(kBell, hz(notes[i]), 0.3 * i, 0.6, 0.7);
  return t;
}

Track chime() {
  Track t(3.0);
  const int notes[] = {96, 100, 98, 103, 105, 100, 96, 103};  // C7 E7 D7 G7 A7 E7 C7 G7
  const double at[] = {0.0, 0.21, 0.37, 0.66, 0.82, 1.13, 1.35, 1.62};
  for (int i = 0; i < 8; ++i) t.note(kGlass, hz(notes[i]), at[i], 1.3, 0.5 - 0.03 * i, 0.003, 0.5);
  return t;
}

Track classic() {
  Track t(3.2);
  t.trill(hz(81), hz(84), 0.0, 0.9, 0.5);  // A5 / C6
  t.trill(hz(81), hz(84), 1.2, 0.9, 0.5);
  return t;
}

Track soft() {
  Track t(2.8);
  const int notes[] = {72, 76, 79, 84};  // C5 E5 G5 C6
  for (int i = 0; i < 4; ++i) t.note(kSoft, hz(notes[i]), 0.35 * i, 1.4 - 0.2 * i, 0.45, 0.06, 0.5);
  return t;
}

Track sunrise() {
  Track t(2.8);
  const int notes[] = {72, 74, 76, 79, 81, 84, 88};  // C5 D5 E5 G5 A5 C6 E6, rising
  for (int i = 0; i < 7; ++i) t.note(kMarimba, hz(notes[i]), 0.16 * i, 0.5, 0.5 + 0.04 * i);
  t.note(kBell, hz(84), 1.12, 1.5, 0.45, 0.01, 0.6);  // and a held C6 with its E6
  t.note(kBell, hz(88), 1.12, 1.5, 0.3, 0.01, 0.6);
  return t;
}

Track zither() {
  // A phrase in the five-note scale of the zither.
  Track t(2.9);
  const int notes[] = {67, 69, 72, 74, 76, 74, 72, 69, 72};  // G4 A4 C5 D5 E5 D5 C5 A4 C5
  const double at[] = {0.0, 0.18, 0.36, 0.54, 0.72, 1.08, 1.26, 1.44, 1.62};
  for (int i = 0; i < 9; ++i) t.pluck(hz(notes[i] + 12), at[i], i == 8 ? 1.2 : 0.7, 0.7);
  return t;
}

Track lively() {
  Track t(2.5);
  const int pattern[] = {84, 88, 91, 88, 84, 88, 91, 96};  // C6 E6 G6 E6 C6 E6 G6 C7
  for (int bar = 0; bar < 2; ++bar)
    for (int i = 0; i < 8; ++i) t.note(kMarimba, hz(pattern[i]), bar * 1.1 + 0.12 * i, 0.3, i == 7 ? 0.8 : 0.6);
  return t;
}

Track bell() {
  Track t(3.4);
  t.note(kChurch, hz(69), 0.0, 1.6, 0.6, 0.004, 0.5);  // A4
  t.note(kChurch, hz(69), 1.5, 1.85, 0.6, 0.004, 0.9);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sounds <output folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::pair<const char*, Track (*)()> all[] = {
      {"message.wav", message},        {"call_end.wav", callEnd},         {"ringback.wav", ringback},
      {"ringtone.wav", twoNotes},      {"ringtone_chime.wav", chime},     {"ringtone_classic.wav", classic},
      {"ringtone_soft.wav", soft},     {"ringtone_sunrise.wav", sunrise}, {"ringtone_zither.wav", zither},
      {"ringtone_lively.wav", lively}, {"ringtone_bell.wav", bell},
  };
  for (const auto& [name, make] : all) {
    if (!writeWav(dir + "/" + name, make().finish())) {
      std::fprintf(stderr, "make_sounds: cannot write %s/%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}
