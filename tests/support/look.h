#pragma once
// Screenshots for looking at a screen as a user would. A test that builds a screen calls
// look::save once the state it wants to show is there; nothing happens unless
// TESSARO_LOOK_DIR names a folder. scripts/look runs a test under Xvfb in a network
// namespace of its own with that set.
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QQuickWindow>
#include <QString>
#include <QTest>
#include <QtGlobal>

namespace look {

inline bool wanted() { return qEnvironmentVariableIsSet("TESSARO_LOOK_DIR"); }

// The window's frame once it stops changing: transitions, pictures decoded on workers and
// layouts that settle over a few frames all end before the picture is taken. Gives the
// last frame after `timeoutMs` when the window keeps moving (a busy indicator).
inline QImage settledFrame(QQuickWindow* window, int timeoutMs = 3000) {
  QImage frame = window->grabWindow();
  const QDeadlineTimer deadline(timeoutMs);
  int same = 0;
  while (same < 3 && !deadline.hasExpired()) {
    QTest::qWait(16);  // one frame of a 60 Hz screen between looks
    QImage next = window->grabWindow();
    same = next == frame ? same + 1 : 0;
    frame = std::move(next);
  }
  return frame;
}

// Writes <TESSARO_LOOK_DIR>/<name>.png from the window's settled frame; answers the file,
// or an empty text when screenshots are not wanted or the frame could not be taken.
inline QString save(QQuickWindow* window, const QString& name) {
  if (!wanted() || window == nullptr) return {};
  const QDir dir(qEnvironmentVariable("TESSARO_LOOK_DIR"));
  if (!QDir().mkpath(dir.path())) return {};
  const QImage frame = settledFrame(window);
  if (frame.isNull()) return {};
  const QString file = dir.filePath(name + QStringLiteral(".png"));
  return frame.save(file) ? file : QString();
}

}  // namespace look
