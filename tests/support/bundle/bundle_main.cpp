// The main of every test bundle: runs the entry its first argument names (see test_bundle.h).
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_bundle.h"

namespace {

std::map<std::string, test_bundle::Entry>& entries() {
  static std::map<std::string, test_bundle::Entry> all;
  return all;
}

// The name the running entry was started under.
std::string& running() {
  static std::string name;
  return name;
}

std::string entryName(const char* file) {
  std::string name(file);
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (const auto dot = name.find_last_of('.'); dot != std::string::npos) name.erase(dot);
  return name;
}

}  // namespace

bool test_bundle::add(const char* file, Entry entry) {
  const std::string name = entryName(file);
  if (!entries().emplace(name, entry).second) {
    std::fprintf(stderr, "test bundle: two entries named %s\n", name.c_str());
    std::abort();
  }
  return true;
}

QStringList test_bundle::childArguments() { return {QString::fromStdString(running())}; }

int main(int argc, char** argv) {
  if (argc < 2 || entries().find(argv[1]) == entries().end()) {
    std::fprintf(stderr, "usage: %s <program> [QtTest arguments]\nprograms:", argc > 0 ? argv[0] : "bundle");
    for (const auto& [name, entry] : entries()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  running() = argv[1];
  const test_bundle::Entry entry = entries().at(running());
  // The entry sees the arguments its own program saw, and the program's name as argv[0],
  // which is where Qt takes the application's name from (and with it the folders that
  // QStandardPaths names for it).
  std::string self(argv[0]);
  const auto slash = self.find_last_of('/');
  self = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + running();
  std::vector<char*> args;
  args.push_back(self.data());
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return entry(argc - 1, args.data());
}
