/*
 * Replaces the desktop and the node with objects whose fields the tests set and read directly.
 * FakeHost owns the service fakes and hands them out through its table of pointers; FakeNode is
 * separate and answers from its own sets and maps. Calls made by the shell or the sounds end up in
 * counters, lists and logs, while events go back only when a test raises them or runs a recorded
 * notice's onClick. Answers held by the notifier or the audio wait on a gate until the test
 * releases them, and runToEnd turns the event loop until a task has finished.
 */
#pragma once
// Fakes of the host's window, tray, notifier, display and audio services and of the node
// as the desktop shell and the sounds see it, for the shell's and the sounds' tests. Each
// records what it was asked; the notifier and the audio can hold their answers.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "async.h"
#include "host_api.h"
#include "shell_node.h"

namespace shell_fakes {

// Runs a task to its end on the event loop (with a generous real-time cap) and hands back
// its result; an exception of the task is raised here.
template <typename T>
T runToEnd(QCoro::Task<T> task) {
  // Optional, so that a result type needs no default constructor.
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  // Named first: the coroutine's frame refers to the lambda's captures.
  auto body = [&]() -> QCoro::Task<void> {
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      // Kept and not let out of the coroutine, so that `done` is set after a failure too and the
      // loop below stops at once.
      error = std::current_exception();
    }
    done = true;
  };
  // Kept in a local until the loop is over, as the running coroutine writes to the locals above.
  QCoro::Task<void> runner = body();
  QDeadlineTimer deadline(60'000);
  while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Comes before the `done` check, so a task that failed raises its own exception and not the
  // general one.
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("the task did not end");
  return std::move(*value);
}

// The template stores its result in an optional, which cannot hold void, so the task is wrapped in
// one that returns true. The lambda takes the task as a parameter and captures nothing, so the
// coroutine does not depend on the temporary lambda.
inline void runToEnd(QCoro::Task<void> task) {
  runToEnd([](QCoro::Task<void> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// Listeners under ids that count up from 1 and are not given out twice, so removing an old id
// cannot hit a newer listener. The map is sorted by id, so they are called in the order they were
// added.
template <typename Listener>
class ListenerList {
 public:
  int add(Listener l) {
    _items.insert(++_next, std::move(l));
    return _next;
  }
  void remove(int id) { _items.remove(id); }
  int size() const { return int(_items.size()); }
  template <typename... A>
  void notify(A... args) {
    // A listener may add or remove listeners while it runs. The round goes over a copy: one
    // removed meanwhile is still called this time, and one added waits for the next round.
    const auto copy = _items;
    for (const auto& l : copy) l(args...);
  }

 private:
  QMap<int, Listener> _items;
  int _next = 0;
};

// A window that is nothing but its fields. Showing, hiding or focusing it raises no event by
// itself; a test that wants the shell to hear of a change calls raise().
class FakeWindow : public host::WindowControl {
 public:
  void ensureInitialized() override { ++initialised; }
  // Ready at once: the callback runs before this returns. The title from the options is taken over
  // but not added to `titles`, which records setTitle calls only.
  void waitUntilReadyToShow(const ReadyToShowOptions& o, std::function<void()> whenReady) override {
    options = o;
    title_ = o.title;
    if (whenReady) whenReady();
  }
  void show() override {
    ++shows;
    visible = true;
  }
  // Leaves `focused` as it was; a test that needs a hidden window to lose the focus sets that
  // itself.
  void hide() override {
    ++hides;
    visible = false;
  }
  void focus() override {
    ++focuses;
    focused = true;
  }
  bool isVisible() const override {
    // Only the two queries fail this way; showing, hiding and focusing still work while
    // failQueries is set.
    if (failQueries) throw host::ServiceError("asked too early");
    return visible;
  }
  bool isFocused() const override {
    if (failQueries) throw host::ServiceError("asked too early");
    return focused;
  }
  void setTitle(const QString& t) override {
    title_ = t;
    titles << t;
  }
  QString title() const override { return title_; }
  QRect geometry() const override { return {}; }
  QSize minimumSize() const override { return options.minimumSize; }
  void setPreventClose(bool on) override { preventClose = on; }
  bool isPreventClose() const override { return preventClose; }
  // Counted only; the fake goes on answering afterwards.
  void destroy() override { ++destroyed; }
  int addListener(Listener l) override { return listeners.add(std::move(l)); }
  void removeListener(int id) override { listeners.remove(id); }
  void raise(Event e) { listeners.notify(e); }

  ReadyToShowOptions options;
  int initialised = 0, shows = 0, hides = 0, focuses = 0, destroyed = 0;
  bool visible = false, focused = false, preventClose = false, failQueries = false;
  QString title_;
  QStringList titles;
  ListenerList<Listener> listeners;
};

class FakeTray : public host::TrayIcon {
 public:
  bool available() const override { return true; }
  void setIcon(const QString& file, int s) override {
    // Thrown before anything is stored, so iconFile and size keep the values of the last icon that
    // was accepted.
    if (failIcon) throw host::ServiceError("the desktop has no system tray");
    iconFile = file;
    size = s;
  }
  QList<MenuItem> setMenu(QList<MenuItem> items) override {
    // Counting starts again with each menu: three items get 101, 102 and 103 every time. The
    // caller has to use the numbers in the returned list, not the ones it passed in.
    int n = 100;  // numbers of its own choosing
    for (MenuItem& i : items) i.number = ++n;
    menu = items;
    return items;
  }
  void setToolTip(const QString& t) override { tooltips << t; }
  void popUpMenu() override { ++popUps; }
  void remove() override { ++removed; }
  int addListener(Listener l) override { return listeners.add(std::move(l)); }
  void removeListener(int id) override { listeners.remove(id); }
  // Passes the event on as given. For a click on an item the test takes the number from
  // numberOf(); the default 0 matches no item, as the menu's numbers start at 101.
  void raise(EventKind kind, int number = 0) { listeners.notify(kind, number); }
  // Looks through the top level of the latest menu; -1 when no item has that key.
  int numberOf(const QString& key) const {
    for (const MenuItem& i : menu)
      if (i.key == key) return i.number;
    return -1;
  }

  bool failIcon = false;
  QString iconFile;
  int size = 0, popUps = 0, removed = 0;
  QList<MenuItem> menu;
  QStringList tooltips;
  ListenerList<Listener> listeners;
};

class FakeNotifier : public host::Notifier {
 public:
  struct Shown {
    QString title, body;
    std::function<void()> onClick;
    quint32 replaces = 0;
    quint32 id = 0;
  };
  void setup(const QString& appName) override { setupName = appName; }
  QCoro::Task<quint32> show(QString title, QString body, std::function<void()> onClick, quint32 replaces) override {
    // Checked before the gate, so setting `fail` while a notice is held does not stop that notice.
    if (fail) throw host::ServiceError("no notification service");
    if (hold) co_await gate.wait();
    // Like a balloon: a new id every time (a server may reuse `replaces`, see reuseIds).
    const quint32 id = reuseIds && replaces != 0 ? replaces : ++nextId;
    // Recorded only after the gate, so a held notice is not in `shown` yet. If the first notice
    // has id 1 and a second replaces it, the second gets id 2, or keeps 1 with reuseIds on; both
    // entries stay in the list either way.
    shown.append({title, body, std::move(onClick), replaces, id});
    co_return id;
  }
  void close(quint32 id) override { closed << id; }
  // Lets the held shows go on.
  void release() {
    // Lets the waiting notices go, then puts a fresh gate in place. `hold` is untouched, so while
    // it stays on the next notice waits again.
    gate.complete();
    gate = async::Completion<void>();
  }

  QString setupName;
  QList<Shown> shown;
  QList<quint32> closed;
  quint32 nextId = 0;
  bool fail = false, hold = false, reuseIds = false;
  async::Completion<void> gate;
};

class FakeDisplay : public host::DisplayInfo {
 public:
  QList<Display> displays() const override { return list; }
  QList<Display> list;
};

// Records each step as "<step>:<channel>[:<argument>]".
class FakeAudio : public host::AudioPlayback {
 public:
  // Logged before the wait, so a test sees the request while it is held. The channel stays in
  // `playing`; only release() takes it out.
  QCoro::Task<void> stop(QString channel) override {
    log << QStringLiteral("stop:") + channel;
    if (holdStops) co_await stopGate.wait();
  }
  QCoro::Task<void> setLooping(QString channel, bool loop) override {
    log << QStringLiteral("loop:%1:%2").arg(channel).arg(loop ? 1 : 0);
    co_return;
  }
  QCoro::Task<void> setVolume(QString channel, double volume) override {
    // The number is written in its short form: 0.5 gives "0.5" and 1.0 gives "1".
    log << QStringLiteral("volume:%1:%2").arg(channel).arg(volume);
    co_return;
  }
  QCoro::Task<void> play(QString channel, QString source) override {
    log << QStringLiteral("play:%1:%2").arg(channel, source);
    if (holdPlays) co_await playGate.wait();
    // Checked after the gate, so a source can be made unplayable while its play is held. Such a
    // play is in `log` but not in `started`, and the channel is not marked as playing.
    if (unplayable.contains(source)) throw host::ServiceError("the format cannot be played");
    playing.insert(channel);
    started << channel + QLatin1Char(':') + source;
  }
  QCoro::Task<void> release(QString channel) override {
    log << QStringLiteral("release:") + channel;
    playing.remove(channel);
    co_return;
  }
  bool isPlaying(const QString& channel) const override { return playing.contains(channel); }
  void releaseStops() {
    // Stops and plays have gates of their own, so a test can let one kind go on while the other is
    // still held.
    stopGate.complete();
    stopGate = async::Completion<void>();
  }
  void releasePlays() {
    playGate.complete();
    playGate = async::Completion<void>();
  }
  // Every play that was asked for, including held and failed ones; `started` has those that really
  // began.
  QStringList plays() const { return log.filter(QStringLiteral("play:")); }

  QStringList log;
  QStringList started;  // "<channel>:<source>" of each play that started
  QSet<QString> playing;
  QSet<QString> unplayable;
  bool holdStops = false, holdPlays = false;
  async::Completion<void> stopGate, playGate;
};

// The node as plain data: a test fills the fields before the shell asks, and changing them later
// notifies nobody.
class FakeNode : public ShellNode {
 public:
  AppSettings& settings() override { return s; }
  bool isMuted(const QString& c) const override { return muted.contains(c); }
  bool isBlocked(const QString& id) const override { return blocked.contains(id); }
  std::shared_ptr<CallSession> currentCall() const override { return call; }
  int totalUnread() const override { return unread; }
  std::optional<QString> groupName(const QString& gid) const override {
    // An unknown group gives no value, which is not the same as a known group with an empty name.
    // peerName makes the same difference.
    if (!groups.contains(gid)) return std::nullopt;
    return groups.value(gid);
  }
  // Without a name, the first four characters of the id in capitals are used: "ab12cd" becomes
  // "AB12".
  QString memberName(const QString& id) const override { return names.value(id, id.left(4).toUpper()); }
  std::optional<QString> peerName(const QString& id) const override {
    if (!peers.contains(id)) return std::nullopt;
    return peers.value(id);
  }
  QCoro::Task<void> refreshNetwork() override {
    ++refreshes;
    co_return;
  }
  QCoro::Task<void> stop() override {
    ++stops;
    co_return;
  }

  AppSettings s;
  QSet<QString> muted, blocked;
  std::shared_ptr<CallSession> call;
  int unread = 0, refreshes = 0, stops = 0;
  QHash<QString, QString> groups, names, peers;
};

// A host that hands out the fakes; the engine and the window are made on first use.
class FakeHost : public host::Host {
 public:
  FakeHost() {
    // The table points at this host's own members, so whoever uses the services must not outlive
    // the host.
    services_.audio = &audio;
    services_.notifications = &notifier;
    services_.displayInfo = &display;
    services_.tray = &tray;
    services_.windowControl = &window_;
  }
  QQmlEngine& engine() override {
    if (!_engine) _engine = std::make_unique<QQmlEngine>();
    return *_engine;
  }
  QQuickWindow& window() override {
    // Made only when asked for, so a test that needs no window does not have to be able to create
    // one.
    if (!_window) _window = std::make_unique<QQuickWindow>();
    return *_window;
  }
  QString dataDir() const override { return {}; }
  QString assetsDir() const override { return QStringLiteral("/host_assets"); }
  QString qmlDir() const override { return {}; }
  QStringList arguments() const override { return {}; }
  const host::NativeServices& services() const override { return services_; }
  void setRootItem(QQuickItem*) override {}
  QQuickItem* rootItem() const override { return nullptr; }
  // The handler is not kept: requestExit() adds to exitRequests and calls nothing.
  void setExitRequestHandler(ExitRequestHandler) override {}
  void requestExit() override { ++exitRequests; }
  void setUncaughtErrorHandler(UncaughtErrorHandler) override {}
  void setWarningSink(WarningSink) override {}
  // Returns to the caller and the test process goes on, so code after an exit keeps running here.
  void exitProcess(int) override {}

  int exitRequests = 0;
  FakeAudio audio;
  FakeNotifier notifier;
  FakeDisplay display;
  FakeTray tray;
  FakeWindow window_;
  host::NativeServices services_;

 private:
  std::unique_ptr<QQmlEngine> _engine;
  std::unique_ptr<QQuickWindow> _window;
};

}  // namespace shell_fakes
