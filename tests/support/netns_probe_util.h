#pragma once
// Shared by the probe programs that tests start inside network namespaces.
#include <QByteArray>
#include <QDir>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace probe_util {

// True when this process runs in a named network namespace (one made with `ip netns
// add`, found under /run/netns) that is not the namespace of process 1.
inline bool inTestNamespace() {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) return false;
  struct stat first {};
  if (::stat("/proc/1/ns/net", &first) == 0 && first.st_dev == own.st_dev && first.st_ino == own.st_ino) return false;
  const QDir named(QStringLiteral("/run/netns"));
  for (const QString& entry : named.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
    struct stat candidate {};
    if (::stat(named.filePath(entry).toLocal8Bit().constData(), &candidate) == 0 && candidate.st_dev == own.st_dev &&
        candidate.st_ino == own.st_ino)
      return true;
  }
  return false;
}

// One line on standard output, flushed at once.
inline void say(const QString& line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
  std::fflush(stdout);
}

// The value after `key` in the arguments, or the fallback.
inline QString argument(const QStringList& args, const QString& key, const QString& fallback = {}) {
  const qsizetype i = args.indexOf(key);
  return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

// Reads commands, one per line, from standard input and hands each (trimmed) to
// onCommand; when the input ends, onEnd runs once. Keep the returned notifier alive.
inline std::unique_ptr<QSocketNotifier> watchCommands(QObject* context,
                                                      std::function<void(const QByteArray&)> onCommand,
                                                      std::function<void()> onEnd) {
  auto input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
  auto pending = std::make_shared<QByteArray>();
  QSocketNotifier* notifier = input.get();
  QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, pending, onCommand, onEnd] {
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      notifier->setEnabled(false);
      onEnd();
      return;
    }
    pending->append(buffer, n);
    qsizetype end;
    while ((end = pending->indexOf('\n')) >= 0) {
      const QByteArray command = pending->left(end).trimmed();
      pending->remove(0, end + 1);
      onCommand(command);
    }
  });
  return input;
}

}  // namespace probe_util
