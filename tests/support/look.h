#pragma once
// Screenshots for looking at a screen as a user would. A test that builds a screen calls
// look::save after it settles; nothing happens unless TESSARO_LOOK_DIR names a folder.
// scripts/look runs a test under Xvfb in a network namespace of its own with that set.
#include <QDir>
#include <QImage>
#include <QQuickWindow>
#include <QString>
#include <QtGlobal>

namespace look {

inline bool wanted() { return qEnvironmentVariableIsSet("TESSARO_LOOK_DIR"); }

// Writes <TESSARO_LOOK_DIR>/<name>.png from the window's current frame; answers the file,
// or an empty text when screenshots are not wanted or the frame could not be taken.
inline QString save(QQuickWindow* window, const QString& name) {
  if (!wanted() || window == nullptr) return {};
  const QDir dir(qEnvironmentVariable("TESSARO_LOOK_DIR"));
  if (!QDir().mkpath(dir.path())) return {};
  const QImage frame = window->grabWindow();
  if (frame.isNull()) return {};
  const QString file = dir.filePath(name + QStringLiteral(".png"));
  return frame.save(file) ? file : QString();
}

}  // namespace look
