/*
 * Releases three fixed channels through the host's audio service, when there is one; a release
 * that throws is swallowed so the others still get theirs.
 */
#include "sounds_standin.h"

#include "app_host.h"

namespace sounds {

QCoro::Task<void> AppSounds::dispose() {
  _disposed = true;
  if (host::AudioPlayback* audio = app_host::services().audio) {
    for (const char* channel : {"message", "call", "preview"}) {
      try {
        audio->release(QString::fromLatin1(channel));
      } catch (...) {
      }
    }
  }
  co_return;
}

AppSounds& appSounds() {
  static AppSounds sounds;
  return sounds;
}

}  // namespace sounds
