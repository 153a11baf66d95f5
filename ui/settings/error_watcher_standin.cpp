/*
 * Keeps the latest error texts in a bounded list and records start and stop as flags.
 */
#include "error_watcher_standin.h"

TheoDoiLoi::TheoDoiLoi(AppNode* node, QString supportDir) : _node(node), _supportDir(std::move(supportDir)) {}

QCoro::Task<void> TheoDoiLoi::start() {
  _started = true;
  co_return;
}

void TheoDoiLoi::ghiNhan(const QString& error, const std::optional<QString>& stack) {
  Q_UNUSED(stack);
  // Makes room before appending: after 51 errors the list holds the 2nd to the 51st.
  if (_seen.size() >= 50) _seen.removeFirst();
  _seen.append(error);
}

QCoro::Task<void> TheoDoiLoi::stop() {
  _stopped = true;
  co_return;
}
