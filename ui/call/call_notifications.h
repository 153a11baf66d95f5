#pragma once
// System call notices (a full-screen or persistent call notice). This desktop build has
// none: the desktop shell raises the window and shows the ringing notice, so every
// operation here does nothing and the asynchronous ones complete at once.
#include <QString>
#include <qcorotask.h>

class CallNotifications {
 public:
  QCoro::Task<void> init() { co_return; }
  QCoro::Task<void> showIncoming(QString cid, QString callerName, bool video) {
    Q_UNUSED(cid);
    Q_UNUSED(callerName);
    Q_UNUSED(video);
    co_return;
  }
  QCoro::Task<void> showOngoing(QString cid, QString callerName) {
    Q_UNUSED(cid);
    Q_UNUSED(callerName);
    co_return;
  }
  QCoro::Task<void> clear() {
    ++_clears;
    co_return;
  }
  void dispose() {}
  QCoro::Task<bool> canUseFullScreenIntent() { co_return false; }

  // Tests: how often the notices were cleared.
  int clearsForTesting() const { return _clears; }

 private:
  bool _shownIncoming = false;
  bool _shownOngoing = false;
  int _clears = 0;
};
