#pragma once
// The app's sounds: the new-message sound, the ringback of an outgoing call, the ringtone
// of an incoming call, the call-end sound and the previews of the settings dialog.
//
// AppSounds (one, sounds::appSounds()) owns two playback channels, each with a generation
// counter: every step of a playback re-checks it after its wait, so a sound that was asked
// for and then superseded never starts late. The ringtone comes from the `ringtone`
// setting: one of the eight built-in ringtones, a sound file of the user's, or "system",
// which on the desktop is the default built-in ringtone. CallSounds turns the node's call
// events into ringback, ringtone and call-end sound. Playback is the host's audio service.
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "records/calls.h"
#include "timing.h"

namespace host {
class AudioPlayback;
}

namespace sounds {

inline const QString kMessageSound = QStringLiteral("sounds/message.wav");
inline const QString kCallEndSound = QStringLiteral("sounds/call_end.wav");
inline const QString kRingbackSound = QStringLiteral("sounds/ringback.wav");
inline const QString kDefaultRingtone = QStringLiteral("sounds/ringtone.wav");

}  // namespace sounds

// A built-in ringtone: the setting value "builtin:<file name>" and its label.
struct Ringtone {
  QString id;
  QString label;
  // "sounds/" and the file name.
  QString asset() const;
  // The eight, in display order.
  static const QList<Ringtone>& builtIn();
  static std::optional<Ringtone> find(const QString& id);
};

enum class RingtoneKind { builtin, file, system };

struct ResolvedRingtone {
  RingtoneKind kind = RingtoneKind::builtin;
  QString source;                  // asset path or file path
  std::optional<QString> trouble;  // a problem text for the user
};

namespace sounds {

// The setting resolved, with the file of a "file:" setting checked at once.
ResolvedRingtone resolveRingtone(const QString& setting);
// The resolved trouble, else the last ring-out problem.
std::optional<QString> ringtoneTrouble(const QString& setting);
// The path of a "file:" setting, else nothing.
std::optional<QString> ringtonePath(const QString& setting);
// The part after the last "/" or "\"; the whole path when there is neither or nothing follows.
QString ringtoneFileName(const QString& path);
// The file kinds the settings dialog offers.
const QStringList& ringtoneFileExtensions();
// The device ringtone exists only on phones.
inline constexpr bool _androidHere = false;

}  // namespace sounds

// One playback channel of the host's audio service.
class AudioChannel {
 public:
  explicit AudioChannel(QString name);
  // Plays an asset (a path under the app's assets folder). Errors are logged.
  QCoro::Task<void> play(QString asset, double volume, bool loop = false);
  // Plays a file of the device at volume 1: true when it started playing (even when it
  // was then stopped because superseded), false when superseded first or failed.
  QCoro::Task<bool> playFile(QString path, bool loop);
  QCoro::Task<void> stop();
  QCoro::Task<void> dispose();
  int generation() const { return *_generation; }
  const QString& name() const { return _name; }

 private:
  // The steps of a playback; false when superseded. Raises what the host raises.
  QCoro::Task<bool> _run(QString source, double volume, bool loop);
  QString _name;
  // Shared with the steps still running, which may outlive the channel.
  std::shared_ptr<int> _generation = std::make_shared<int>(0);
  bool _created = false;
};

// The device ringtone (phones only; never started on the desktop).
class PlatformSystemRingtone {
 public:
  QCoro::Task<bool> start();
  QCoro::Task<void> stop();
};

class AppSounds {
 public:
  // clock: for the message sound's 1 s rule (the default clock when null).
  explicit AppSounds(timing::Clock* clock = nullptr);
  ~AppSounds();

  // False when a message sound started less than 1 s ago.
  bool playMessage();
  void playCallEnd();
  void startRingback();
  void startRingtone(const QString& setting);
  void stopCall();
  void preview(const QString& asset, double volume);
  void previewRingtone(const QString& setting);
  void stopPreview();
  QCoro::Task<void> dispose();

  int callGeneration() const { return _callGeneration; }
  int previewGeneration() const { return _previewGeneration; }
  const std::optional<QString>& lastTrouble() const { return _lastTrouble; }
  void setLastTrouble(std::optional<QString> trouble) { _lastTrouble = std::move(trouble); }
  bool systemRinging() const { return _systemRinging; }
  // The channels, made on first use.
  std::shared_ptr<AudioChannel> callChannel();
  std::shared_ptr<AudioChannel> effectsChannel();
  static inline const QString kCallChannelName = QStringLiteral("call");
  static inline const QString kEffectsChannelName = QStringLiteral("effects");

  // Tests: the clock of the 1 s rule.
  void setClockForTesting(timing::Clock* clock) { _clock = clock; }

 private:
  QCoro::Task<void> _ringOut(int generation, ResolvedRingtone ringtone);
  void _run(const QString& what, std::function<QCoro::Task<void>()> work);
  timing::Clock& clock() const { return _clock != nullptr ? *_clock : timing::defaultClock(); }

  timing::Clock* _clock;
  std::shared_ptr<AudioChannel> _callChannel;
  std::shared_ptr<AudioChannel> _effectsChannel;
  PlatformSystemRingtone _systemRingtone;
  int _callGeneration = 0;
  int _previewGeneration = 0;
  bool _systemRinging = false;
  std::optional<qint64> _lastMessageAt;  // monotonic ms
  std::optional<QString> _lastTrouble;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

namespace sounds {
// The app's one AppSounds, made on first use.
AppSounds& appSounds();
}  // namespace sounds

// Ringback, ringtone and call-end sound, driven by the node's call events.
class CallSounds : public QObject {
  Q_OBJECT
 public:
  using CurrentCall = std::function<std::shared_ptr<CallSession>()>;
  using Enabled = std::function<bool()>;
  using RingtoneSetting = std::function<QString()>;
  static constexpr qint64 kWatchdogMs = 300;

  // events: an object with a signal callEvent(const CallEvent&) (the node, or its shell
  // interface). The timers run on the clock.
  template <typename Events>
  CallSounds(CurrentCall currentCall, Enabled enabled, Events* events, RingtoneSetting ringtoneSetting,
             AppSounds& sounds = sounds::appSounds(), timing::Clock& clock = timing::defaultClock())
      : CallSounds(std::move(currentCall), std::move(enabled), std::move(ringtoneSetting), sounds, clock) {
    _subscription = connect(events, &Events::callEvent, this, &CallSounds::onEvent);
  }
  ~CallSounds() override;

  void onEvent(const CallEvent& event);
  void stop();
  QCoro::Task<void> dispose();
  const std::optional<QString>& ringingCid() const { return _ringingCid; }

 private:
  CallSounds(CurrentCall currentCall, Enabled enabled, RingtoneSetting ringtoneSetting, AppSounds& sounds,
             timing::Clock& clock);
  void _startLoop(const std::shared_ptr<CallSession>& call, bool ringtone);

  CurrentCall _currentCall;
  Enabled _enabled;
  RingtoneSetting _ringtoneSetting;
  AppSounds& _sounds;
  timing::Clock& _clock;
  std::optional<QString> _ringingCid;
  std::unique_ptr<timing::Timer> _watchdog;
  QMetaObject::Connection _subscription;
};
