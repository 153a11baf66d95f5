/*
 * Resolves the ringtone setting to a playable source and plays the app's sounds on two channels,
 * one for call loops and one for effects and previews. Call events enter at CallSounds, which
 * starts or stops loops on AppSounds, and that runs AudioChannel coroutines in the background.
 * Nothing waits for those coroutines, so counters keep them in order: a play or stop raises a
 * generation number, and a coroutine that finds another number after an await knows it has been
 * overtaken. Starting a loop or a preview therefore begins with a stop, and the number is read
 * after it.
 */
#include "sounds.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "app_host.h"
#include "async.h"
#include "host_api.h"
#include "store/app_log.h"
#include "store/settings.h"

// ---- Ringtone ----

QString Ringtone::asset() const { return QStringLiteral("sounds/") + id.mid(QStringLiteral("builtin:").size()); }

// The list is built on the first call, so the labels keep the language in force then. Each id must
// start with "builtin:", because asset() cuts off that many characters: "builtin:ringtone.wav"
// becomes "sounds/ringtone.wav".
const QList<Ringtone>& Ringtone::builtIn() {
  static const QList<Ringtone> all = {
      {QStringLiteral("builtin:ringtone.wav"), QCoreApplication::translate("sounds", "Hai nốt")},
      {QStringLiteral("builtin:ringtone_chime.wav"), QCoreApplication::translate("sounds", "Chuông gió")},
      {QStringLiteral("builtin:ringtone_classic.wav"), QCoreApplication::translate("sounds", "Điện thoại bàn")},
      {QStringLiteral("builtin:ringtone_soft.wav"), QCoreApplication::translate("sounds", "Nhẹ nhàng")},
      {QStringLiteral("builtin:ringtone_sunrise.wav"), QCoreApplication::translate("sounds", "Bình minh")},
      {QStringLiteral("builtin:ringtone_zither.wav"), QCoreApplication::translate("sounds", "Đàn tranh")},
      {QStringLiteral("builtin:ringtone_lively.wav"), QCoreApplication::translate("sounds", "Rộn ràng")},
      {QStringLiteral("builtin:ringtone_bell.wav"), QCoreApplication::translate("sounds", "Chuông ngân")},
  };
  return all;
}

std::optional<Ringtone> Ringtone::find(const QString& id) {
  for (const Ringtone& r : builtIn())
    if (r.id == id) return r;
  return std::nullopt;
}

// ---- resolving the setting ----

namespace sounds {

namespace {
// The fallback for a setting that can't be used. Trouble is the text for the user and stays empty
// when there is nothing to report.
ResolvedRingtone defaultRingtone(std::optional<QString> trouble = std::nullopt) {
  return {RingtoneKind::builtin, kDefaultRingtone, std::move(trouble)};
}
const QString kFilePrefix = QStringLiteral("file:");
}  // namespace

// Both separators are recognised on any system, so "C:\music\a.mp3" gives "a.mp3". A path that
// ends in a separator is returned whole, since cutting it would leave an empty name in the
// messages.
QString ringtoneFileName(const QString& path) {
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  if (cut < 0 || cut == path.size() - 1) return path;
  return path.mid(cut + 1);
}

// Gives a path only for a "file:" value, without checking that the file exists:
// "file:/music/a.mp3" gives "/music/a.mp3".
std::optional<QString> ringtonePath(const QString& setting) {
  const QString value = settings::ringtoneFrom(setting);
  if (!value.startsWith(kFilePrefix)) return std::nullopt;
  return value.mid(kFilePrefix.size());
}

const QStringList& ringtoneFileExtensions() {
  static const QStringList extensions = {QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("m4a")};
  return extensions;
}

ResolvedRingtone resolveRingtone(const QString& setting) {
  const QString value = settings::ringtoneFrom(setting);
  if (value == QLatin1String("system")) return defaultRingtone();  // no device ringtone here
  if (!value.startsWith(kFilePrefix)) {
    // An id that is not in the built-in list falls back to the default without any trouble text.
    if (const std::optional<Ringtone> builtIn = Ringtone::find(value))
      return {RingtoneKind::builtin, builtIn->asset(), std::nullopt};
    return defaultRingtone();
  }
  const QString path = value.mid(kFilePrefix.size());
  const QString name = ringtoneFileName(path);
  const QFileInfo info(path);
  // Existence is tested apart from opening, so that the user is told whether the file is gone or
  // merely can't be read.
  if (!info.exists())
    return defaultRingtone(
        QCoreApplication::translate("sounds", "Không còn thấy tệp \"") + name +
        QCoreApplication::translate("sounds",
                                    "\" nên máy đang đổ chuông mặc định. Tệp có thể đã bị xóa, đổi tên, hoặc "
                                    "nằm trong ổ đĩa chưa cắm."));
  QFile file(path);
  // Opening the file is the actual test of read access; it closes again when this function
  // returns. A directory is turned away before the attempt, so errorString() would have nothing to
  // say about it and the log gets its own text.
  if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
    const QString error = info.isFile() ? file.errorString() : QStringLiteral("not a regular file");
    AppLog::info(QStringLiteral("Không đọc được tệp nhạc chuông ") + path + QStringLiteral(": ") + error);
    return defaultRingtone(
        QCoreApplication::translate("sounds", "Không mở được tệp \"") + name +
        QCoreApplication::translate("sounds", "\" nên máy đang đổ chuông mặc định. Hãy chọn lại một tệp khác."));
  }
  if (file.size() == 0)
    return defaultRingtone(
        QCoreApplication::translate("sounds", "Tệp \"") + name +
        QCoreApplication::translate("sounds", "\" rỗng nên không phát được; máy đang đổ chuông mặc định."));
  // The bare path is the source here, whereas a built-in sound is an asset name that
  // AudioChannel::play later completes with its prefix.
  return {RingtoneKind::file, path, std::nullopt};
}

// The setting is checked afresh first. Only if that finds nothing does the trouble from actual
// ringing count, such as a format that opens but can't be played.
std::optional<QString> ringtoneTrouble(const QString& setting) {
  ResolvedRingtone resolved = resolveRingtone(setting);
  if (resolved.trouble) return resolved.trouble;
  return appSounds().lastTrouble();
}

AppSounds& appSounds() {
  static AppSounds* sounds = new AppSounds;  // lives to the end: sounds may be asked for at exit
  return *sounds;
}

}  // namespace sounds

// ---- AudioChannel ----

namespace {
// Looked up for each step and not stored. The channel methods call it inside their try blocks, so
// a host without audio ends up in the log.
host::AudioPlayback& audio() {
  host::AudioPlayback* a = app_host::services().audio;
  if (a == nullptr) throw host::ServiceError("no audio playback");
  return *a;
}
}  // namespace

AudioChannel::AudioChannel(QString name) : _name(std::move(name)) {}

// Returns false when a newer play or stop took over before the sound was started, and true once
// play has been called. The name and the counter are held as locals, so nothing after the first
// await touches the channel object.
QCoro::Task<bool> AudioChannel::_run(QString source, double volume, bool loop) {
  const std::shared_ptr<int> generation = _generation;
  const QString channel = _name;
  const int g = ++*generation;
  // Set before the first host call, so that stop() and dispose() still clean up if one of the
  // steps below fails.
  _created = true;
  // The old sound is stopped first, so that it is not heard with the looping and volume of the new
  // one.
  co_await audio().stop(channel);
  if (*generation != g) co_return false;
  co_await audio().setLooping(channel, loop);
  if (*generation != g) co_return false;
  co_await audio().setVolume(channel, volume);
  if (*generation != g) co_return false;
  co_await audio().play(channel, source);
  // A stop requested while play was pending may have reached the player before the sound began, so
  // the sound is stopped again here.
  if (*generation != g) co_await audio().stop(channel);
  co_return true;
}

QCoro::Task<void> AudioChannel::play(QString asset, double volume, bool loop) {
  const std::shared_ptr<int> generation = _generation;
  // Foresees the number _run will take. From 4, asked is 5 and _run sets 5; a stop() in between
  // makes it 6, and an error that arrives then is not logged.
  const int asked = *generation + 1;
  try {
    co_await _run(QStringLiteral("asset:assets/") + asset, volume, loop);
  } catch (...) {
    // A sound stopped or replaced before it started is no failure: it was not wanted any more.
    if (*generation == asked)
      AppLog::info(QStringLiteral("Không phát được âm thanh ") + asset + QStringLiteral(": ") +
                   async::describe(std::current_exception()));
  }
}

// The result lets _ringOut fall back to the default sound. False means failed or overtaken, so the
// caller needs its own generation check to tell the two apart.
QCoro::Task<bool> AudioChannel::playFile(QString path, bool loop) {
  const std::shared_ptr<int> generation = _generation;
  const int asked = *generation + 1;
  try {
    co_return co_await _run(path, 1.0, loop);
  } catch (...) {
    if (*generation == asked)
      AppLog::info(QStringLiteral("Không phát được tệp âm thanh ") + path + QStringLiteral(": ") +
                   async::describe(std::current_exception()));
  }
  co_return false;
}

QCoro::Task<void> AudioChannel::stop() {
  // Raised before the early return and the await, so a _run waiting between two steps backs out at
  // its next check.
  ++*_generation;
  if (!_created) co_return;
  try {
    co_await audio().stop(_name);
  } catch (...) {
    AppLog::info(QStringLiteral("Không dừng được âm thanh: ") + async::describe(std::current_exception()));
  }
}

QCoro::Task<void> AudioChannel::dispose() {
  ++*_generation;
  // The exchange makes a second dispose() do nothing, while a later play marks the channel as
  // created again.
  if (!std::exchange(_created, false)) co_return;
  try {
    co_await audio().stop(_name);
    co_await audio().release(_name);
  } catch (...) {
    AppLog::info(QStringLiteral("Không đóng được kênh âm thanh: ") + async::describe(std::current_exception()));
  }
}

// ---- the device ringtone ----

QCoro::Task<bool> PlatformSystemRingtone::start() {
  // No platform channel answers on the desktop.
  AppLog::info(QStringLiteral("Không phát được nhạc chuông của máy: no handler on this system"));
  // False sends _ringOut on to the default ringtone.
  co_return false;
}

QCoro::Task<void> PlatformSystemRingtone::stop() {
  AppLog::info(QStringLiteral("Không dừng được nhạc chuông của máy: no handler on this system"));
  co_return;
}

// ---- AppSounds ----

AppSounds::AppSounds(timing::Clock* clock) : _clock(clock) {}
// Running coroutines share this flag and test it after an await, before they touch members of the
// destroyed object.
AppSounds::~AppSounds() { *_alive = false; }

// Made on first use, so a sound asked for after dispose() gets a new channel. Callers capture the
// shared pointer, which keeps the channel alive until their task ends.
std::shared_ptr<AudioChannel> AppSounds::callChannel() {
  if (!_callChannel) _callChannel = std::make_shared<AudioChannel>(kCallChannelName);
  return _callChannel;
}

std::shared_ptr<AudioChannel> AppSounds::effectsChannel() {
  if (!_effectsChannel) _effectsChannel = std::make_shared<AudioChannel>(kEffectsChannelName);
  return _effectsChannel;
}

void AppSounds::_run(const QString& what, std::function<QCoro::Task<void>()> work) {
  async::guard(what, std::move(work));
}

bool AppSounds::playMessage() {
  const qint64 now = clock().monotonicMs();
  // At most one message sound per second. A refused one does not move the mark: with messages at
  // 0, 600 and 1100 ms, the first and third play. The monotonic clock keeps changes of the system
  // time out of this.
  if (_lastMessageAt && now - *_lastMessageAt < 1'000) return false;
  _lastMessageAt = now;
  auto channel = effectsChannel();
  _run(QStringLiteral("phát âm thanh tin nhắn"), [channel] { return channel->play(sounds::kMessageSound, 0.5); });
  return true;
}

void AppSounds::playCallEnd() {
  // The loop is stopped on the call channel and the closing sound goes to the effects channel, so
  // the pending stop can't silence it.
  stopCall();
  auto channel = effectsChannel();
  _run(QStringLiteral("phát âm thanh kết thúc cuộc gọi"),
       [channel] { return channel->play(sounds::kCallEndSound, 0.5); });
}

void AppSounds::startRingback() {
  stopCall();
  auto channel = callChannel();
  _run(QStringLiteral("phát chuông chờ"), [channel] { return channel->play(sounds::kRingbackSound, 0.6, true); });
}

void AppSounds::startRingtone(const QString& setting) {
  stopCall();
  // Read after stopCall(), which raises the number; a value taken earlier would make this ring
  // look overtaken from the start.
  const int g = _callGeneration;
  ResolvedRingtone resolved = sounds::resolveRingtone(setting);
  _run(QStringLiteral("đổ chuông"), [this, g, resolved] { return _ringOut(g, resolved); });
}

QCoro::Task<void> AppSounds::_ringOut(int generation, ResolvedRingtone ringtone) {
  const std::shared_ptr<bool> alive = _alive;
  // Also clears the trouble of an earlier ring when this ringtone resolved without any.
  _lastTrouble = ringtone.trouble;
  const std::shared_ptr<AudioChannel> channel = callChannel();
  switch (ringtone.kind) {
    case RingtoneKind::system: {
      _systemRinging = true;
      const bool started = co_await _systemRingtone.start();
      if (!*alive) co_return;
      if (_callGeneration != generation) {
        co_await _systemRingtone.stop();
        co_return;
      }
      if (started) co_return;
      _lastTrouble = QCoreApplication::translate(
          "sounds", "Máy không phát được nhạc chuông của điện thoại nên đang dùng chuông mặc định của app.");
      break;
    }
    case RingtoneKind::builtin:
      if (_callGeneration == generation) co_await channel->play(ringtone.source, 1.0, true);
      co_return;
    case RingtoneKind::file: {
      const bool started = co_await channel->playFile(ringtone.source, true);
      // The alive flag comes first because the next test reads a member. A changed generation
      // means the call was answered or replaced, so the failed start must not bring up the default
      // sound.
      if (!*alive || _callGeneration != generation || started) co_return;
      _lastTrouble = QCoreApplication::translate("sounds", "Không phát được tệp \"") +
                     sounds::ringtoneFileName(ringtone.source) +
                     QCoreApplication::translate(
                         "sounds", "\"; máy đang đổ chuông mặc định. Định dạng này có thể máy không mở được.");
      break;
    }
  }
  // Reached only when the chosen ringtone could not be started. The generation is tested once more
  // so that a call already stopped stays silent.
  if (_callGeneration == generation) co_await channel->play(sounds::kDefaultRingtone, 1.0, true);
}

void AppSounds::stopCall() {
  // The number goes up before the stop is queued, so a _ringOut still waiting can't start its
  // fallback afterwards.
  ++_callGeneration;
  auto channel = callChannel();
  _run(QStringLiteral("dừng chuông"), [channel] { return channel->stop(); });
  if (_systemRinging) {
    _systemRinging = false;
    _run(QStringLiteral("dừng chuông"), [this] { return _systemRingtone.stop(); });
  }
}

void AppSounds::preview(const QString& asset, double volume) {
  stopPreview();
  auto channel = effectsChannel();
  _run(QStringLiteral("nghe thử"), [channel, asset, volume] { return channel->play(asset, volume); });
}

// Previews share the effects channel with the message and call-end sounds, so one of those still
// playing is cut off too.
void AppSounds::stopPreview() {
  ++_previewGeneration;
  auto channel = effectsChannel();
  _run(QStringLiteral("dừng nghe thử"), [channel] { return channel->stop(); });
  if (_systemRinging) {
    _systemRinging = false;
    _run(QStringLiteral("dừng nghe thử"), [this] { return _systemRingtone.stop(); });
  }
}

void AppSounds::previewRingtone(const QString& setting) {
  stopPreview();
  // Taken after stopPreview() for the same reason as in startRingtone.
  const int g = _previewGeneration;
  const ResolvedRingtone resolved = sounds::resolveRingtone(setting);
  auto channel = effectsChannel();
  const std::shared_ptr<bool> alive = _alive;
  _run(QStringLiteral("nghe thử nhạc chuông"), [this, g, resolved, channel, alive]() -> QCoro::Task<void> {
    switch (resolved.kind) {
      case RingtoneKind::system: {
        _systemRinging = true;
        co_await _systemRingtone.start();
        if (*alive && _previewGeneration != g) co_await _systemRingtone.stop();
        co_return;
      }
      case RingtoneKind::file:
        // Played once and not looped. The result is not used: a file that resolves but won't play
        // stays silent in a preview, with no default in its place.
        co_await channel->playFile(resolved.source, false);
        co_return;
      case RingtoneKind::builtin:
        co_await channel->play(resolved.source, 1.0);
        co_return;
    }
  });
}

QCoro::Task<void> AppSounds::dispose() {
  stopCall();
  stopPreview();
  // Both members are emptied before the first await, so a sound requested meanwhile gets a fresh
  // channel and not one that is being released.
  std::shared_ptr<AudioChannel> call = std::exchange(_callChannel, nullptr);
  std::shared_ptr<AudioChannel> effects = std::exchange(_effectsChannel, nullptr);
  if (call) co_await call->dispose();
  if (effects) co_await effects->dispose();
}

// ---- CallSounds ----

CallSounds::CallSounds(CurrentCall currentCall, Enabled enabled, RingtoneSetting ringtoneSetting, AppSounds& sounds,
                       timing::Clock& clock)
    : _currentCall(std::move(currentCall)),
      _enabled(std::move(enabled)),
      _ringtoneSetting(std::move(ringtoneSetting)),
      _sounds(sounds),
      _clock(clock) {}

// Here the timer is destroyed at once, unlike in stop(), and the sounds are left as they are.
CallSounds::~CallSounds() {
  QObject::disconnect(_subscription);
  _watchdog.reset();
}

void CallSounds::onEvent(const CallEvent& event) {
  switch (event.kind) {
    case CallEventKind::started:
      if (event.call) _startLoop(event.call, false);
      break;
    case CallEventKind::incoming:
      if (event.call) _startLoop(event.call, true);
      break;
    case CallEventKind::answered:
    case CallEventKind::accepted:
      stop();
      break;
    case CallEventKind::ended:
      stop();
      // Only a call that was connected gets the closing sound; one that was missed or refused ends
      // in silence.
      if (event.call && event.call->connectedAt && _enabled()) _sounds.playCallEnd();
      break;
    default:
      break;
  }
}

void CallSounds::_startLoop(const std::shared_ptr<CallSession>& call, bool ringtone) {
  // Comes before the enabled check, so an earlier loop ends even when sounds have since been
  // switched off.
  stop();
  if (!_enabled()) return;
  _ringingCid = call->cid;
  if (ringtone)
    _sounds.startRingtone(_ringtoneSetting());
  else
    _sounds.startRingback();
  // Ends the loop if the event that should stop it never arrives.
  _watchdog = std::make_unique<timing::Timer>(_clock);
  connect(_watchdog.get(), &timing::Timer::timeout, this, [this] {
    const std::shared_ptr<CallSession> current = _currentCall();
    // The loop goes on only while the current call is the one it was started for and is still
    // ringing or calling. If it rings for call A and the current call is now B, the ids differ and
    // it stops.
    const bool keep = current && current->isLive() && _ringingCid && current->cid == *_ringingCid &&
                      (current->state == CallState::ringing || current->state == CallState::calling);
    if (!keep) stop();
  });
  _watchdog->start(kWatchdogMs, true);
}

// May be called at any time, with or without a loop. Releasing the timer leaves _watchdog empty
// for the next _startLoop, and stopCall() runs in either case.
void CallSounds::stop() {
  if (_watchdog) {
    _watchdog->stop();
    _watchdog.release()->deleteLater();  // its slot may be the caller
  }
  _ringingCid.reset();
  _sounds.stopCall();
}

QCoro::Task<void> CallSounds::dispose() {
  stop();
  QObject::disconnect(_subscription);
  co_return;
}
