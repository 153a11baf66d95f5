#include "call_controller_standin.h"

#include "node_starter.h"

CallController::CallController(AppNode* node, QObject* parent) : QObject(parent), _node(node) {}

void CallController::dispose() { _disposed = true; }

QCoro::Task<void> CallController::startCall(QString peerId, CallMedia media) {
  startedCalls << peerId + u' ' + calls::mediaName(media);
  co_return;
}
