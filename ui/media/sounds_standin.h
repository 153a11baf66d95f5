#pragma once
// STAND-IN for the app's sound player, until the sounds land: it owns no player yet, so
// disposing it only releases the audio channels the app's sounds use.
#include <qcorotask.h>

namespace sounds {

class AppSounds {
 public:
  // Releases the players; safe to call more than once.
  QCoro::Task<void> dispose();
  bool disposed() const { return _disposed; }

 private:
  bool _disposed = false;
};

AppSounds& appSounds();

}  // namespace sounds
