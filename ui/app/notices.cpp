/*
 * Holds one notice text and hides it when a timer ends; show() restarts that timer, so a
 * replacement gets its full time.
 */
#include "notices.h"

NoticeHost::NoticeHost(timing::Clock& clock, QObject* parent) : QObject(parent), _timer(clock) {
  connect(&_timer, &timing::Timer::timeout, this, &NoticeHost::hide);
}

void NoticeHost::show(const QString& text) {
  _timer.stop();
  _text = text;
  _shown = true;
  _timer.start(kShowMs, false);
  emit changed();
}

void NoticeHost::hide() {
  _timer.stop();
  if (!_shown) return;
  _shown = false;
  emit changed();
}
