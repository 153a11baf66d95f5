/*
 * Keeps the state of the one notice on screen and works out where its bar goes. Showing a notice
 * replaces text, action, timer and owner connection together, so nothing of the old notice can
 * hide the new one. The timeout, the owner's destruction and act() all end in hide().
 */
#include "notices.h"

#include <algorithm>

NoticeHost::NoticeHost(timing::Clock& clock, QObject* parent) : QObject(parent), _timer(clock) {
  connect(&_timer, &timing::Timer::timeout, this, &NoticeHost::hide);
}

void NoticeHost::show(const QString& text) { showFor(text, kShowMs); }

void NoticeHost::showFor(const QString& text, qint64 ms) {
  _timer.stop();
  disconnect(_ownerGone);
  _text = text;
  _shown = true;
  _actionLabel.clear();
  _action = nullptr;
  _timer.start(ms, false);
  emit changed();
}

void NoticeHost::showAction(const QString& text, const QString& actionLabel, std::function<void()> action,
                            QObject* owner) {
  _timer.stop();
  disconnect(_ownerGone);
  _text = text;
  _shown = true;
  _actionLabel = actionLabel;
  _action = std::move(action);
  if (owner != nullptr) _ownerGone = connect(owner, &QObject::destroyed, this, &NoticeHost::hide);
  emit changed();
}

void NoticeHost::hide() {
  _timer.stop();
  disconnect(_ownerGone);
  _action = nullptr;
  // The timer, the owner connection and the action are dropped in any case; changed() is emitted
  // only when a notice was showing.
  if (!_shown) return;
  _shown = false;
  _actionLabel.clear();
  emit changed();
}

void NoticeHost::act() {
  if (!_shown || !_action) return;
  // Taken out first because hide() clears _action, and run last so that a notice shown by the
  // action itself is not hidden again.
  std::function<void()> action = std::move(_action);
  hide();
  action();
}

void NoticeHost::setDialogCard(const QRectF& card, const QRectF& buttons) {
  if (card == _dialogCard && buttons == _dialogButtons) return;
  _dialogCard = card;
  _dialogButtons = buttons;
  emit dialogCardChanged();
}

double NoticeHost::barY(double areaHeight, double barHeight, const QRectF& card, const QRectF& buttons) {
  // With an area of 600 and a bar of 40 this is 536. A card ending at 500 leaves it there (536 >=
  // 516); one ending at 530 does not (536 < 546), and the bar moves to 552.
  const double bottom = areaHeight - kBarMargin - barHeight;
  if (card.isEmpty() || bottom >= card.bottom() + kBarGap) return bottom;
  // Below the card, closer to the edges.
  const double low = areaHeight - kBarTightMargin - barHeight;
  if (low >= card.bottom() + kBarTightMargin) return low;
  // Above it.
  if (kBarTightMargin + barHeight + kBarTightMargin <= card.top())
    return std::min(kBarMargin, card.top() - kBarTightMargin - barHeight);
  // The card takes (almost) the window's height: over its body at the bottom, clear of
  // its buttons when it has any.
  if (buttons.isEmpty()) return bottom;
  return std::max(0.0, std::min(bottom, buttons.top() - kBarGap - barHeight));
}
