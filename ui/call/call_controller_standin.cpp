/*
 * Records requested calls in startedCalls instead of placing them, and runs the call sounds on the
 * chat node from construction until dispose.
 */
#include "call_controller_standin.h"

#include "node/chat_node.h"
#include "node_starter.h"
#include "sounds.h"

CallController::CallController(AppNode* node, QObject* parent) : QObject(parent), _node(node) {
  // The call sounds react to the node's call events from the start.
  if (ChatNode* chat = node != nullptr ? node->chatNode() : nullptr) {
    _sounds = std::make_unique<CallSounds>([chat] { return chat->currentCall(); },
                                           [chat] { return chat->settings().callSounds; }, chat,
                                           [chat] { return chat->settings().ringtone; });
  }
}

// Defined here because unique_ptr needs the complete CallSounds to delete it, and the header only
// forward-declares that type.
CallController::~CallController() = default;

void CallController::dispose() {
  _disposed = true;
  if (_sounds) _sounds->stop();
  _sounds.reset();
}

QCoro::Task<void> CallController::startCall(QString peerId, CallMedia media) {
  startedCalls << peerId + u' ' + calls::mediaName(media);
  co_return;
}
