/*
 * Plays the media engine in call tests without touching any media. Operations pass through
 * EngineScript::step, which logs, then waits, then fails as the test has set it; the device check
 * follows its own shorter path. The test shares the script with the engine and reads the log and
 * the made objects from it. The script owns those objects and they refer back to it weakly, so no
 * ownership cycle forms. Events travel the other way: the test calls report* on a connection,
 * which calls the handlers the app has set.
 */
#pragma once
// A scripted media engine for call tests. Every operation is written to `log` ("create",
// "media", "offer", "answer", "local offer", "remote answer", "candidate <text>", "track
// audio", "stop audio", "dispose stream", "close", "dispose", "switch camera"); an
// operation named in `failOn` throws CallEngineError; one named in `gates` waits until
// its completion is completed ("check" for the device check, which is counted in
// `checks`, not logged). `microphone` and `camera` say which devices the machine has. The
// test drives the connection's callbacks through ScriptedConnection::report*.
//
// Header-only: the test-support library does not link the app.
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include "async.h"
#include "call_engine.h"

namespace calltest {

class ScriptedConnection;
class ScriptedStream;

struct EngineScript {
  QStringList log;
  QSet<QString> failOn;
  // Keyed, like failOn, by the short step name and not by the log entry: adding an audio track
  // logs "track audio" but is held or failed under "track", which covers a video track too.
  QHash<QString, async::Completion<void>> gates;
  // Stored before the step runs, so a test can read them even while the operation is held or after
  // it failed.
  Json lastConfiguration;
  Json lastConstraints;
  bool released = false;
  bool microphone = true;
  bool camera = true;
  int checks = 0;
  // What the engine made, kept here so that an operation that comes back after the engine
  // was destroyed touches nothing of it.
  QList<std::shared_ptr<ScriptedConnection>> connections;
  QList<std::shared_ptr<ScriptedStream>> streams;

  // The order matters: the entry is logged first, so a test sees that an operation was asked for
  // while it is still held or when it goes on to fail.
  QCoro::Task<void> step(QString name, QString entry = {}) {
    log.append(entry.isEmpty() ? name : entry);
    if (gates.contains(name)) {
      // A local completion is awaited, not the element in the hash, so a test may change the hash
      // while the step waits.
      async::Completion<void> gate = gates.value(name);
      QCoro::Task<void> waiting = gate.wait();
      co_await std::move(waiting);
    }
    // Looked up only after the gate, so a failure added while the operation is held still takes
    // effect when it goes on.
    if (failOn.contains(name)) throw CallEngineError(("scripted failure: " + name).toStdString());
  }
  // Counts whole entries: after "track audio" was logged, count("track") is still 0.
  int count(const QString& entry) const { return int(log.count(entry)); }
};

// The made objects hold the script weakly (it holds them).
inline QCoro::Task<void> stepOf(std::weak_ptr<EngineScript> weak, QString name, QString entry = {}) {
  // The locked pointer keeps the script alive for the whole step, waits included. When the script
  // is already gone the operation ends normally, with nothing logged.
  std::shared_ptr<EngineScript> script = weak.lock();
  if (!script) co_return;
  QCoro::Task<void> s = script->step(std::move(name), std::move(entry));
  co_await std::move(s);
}

class ScriptedTrack final : public call_engine::MediaTrack {
 public:
  ScriptedTrack(std::shared_ptr<EngineScript> script, QString kind) : _script(script), _kind(std::move(kind)) {}
  QString kind() const override { return _kind; }
  bool enabled() const override { return _enabled; }
  // Not a step: muting leaves no log entry and cannot be held or failed, so tests look at
  // enabled().
  void setEnabled(bool on) override { _enabled = on; }
  QCoro::Task<void> stop() override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("stop"), QStringLiteral("stop ") + _kind);
    co_await std::move(s);
  }
  QCoro::Task<void> switchCamera() override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("switch camera"));
    co_await std::move(s);
  }

 private:
  std::weak_ptr<EngineScript> _script;
  QString _kind;
  bool _enabled = true;
};

class ScriptedStream final : public call_engine::MediaStream {
 public:
  // The audio track is there in either case and comes first; a video track, when wanted, is the
  // second.
  ScriptedStream(std::shared_ptr<EngineScript> script, QString id, bool video) : _script(script), _id(std::move(id)) {
    _tracks.append(std::make_shared<ScriptedTrack>(script, QStringLiteral("audio")));
    if (video) _tracks.append(std::make_shared<ScriptedTrack>(script, QStringLiteral("video")));
  }
  QString id() const override { return _id; }
  QList<call_engine::TrackPtr> tracks() const override { return _tracks; }
  // Only the step runs. The tracks stay in the list and are not stopped, so "stop audio" shows up
  // in the log only if the app stopped the track itself.
  QCoro::Task<void> dispose() override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("dispose stream"));
    co_await std::move(s);
  }
  // Hands a frame to whoever listens to the stream, whether or not it has a video track.
  void pushFrame(const QVideoFrame& frame, int rotation) { emit videoFrame(frame, rotation); }

 private:
  std::weak_ptr<EngineScript> _script;
  QString _id;
  QList<call_engine::TrackPtr> _tracks;
};

class ScriptedConnection final : public call_engine::PeerConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<EngineScript> script) : _script(std::move(script)) {}

  QCoro::Task<call_engine::SessionDescription> createOffer() override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("offer"));
    co_await std::move(s);
    co_return call_engine::SessionDescription{QStringLiteral("offer"), QStringLiteral("v=0 scripted-offer")};
  }
  QCoro::Task<call_engine::SessionDescription> createAnswer() override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("answer"));
    co_await std::move(s);
    co_return call_engine::SessionDescription{QStringLiteral("answer"), QStringLiteral("v=0 scripted-answer")};
  }
  // The description is stored only after the step, so while it is held, or when it fails, `local`
  // keeps its former value. setRemoteDescription treats `remote` the same way.
  QCoro::Task<void> setLocalDescription(call_engine::SessionDescription d) override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("local"), QStringLiteral("local ") + d.type);
    co_await std::move(s);
    local = d;
  }
  QCoro::Task<void> setRemoteDescription(call_engine::SessionDescription d) override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("remote"), QStringLiteral("remote ") + d.type);
    co_await std::move(s);
    remote = d;
  }
  // Answers at once, outside the steps: empty until setRemoteDescription has finished.
  QCoro::Task<std::optional<call_engine::SessionDescription>> remoteDescription() override { co_return remote; }
  QCoro::Task<void> addCandidate(call_engine::IceCandidate c) override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("candidate"), QStringLiteral("candidate ") + c.candidate);
    co_await std::move(s);
  }
  QCoro::Task<void> addTrack(call_engine::TrackPtr track, call_engine::StreamPtr stream) override {
    Q_UNUSED(stream);
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("track"), QStringLiteral("track ") + track->kind());
    co_await std::move(s);
  }
  call_engine::ConnectionState state() const override { return _state; }
  QString failure() const override { return failureText; }
  void setHandlers(call_engine::ConnectionHandlers h) override { _handlers = std::move(h); }
  void clearHandlers() override { _handlers = {}; }
  // The state turns to closed only after the step succeeded, and onState is not called; a test
  // that wants the report uses reportState. dispose leaves the state as it is.
  QCoro::Task<void> close() override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("close"));
    co_await std::move(s);
    _state = call_engine::ConnectionState::closed;
  }
  QCoro::Task<void> dispose() override {
    QCoro::Task<void> s = stepOf(_script, QStringLiteral("dispose"));
    co_await std::move(s);
  }

  // The engine's reports.
  bool hasHandlers() const { return bool(_handlers.onState); }
  void reportState(call_engine::ConnectionState state) {
    // Stored before the handler runs, so a handler that asks state() already gets the new value.
    _state = state;
    if (_handlers.onState) _handlers.onState(state);
  }
  void reportCandidate(const QString& text) {
    if (_handlers.onLocalCandidate) _handlers.onLocalCandidate({text, QStringLiteral("0"), 0});
  }
  void reportTrack(call_engine::StreamPtr stream, const QString& kind) {
    if (_handlers.onRemoteTrack) _handlers.onRemoteTrack({stream}, kind);
  }

  std::optional<call_engine::SessionDescription> local;
  std::optional<call_engine::SessionDescription> remote;
  QString failureText;

 private:
  std::weak_ptr<EngineScript> _script;
  call_engine::ConnectionState _state = call_engine::ConnectionState::fresh;
  call_engine::ConnectionHandlers _handlers;
};

class ScriptedCallEngine final : public call_engine::CallEngine {
 public:
  explicit ScriptedCallEngine(std::shared_ptr<EngineScript> script) : _script(std::move(script)) {}

  QCoro::Task<call_engine::ConnectionPtr> createConnection(Json configuration) override {
    // The coroutine works on its own pointer from here on, because the engine may be destroyed
    // while the step waits.
    std::shared_ptr<EngineScript> script = _script;
    script->lastConfiguration = configuration;
    QCoro::Task<void> s = script->step(QStringLiteral("create"));
    co_await std::move(s);
    auto connection = std::make_shared<ScriptedConnection>(script);
    // Reached only when the step succeeded, so a failed creation leaves no connection in the list.
    script->connections.append(connection);
    co_return connection;
  }
  QCoro::Task<call_engine::StreamPtr> getUserMedia(Json constraints) override {
    std::shared_ptr<EngineScript> script = _script;
    script->lastConstraints = constraints;
    QCoro::Task<void> s = script->step(QStringLiteral("media"));
    co_await std::move(s);
    // Read after the gate, so unplugging the microphone during a held request counts. The "media"
    // entry is in the log by then.
    if (!script->microphone) throw CallEngineError("scripted: no microphone");
    // Without a camera a video call's stream has no video track.
    const bool video = constraints.contains("video") && constraints["video"].is_object() && script->camera;
    // Ids number the streams made so far: the first is "local-0", the next "local-1". The size is
    // read after the wait and the stream is appended without another one, so overlapping requests
    // get different ids.
    auto stream =
        std::make_shared<ScriptedStream>(script, QStringLiteral("local-%1").arg(script->streams.size()), video);
    script->streams.append(stream);
    co_return stream;
  }
  QCoro::Task<call_engine::Devices> checkDevices(Json constraints) override {
    std::shared_ptr<EngineScript> script = _script;
    ++script->checks;
    // The check does not go through step, so naming "check" in failOn has no effect; a missing
    // microphone is told in `problem`, not thrown.
    if (script->gates.contains(QStringLiteral("check"))) {
      QCoro::Task<void> waiting = script->gates.value(QStringLiteral("check")).wait();
      co_await std::move(waiting);
    }
    call_engine::Devices devices;
    devices.microphone = script->microphone;
    // Says whether this call can use a camera: constraints without a video object give false even
    // on a machine that has one.
    devices.camera = constraints.contains("video") && constraints["video"].is_object() && script->camera;
    if (!script->microphone) devices.problem = QStringLiteral("scripted: no microphone");
    co_return devices;
  }
  // Only marks the script; the connections and streams made so far stay readable.
  void release() override { _script->released = true; }

  const QList<std::shared_ptr<ScriptedConnection>>& connections() const { return _script->connections; }
  const QList<std::shared_ptr<ScriptedStream>>& streams() const { return _script->streams; }

 private:
  std::shared_ptr<EngineScript> _script;
};

}  // namespace calltest
