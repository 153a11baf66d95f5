#include "records/calls.h"

namespace calls {

QString mediaName(CallMedia media) {
  return media == CallMedia::video ? QStringLiteral("video") : QStringLiteral("audio");
}

QString stateName(CallState state) {
  switch (state) {
    case CallState::calling:
      return QStringLiteral("calling");
    case CallState::ringing:
      return QStringLiteral("ringing");
    case CallState::active:
      return QStringLiteral("active");
    case CallState::ended:
      return QStringLiteral("ended");
  }
  return {};
}

QString reasonName(CallEndReason reason) {
  switch (reason) {
    case CallEndReason::hangUp:
      return QStringLiteral("hangUp");
    case CallEndReason::declined:
      return QStringLiteral("declined");
    case CallEndReason::busy:
      return QStringLiteral("busy");
    case CallEndReason::missed:
      return QStringLiteral("missed");
    case CallEndReason::failed:
      return QStringLiteral("failed");
    case CallEndReason::timeout:
      return QStringLiteral("timeout");
    case CallEndReason::cancelled:
      return QStringLiteral("cancelled");
  }
  return {};
}

QString eventKindName(CallEventKind kind) {
  switch (kind) {
    case CallEventKind::started:
      return QStringLiteral("started");
    case CallEventKind::incoming:
      return QStringLiteral("incoming");
    case CallEventKind::ringing:
      return QStringLiteral("ringing");
    case CallEventKind::answered:
      return QStringLiteral("answered");
    case CallEventKind::accepted:
      return QStringLiteral("accepted");
    case CallEventKind::candidate:
      return QStringLiteral("candidate");
    case CallEventKind::peerState:
      return QStringLiteral("peerState");
    case CallEventKind::ended:
      return QStringLiteral("ended");
  }
  return {};
}

}  // namespace calls
