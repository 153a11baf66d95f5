/*
 * Derives what the call window shows from the controller's current call. The free functions hold
 * the rules for texts, sizes and buttons, and the model's getters apply them to live values on
 * each read. Changes of the controller or node run _rebuild, which resets the view state when the
 * call id changes and then emits changed so that QML reads the getters again. Presses go the other
 * way, to the controller or node, while layout, swap and the block question stay in the model.
 */
#include "call_overlay.h"

#include <QCoreApplication>
#include <QVariantMap>
#include <algorithm>

#include "async.h"
#include "call_controller.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "wire/identity.h"

namespace call_overlay {

// Partial seconds are dropped and a negative time counts as zero: 65,900 ms gives 65 s and
// "01:05", 3,725,000 ms gives "62:05".
QString elapsedText(qint64 ms) {
  const qint64 seconds = std::max<qint64>(0, ms / 1000);
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString statusText(const CallSession& call, models::Time now) {
  // Tested before connectedAt, since an outgoing call that is still calling would otherwise show
  // the connecting text.
  if (call.state == CallState::calling) return QCoreApplication::translate("call_overlay", "Đang gọi…");
  if (!call.connectedAt) return QCoreApplication::translate("call_overlay", "Đang kết nối…");
  return elapsedText(call.duration(now).count());
}

QSizeF selfViewSize(double windowWidth, double windowHeight) {
  // With a 1000 × 700 window, 0.3 × 1000 = 300 is cut to 220, and landscape gives a height of 165.
  // A 400 × 800 window gives 120, raised to 140, and a height of about 187. A square window counts
  // as portrait.
  const double w = std::clamp(0.3 * windowWidth, 140.0, 220.0);
  const bool portrait = windowHeight >= windowWidth;
  return {w, portrait ? w * 4.0 / 3.0 : w * 3.0 / 4.0};
}

QString peerOffText(bool peerMicOn, bool peerCameraOn, bool video) {
  const bool micOff = !peerMicOn;
  // The camera counts in video calls only, so a voice call never reports it as off.
  const bool camOff = video && !peerCameraOn;
  if (micOff && camOff) return QCoreApplication::translate("call_overlay", "Đang tắt tiếng và tắt camera");
  if (micOff) return QCoreApplication::translate("call_overlay", "Đang tắt tiếng");
  if (camOff) return QCoreApplication::translate("call_overlay", "Đã tắt camera");
  return {};
}

QString _peerOff(const CallController& controller) {
  return peerOffText(controller.peerMicOn(), controller.peerCameraOn(), controller.isVideo());
}

QList<Button> buttons(bool video, bool micOn, bool cameraOn, bool split) {
  QList<Button> out;
  // The icon shows the present state, while the tip names what a press will do.
  out.append({QStringLiteral("mic"), micOn ? QStringLiteral("mic") : QStringLiteral("mic_off"),
              micOn ? QCoreApplication::translate("call_overlay", "Tắt tiếng")
                    : QCoreApplication::translate("call_overlay", "Bật tiếng"),
              micOn, false});
  if (video) {
    out.append({QStringLiteral("camera"), cameraOn ? QStringLiteral("videocam") : QStringLiteral("videocam_off"),
                cameraOn ? QCoreApplication::translate("call_overlay", "Tắt camera")
                         : QCoreApplication::translate("call_overlay", "Bật camera"),
                cameraOn, false});
    // Unlike the microphone and camera, the icon here shows the layout a press leads to; active
    // marks the split layout.
    out.append({QStringLiteral("layout"),
                split ? QStringLiteral("picture_in_picture") : QStringLiteral("vertical_split"),
                split ? QCoreApplication::translate("call_overlay", "Hình trong hình")
                      : QCoreApplication::translate("call_overlay", "Chia đôi"),
                split, false});
    out.append({QStringLiteral("switch"), QStringLiteral("cameraswitch"),
                QCoreApplication::translate("call_overlay", "Đổi camera"), true, false});
  }
  out.append({QStringLiteral("end"), QStringLiteral("call_end"),
              QCoreApplication::translate("call_overlay", "Kết thúc"), true, true});
  return out;
}

}  // namespace call_overlay

CallOverlayModel::CallOverlayModel(QObject* parent) : CallOverlayModel(timing::defaultClock(), parent) {}

// The clock is held by reference, so it must outlive the model.
CallOverlayModel::CallOverlayModel(timing::Clock& clock, QObject* parent) : QObject(parent), _clock(clock) {}

CallOverlayModel::~CallOverlayModel() {
  QObject::disconnect(_subscription);
  QObject::disconnect(_nodeSubscription);
}

void CallOverlayModel::setController(CallController* controller) {
  if (controller == _controller) return;
  // Both old connections go first; otherwise the previous controller or its node would keep
  // triggering rebuilds here.
  QObject::disconnect(_subscription);
  QObject::disconnect(_nodeSubscription);
  _controller = controller;
  if (controller != nullptr) {
    _subscription = connect(controller, &CallController::changed, this, &CallOverlayModel::_rebuild);
    // The node's own changes too: a call that ended is gone from the window at once, not
    // after the controller has released its media (the conversation under it, with what
    // arrived meanwhile, shows again).
    if (ChatNode* node = controller->node())
      _nodeSubscription = connect(node, &ChatNode::changes, this, [this] {
        // Without a call shown or live, the node's many other changes concern nothing here.
        if (_cardCid || _stageCid || _call()) _rebuild();
      });
  }
  emit controllerChanged();
  _rebuild();
}

void CallOverlayModel::setWindowWidth(double w) {
  if (w == _windowWidth) return;
  _windowWidth = w;
  emit changed();
}

void CallOverlayModel::setWindowHeight(double h) {
  if (h == _windowHeight) return;
  _windowHeight = h;
  emit changed();
}

std::shared_ptr<CallSession> CallOverlayModel::_call() const {
  if (!_controller) return nullptr;
  auto call = _controller->call();
  // A call that is no longer live counts as no call, so the getters built on this fall back to
  // their empty values even while the controller still returns the session.
  return call && call->isLive() ? call : nullptr;
}

// Compares the call now shown with the one shown before. A mode other than "none" implies a live
// call, so call is not null where its id is read. When a ringing call is accepted, its id moves
// from the card to the stage.
void CallOverlayModel::_rebuild() {
  const auto call = _call();
  const QString m = mode();
  // The card is keyed by the ringing call's id, the stage by the shown call's id.
  const std::optional<QString> cardCid = m == QLatin1String("incoming") ? std::optional(call->cid) : std::nullopt;
  // Other changes during the same ringing call keep an open block question; a new or vanished card
  // closes it, so a confirmation cannot carry over to the next caller.
  if (cardCid != _cardCid) {
    _cardCid = cardCid;
    _confirmBlock = false;
  }
  const std::optional<QString> stageCid = m == QLatin1String("stage") ? std::optional(call->cid) : std::nullopt;
  if (stageCid != _stageCid) {
    // Each stage starts unsplit and unswapped with its own ticker; when the stage goes, the old
    // ticker goes too.
    _stageCid = stageCid;
    _split = false;
    _swapped = false;
    _ticker.reset();
    if (stageCid) {
      _ticker = std::make_unique<timing::Timer>(_clock);
      // The elapsed time is computed on read, so without this signal the shown text would stand
      // still between call events.
      connect(_ticker.get(), &timing::Timer::timeout, this, &CallOverlayModel::changed);
      _ticker->start(1000, true);
    }
  }
  emit changed();
}

QString CallOverlayModel::mode() const {
  const auto call = _call();
  if (!call) return QStringLiteral("none");
  // Every live state other than ringing, outgoing calls included, belongs to the stage.
  return call->state == CallState::ringing ? QStringLiteral("incoming") : QStringLiteral("stage");
}

QString CallOverlayModel::cid() const {
  const auto call = _call();
  return call ? call->cid : QString();
}

QString CallOverlayModel::peerId() const {
  const auto call = _call();
  return call ? call->peer : QString();
}

QString CallOverlayModel::ownId() const {
  ChatNode* node = _controller ? _controller->node() : nullptr;
  return node ? node->identity().id() : QString();
}

QString CallOverlayModel::name() const {
  const auto call = _call();
  if (!call) return {};
  // A non-null call implies a controller, so only the node needs a check; without a node the peer
  // id stands in for the name.
  ChatNode* node = _controller->node();
  return node ? node->groups().memberName(call->peer) : call->peer;
}

bool CallOverlayModel::video() const { return _controller && _controller->isVideo(); }

bool CallOverlayModel::stranger() const {
  const auto call = _call();
  ChatNode* node = _controller ? _controller->node() : nullptr;
  return call && node && node->isStranger(call->peer);
}

QString CallOverlayModel::cardTitle() const { return stranger() ? tr("Người lạ") : name(); }

QString CallOverlayModel::cardSubtitle() const { return video() ? tr("Cuộc gọi video đến") : tr("Cuộc gọi thoại đến"); }

QString CallOverlayModel::fingerprint() const {
  const auto call = _call();
  return call ? identity::fingerprint(call->peer) : QString();
}

// Leaves 40 of the window's width free, up to a width of 320: a window of 300 gives 260, and one
// below 40 gives 0 instead of a negative width.
double CallOverlayModel::cardWidth() const { return std::max(0.0, std::min(320.0, _windowWidth - 40)); }

QString CallOverlayModel::statusText() const {
  const auto call = _call();
  return call ? call_overlay::statusText(*call, models::timeFromMs(_clock.nowMs())) : QString();
}

QString CallOverlayModel::topText() const { return name() + QStringLiteral(" · ") + statusText(); }

QString CallOverlayModel::peerOffText() const { return _controller ? call_overlay::_peerOff(*_controller) : QString(); }

QString CallOverlayModel::errorText() const { return _controller ? _controller->errorTextOrEmpty() : QString(); }

// Without a controller these count as on, so nothing is shown as muted or off.
bool CallOverlayModel::micOn() const { return !_controller || _controller->micOn(); }
bool CallOverlayModel::cameraOn() const { return !_controller || _controller->cameraOn(); }
bool CallOverlayModel::peerMicOn() const { return !_controller || _controller->peerMicOn(); }

bool CallOverlayModel::peerVideo() const {
  // All the conditions must hold: remoteVideo alone is not enough, because the peer can have the
  // camera off.
  return _controller && _controller->isVideo() && _controller->remoteVideo() && _controller->peerCameraOn();
}

bool CallOverlayModel::showSelfView() const { return video() && !_split && cameraOn(); }

QList<call_overlay::Button> CallOverlayModel::buttons() const {
  return call_overlay::buttons(video(), micOn(), cameraOn(), _split);
}

namespace {
QVariantMap toMap(const call_overlay::Button& b) {
  return QVariantMap{{QStringLiteral("key"), b.key},       {QStringLiteral("icon"), b.icon},
                     {QStringLiteral("tip"), b.tip},       {QStringLiteral("active"), b.active},
                     {QStringLiteral("danger"), b.danger}, {QStringLiteral("shown"), true}};
}
}  // namespace

QVariantList CallOverlayModel::buttonList() const {
  QVariantList out;
  for (const call_overlay::Button& b : buttons()) out.append(toMap(b));
  return out;
}

QVariantMap CallOverlayModel::button(const QVariantList& row, const QString& key) const {
  for (const QVariant& entry : row)
    if (entry.toMap().value(QStringLiteral("key")).toString() == key) return entry.toMap();
  // A missing button yields a map with the same keys and empty texts, so QML can bind to it
  // without checking. A voice call's row has no "layout", for example, and returns shown = false.
  QVariantMap hidden = toMap({key, {}, {}, false, false});
  hidden.insert(QStringLiteral("shown"), false);
  return hidden;
}

void CallOverlayModel::askBlock() {
  // First of two steps; the question opens only for a stranger whose call is still ringing.
  if (!stranger() || mode() != QLatin1String("incoming")) return;
  _confirmBlock = true;
  emit changed();
}

void CallOverlayModel::cancelBlock() {
  _confirmBlock = false;
  emit changed();
}

void CallOverlayModel::confirmBlockNow() {
  const auto call = _call();
  ChatNode* node = _controller ? _controller->node() : nullptr;
  // Second step: does nothing unless askBlock opened the question and the call is still live.
  if (!call || !node || !_confirmBlock) return;
  // The task may run after the node is gone, so it holds a guarded pointer and its own copy of the
  // peer id, not the session.
  QPointer<ChatNode> alive(node);
  const QString peer = call->peer;
  // Blocking ends the ringing call as declined, which removes the card.
  async::guard(QStringLiteral("chặn người gọi"), [alive, peer]() -> QCoro::Task<void> {
    if (!alive) co_return;
    QCoro::Task<void> blocking = alive->block(peer);
    co_await std::move(blocking);
  });
}

void CallOverlayModel::accept() {
  if (_controller) _controller->acceptNow();
}

void CallOverlayModel::decline() {
  if (_controller) _controller->declineNow();
}

void CallOverlayModel::swap() {
  // Swapping applies to the split layout only. Leaving that layout keeps the swap, so it is back
  // when the same call is split again.
  if (!_split) return;
  _swapped = !_swapped;
  emit changed();
}

// Microphone, camera, switch and end go to the controller, whose changed signal brings the result
// back through _rebuild. The layout is the model's own state, so that branch must emit changed
// itself. An unknown key does nothing.
void CallOverlayModel::press(const QString& key) {
  if (!_controller) return;
  if (key == QLatin1String("mic")) {
    _controller->toggleMic();
  } else if (key == QLatin1String("camera")) {
    _controller->toggleCamera();
  } else if (key == QLatin1String("layout")) {
    _split = !_split;
    emit changed();
  } else if (key == QLatin1String("switch")) {
    _controller->switchCameraNow();
  } else if (key == QLatin1String("end")) {
    _controller->hangUpNow();
  }
}
