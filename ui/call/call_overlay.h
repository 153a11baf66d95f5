#pragma once
// What the call overlay shows of the current call: the incoming card (keyed by the call
// id, with the stranger box and the two-step block) or the call stage (status, peer's
// muted state, split and swap, self-view geometry, the control buttons), and the rules
// behind them. CallOverlay.qml lays it out; every decision is made here.
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

#include "records/calls.h"
#include "timing.h"

class CallController;

namespace call_overlay {

// "Đang gọi…" while calling, "Đang kết nối…" until connected, else the elapsed time.
QString statusText(const CallSession& call, models::Time now);
// Whole minutes (at least two digits, not wrapped at 60) ":" two-digit seconds.
QString elapsedText(qint64 ms);
// The self view: width 0.3 × window width within 140…220; height ×4/3 portrait, ×3/4 else.
QSizeF selfViewSize(double windowWidth, double windowHeight);
// The text about the peer's muted microphone or camera ("" when both are on).
QString peerOffText(bool peerMicOn, bool peerCameraOn, bool video);
QString _peerOff(const CallController& controller);

struct Button {
  QString key;  // mic, camera, layout, switch, end
  QString icon;
  QString tip;
  bool active = false;
  bool danger = false;
};
// The control row, in order: a voice call has the microphone and end buttons only.
QList<Button> buttons(bool video, bool micOn, bool cameraOn, bool split);

}  // namespace call_overlay

class CallOverlayModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(CallController* controller READ controller WRITE setController NOTIFY controllerChanged)
  Q_PROPERTY(double windowWidth MEMBER _windowWidth WRITE setWindowWidth NOTIFY changed)
  Q_PROPERTY(double windowHeight MEMBER _windowHeight WRITE setWindowHeight NOTIFY changed)
  // "none", "incoming" or "stage".
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(QString cid READ cid NOTIFY changed)
  Q_PROPERTY(QString peerId READ peerId NOTIFY changed)
  Q_PROPERTY(QString ownId READ ownId NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(bool video READ video NOTIFY changed)
  Q_PROPERTY(bool portrait READ portrait NOTIFY changed)
  // The card.
  Q_PROPERTY(bool stranger READ stranger NOTIFY changed)
  Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY changed)
  Q_PROPERTY(QString cardSubtitle READ cardSubtitle NOTIFY changed)
  Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
  Q_PROPERTY(bool confirmBlock READ confirmBlock NOTIFY changed)
  Q_PROPERTY(double cardWidth READ cardWidth NOTIFY changed)
  // The stage.
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString topText READ topText NOTIFY changed)
  Q_PROPERTY(QString peerOffText READ peerOffText NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool micOn READ micOn NOTIFY changed)
  Q_PROPERTY(bool cameraOn READ cameraOn NOTIFY changed)
  Q_PROPERTY(bool peerMicOn READ peerMicOn NOTIFY changed)
  Q_PROPERTY(bool peerVideo READ peerVideo NOTIFY changed)
  Q_PROPERTY(bool split READ split NOTIFY changed)
  Q_PROPERTY(bool swapped READ swapped NOTIFY changed)
  Q_PROPERTY(bool showSelfView READ showSelfView NOTIFY changed)
  Q_PROPERTY(double selfViewWidth READ selfViewWidth NOTIFY changed)
  Q_PROPERTY(double selfViewHeight READ selfViewHeight NOTIFY changed)
  Q_PROPERTY(QVariantList buttons READ buttonList NOTIFY changed)

 public:
  explicit CallOverlayModel(QObject* parent = nullptr);
  CallOverlayModel(timing::Clock& clock, QObject* parent);
  ~CallOverlayModel() override;

  CallController* controller() const { return _controller.data(); }
  void setController(CallController* controller);
  void setWindowWidth(double w);
  void setWindowHeight(double h);

  QString mode() const;
  QString cid() const;
  QString peerId() const;
  QString ownId() const;
  QString name() const;
  bool video() const;
  bool portrait() const { return _windowHeight >= _windowWidth; }
  bool stranger() const;
  QString cardTitle() const;
  QString cardSubtitle() const;
  QString fingerprint() const;
  bool confirmBlock() const { return _confirmBlock; }
  double cardWidth() const;
  QString statusText() const;
  QString topText() const;
  QString peerOffText() const;
  QString errorText() const;
  bool micOn() const;
  bool cameraOn() const;
  bool peerMicOn() const;
  bool peerVideo() const;
  bool split() const { return _split; }
  bool swapped() const { return _swapped; }
  bool showSelfView() const;
  double selfViewWidth() const { return call_overlay::selfViewSize(_windowWidth, _windowHeight).width(); }
  double selfViewHeight() const { return call_overlay::selfViewSize(_windowWidth, _windowHeight).height(); }
  QList<call_overlay::Button> buttons() const;
  QVariantList buttonList() const;
  // The button of that key in a row (the buttons property), with "shown" false when the
  // row has no such button.
  Q_INVOKABLE QVariantMap button(const QVariantList& row, const QString& key) const;

  Q_INVOKABLE void askBlock();
  Q_INVOKABLE void cancelBlock();
  Q_INVOKABLE void confirmBlockNow();
  Q_INVOKABLE void accept();
  Q_INVOKABLE void decline();
  Q_INVOKABLE void swap();
  Q_INVOKABLE void press(const QString& key);

 Q_SIGNALS:
  void controllerChanged();
  void changed();

 private:
  void _rebuild();
  std::shared_ptr<CallSession> _call() const;

  timing::Clock& _clock;
  QPointer<CallController> _controller;
  QMetaObject::Connection _subscription;
  QMetaObject::Connection _nodeSubscription;
  std::unique_ptr<timing::Timer> _ticker;
  double _windowWidth = 0;
  double _windowHeight = 0;
  // The card and stage shown, by call id: a new call starts afresh.
  std::optional<QString> _cardCid;
  std::optional<QString> _stageCid;
  bool _confirmBlock = false;
  bool _split = false;
  bool _swapped = false;
};
