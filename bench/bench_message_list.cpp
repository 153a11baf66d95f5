// The message list of one long conversation, beside a plain ListView of as many text rows.
//
//   open    a conversation of 1,000 / 10,000 / 100,000 items: from creating the list to its
//           first drawn frame (offscreen), and the memory it added; each in a fresh child
//           process, so its memory is its own
//   scroll  scrolling through 1,000 rows of the 100,000-item conversation, 40 px a frame:
//           the time of each frame (moving the view, laying out, drawing) and its 95th
//           percentile. Runs under Xvfb in a network namespace of its own (skipped with a
//           message where that cannot be made)
//
// The anchor is the plain ListView of the same number of one-line text rows, timed in the
// same child in the same way.
//
//   bench_message_list                       everything
//   bench_message_list child <mode> <n> <list|plain> <cold|warm>   (internal)
#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "app_module.h"
#include "message_list.h"
#include "node/chat_node.h"
#include "node/node_inside.h"
#include "store/store.h"
#include "theme.h"
#include "wire/identity.h"

namespace {

// Finds the line that starts with field and reads the number after it: "VmRSS:" on a line "VmRSS:
// 51234 kB" gives 51234, as atol skips the blanks and stops at the unit. The field must include
// its colon. Gives -1 when the file cannot be opened or no line matches.
long statusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
  std::fclose(f);
  return value;
}

// Lets plain code wait for a coroutine: a wrapper coroutine stores the result and stops a local
// event loop, which keeps handling events meanwhile. An application object must already exist.
template <typename T>
T awaitTask(QCoro::Task<T> task) {
  QEventLoop loop;
  std::optional<T> result;
  auto runner = [&]() -> QCoro::Task<void> {
    result.emplace(co_await std::move(task));
    loop.quit();
  };
  auto running = runner();
  // A task that finishes without suspending has already called quit(), which does nothing to a
  // loop not yet running. Entering exec() then would wait forever, so the loop runs only while
  // there is no result.
  if (!result) loop.exec();
  return std::move(*result);
}

QString peerId() { return QStringLiteral("7").repeated(40); }

// n items of one conversation: runs of texts of both sides, now and then a file, a
// picture run (pictures not on disk), a reply, a sticker, a link.
void seed(ChatNode& node, int n, const QString& peer = peerId()) {
  node.store().editItems(peer, [&](ChatStore::ChatList& list) {
    list.reserve(n);
    // Items are 90 s apart and the last one lies 90 s before now. With n = 1,000 the conversation
    // begins 90,000 s, or 25 hours, ago.
    const qint64 start = node.clock().nowMs() - qint64(n) * 90'000;
    for (int i = 0; i < n; ++i) {
      // The id is the index in decimal, padded to 12 digits, so item 42 ends in 000000000042. The
      // scroll run in child() rebuilds an id from an index this way, so both formats must change
      // together.
      const QString id = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
      // The side changes every three items: 0 to 2 are outgoing, 3 to 5 incoming, 6 to 8 outgoing
      // again.
      const bool out = (i / 3) % 2 == 0;
      ChatItem::Fields f{.status = MessageStatus::delivered};
      // The mix repeats every 40 items, so 1,000 items hold 25 PDF files, 75 pictures, 25 stickers
      // and 25 links, and the rest are plain texts.
      switch (i % 40) {
        case 7:
          f.file = FileInfo{QStringLiteral("báo cáo %1.pdf").arg(i), 120'000};
          break;
        case 20:
        case 21:
        case 22:
          f.file = FileInfo{QStringLiteral("ảnh %1.jpg").arg(i), 80'000};
          break;
        case 30:
          f.text = QStringLiteral("sticker:love");
          break;
        case 33:
          f.text = QStringLiteral("Xem https://example.com/trang/%1 nhé.").arg(i);
          break;
        default:
          f.text = QStringLiteral("Tin nhắn số %1: hôm nay trời đẹp, mình đi cà phê không? 😊").arg(i);
      }
      // Item i is not in the list yet, so last() is item i - 1. The first reply comes at i = 49,
      // when the list already has items.
      if (i % 50 == 49) f.replyTo = ReplyRef{list.last().id(), std::nullopt, QStringLiteral("trích dẫn")};
      list.append(ChatItem(id, out, peer, models::timeFromMs(start + qint64(i) * 90'000), f));
    }
    return true;
  });
}

// The anchor's model: n one-line text rows.
class PlainRows : public QAbstractListModel {
 public:
  explicit PlainRows(int n) : _n(n) {}
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : _n; }
  // Each text is built when a delegate asks for it, so the model itself stores just the count
  // however many rows it reports.
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::UserRole + 1) return {};
    return QStringLiteral("Tin nhắn số %1: hôm nay trời đẹp, mình đi cà phê không? 😊").arg(index.row());
  }
  // The role name must match the delegate's required property "line" in kPlainScene, and its
  // number the one tested in data().
  QHash<int, QByteArray> roleNames() const override { return {{Qt::UserRole + 1, "line"}}; }

 private:
  int _n;
};

// The required properties are filled in by openScene() under these same names. The objectName
// "list" is how openScene() and child() reach the list's model.
const char* kListScene = R"(
import QtQuick
import Tessaro
Item {
    id: root
    required property var theme
    required property var node
    required property string conversation
    anchors.fill: parent
    Theme.theme: root.theme
    NodeScope {
        anchors.fill: parent
        node: root.node
        MessageList {
            objectName: "list"
            node: root.node
            conversation: root.conversation
        }
    }
}
)";

// Row 0 sits at the bottom, so the view opens at that end and moves to higher rows as contentY
// falls. child() finds the view by the name "plainList".
const char* kPlainScene = R"(
import QtQuick
Item {
    id: root
    required property var rows
    anchors.fill: parent
    ListView {
        objectName: "plainList"
        anchors.fill: parent
        verticalLayoutDirection: ListView.BottomToTop
        model: root.rows
        delegate: Text {
            required property string line
            width: ListView.view.width
            padding: 8
            text: line
            textFormat: Text.PlainText
            font.pixelSize: 15
        }
    }
}
)";

// Asks for a redraw and runs an event loop until the window has swapped a frame. Returns false if
// none came within 5 s, so a window that is never drawn cannot hang the run.
bool waitFrame(QQuickWindow& window) {
  QEventLoop loop;
  bool swapped = false;
  auto c = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
    swapped = true;
    loop.quit();
  });
  // The loop is the timer's context object, so a timeout still pending when this function returns
  // is dropped with it.
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  window.update();
  loop.exec();
  QObject::disconnect(c);
  return swapped;
}

// Differs from peerId(), so the warm-up does not open the conversation that is measured
// afterwards.
QString otherPeerId() { return QStringLiteral("8").repeated(40); }

// Creates the scene showing the list (or the anchor) and waits for its first frame.
std::unique_ptr<QQuickItem> openScene(QQmlEngine& engine, QQuickWindow& window, const QString& folder, bool plain,
                                      QObject* source, const QString& conversation) {
  QQmlComponent component(&engine);
  // The scene comes from memory; the URL only names it and serves as the base for relative paths.
  // No Scene.qml has to exist in the folder.
  component.setData(plain ? kPlainScene : kListScene, QUrl::fromLocalFile(folder + QStringLiteral("/Scene.qml")));
  if (!component.isReady()) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return nullptr;
  }
  // Creation is split in two because required properties need their values before completeCreate()
  // finishes the object.
  QObject* made = component.beginCreate(engine.rootContext());
  if (plain)
    component.setInitialProperties(made, {{"rows", QVariant::fromValue(source)}});
  else
    component.setInitialProperties(made, {{"theme", QVariant::fromValue(theme::buildTheme(theme::Brightness::light))},
                                          {"node", QVariant::fromValue(source)},
                                          {"conversation", conversation}});
  // The caller owns the scene through this pointer. setParentItem() sets only the visual parent,
  // which the item needs to be drawn and to fill the window, and passes no ownership.
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(made));
  root->setParentItem(window.contentItem());
  component.completeCreate();
  // Called before the wait for the frame, so the model's refresh is part of the measured opening
  // time.
  if (!plain) root->findChild<QObject*>("list")->property("model").value<MessageListModel*>()->refreshNow();
  waitFrame(window);
  return root;
}

// warm: another, short conversation (or list) is shown and closed first, as in a running
// app whose screens have loaded their QML types; the figure is then opening the next one.
int child(const QString& mode, int n, bool plain, bool warm) {
  // Locals are destroyed in reverse order: the scene goes before the window and engine, and those
  // before the node or rows that the QML points to. The folder goes last. Keep the declarations in
  // this order.
  QTemporaryDir dir;
  std::unique_ptr<ChatNode> node;
  std::unique_ptr<PlainRows> rows;
  std::unique_ptr<PlainRows> fewRows;
  if (!plain) {
    ChatNodeOptions options;
    options.identity = awaitTask(Identity::generate(QStringLiteral("Bench")));
    options.store = std::make_unique<ChatStore>(dir.path());
    options.listenAddress = QHostAddress(QHostAddress::LocalHost);
    // The factory hands back a null pointer, so this node gets no discovery object.
    options.discovery = [](const QString&, int, discovery::NameGetter, discovery::AvatarGetter) {
      return std::unique_ptr<Discovery>();
    };
    node = std::make_unique<ChatNode>(std::move(options));
    NodeInside(*node)._peer(peerId(), QStringLiteral("Chi Nguyễn"), true);
    seed(*node, n);
    if (warm) {
      NodeInside(*node)._peer(otherPeerId(), QStringLiteral("Lan Trần"), true);
      seed(*node, 60, otherPeerId());
    }
  } else {
    rows = std::make_unique<PlainRows>(n);
    fewRows = std::make_unique<PlainRows>(60);
  }
  QQmlEngine engine;
  app_module::prepareEngine(engine);
  QQuickWindow window;
  window.resize(720, 900);
  window.show();
  waitFrame(window);  // an empty first frame: the window and the scene graph exist
  if (warm) {
    QObject* few = plain ? static_cast<QObject*>(fewRows.get()) : static_cast<QObject*>(node.get());
    std::unique_ptr<QQuickItem> first = openScene(engine, window, dir.path(), plain, few, otherPeerId());
    if (!first) return 1;
    // The warm-up scene is destroyed and one more frame drawn before memory is read, so its
    // closing does not fall into the measured opening.
    first.reset();
    waitFrame(window);
  }
  // Read after seeding, engine setup and any warm-up, so the difference covers the opening of the
  // measured scene and not the stored items.
  const long rssBefore = statusKb("VmRSS:");

  QElapsedTimer timer;
  timer.start();
  QObject* source = plain ? static_cast<QObject*>(rows.get()) : static_cast<QObject*>(node.get());
  std::unique_ptr<QQuickItem> root = openScene(engine, window, dir.path(), plain, source, peerId());
  if (!root) return 1;
  // Covers compiling the scene, creating it and waiting for its first frame.
  const double openMs = timer.nsecsElapsed() / 1e6;
  const long rssAfter = statusKb("VmRSS:");

  if (mode == QLatin1String("open")) {
    // main() reads this line by position: milliseconds first, then KiB.
    std::printf("%.2f %ld\n", openMs, rssAfter - rssBefore);
    return 0;
  }
  // scroll: 40 px a frame until 1,000 rows have gone by (the window widened as needed).
  QQuickItem* view = nullptr;
  for (QQuickItem* item : root->findChildren<QQuickItem*>())
    if (item->objectName() == QLatin1String("messageListView") || item->objectName() == QLatin1String("plainList"))
      view = item;
  if (!view) return 1;
  // For n = 100,000 this is item 98,900, which lies 1,100 from the end and so beyond the 1,000
  // rows to scroll. n must be at least 1,100, or the id matches no seeded item.
  if (!plain)
    root->findChild<QObject*>("list")->property("model").value<MessageListModel*>()->prepareJump(
        QStringLiteral("00000000-0000-4000-8000-%1").arg(n - 1100, 12, 10, QLatin1Char('0')));
  std::vector<double> frames;
  const QMetaObject* meta = view->metaObject();
  const int indexAtProp = meta->indexOfMethod("indexAt(double,double)");
  Q_UNUSED(indexAtProp);
  int passed = 0;
  double y = view->property("contentY").toDouble();
  // Ends at row index 1,000, or after 5,000 steps (200,000 px) if the rows never get that far.
  for (int step = 0; step < 5000 && passed < 1000; ++step) {
    QElapsedTimer f;
    f.start();
    y -= 40;
    view->setProperty("contentY", y);
    if (!waitFrame(window)) break;
    frames.push_back(f.nsecsElapsed() / 1e6);
    int idx = -1;
    // Looks up the row at mid-height of the 900 px window, after the frame's time was taken so
    // that the lookup is not counted. indexAt gives -1 where there is no row, and the maximum
    // below keeps the earlier progress.
    QMetaObject::invokeMethod(view, "indexAt", Q_RETURN_ARG(int, idx), Q_ARG(qreal, 10.0), Q_ARG(qreal, y + 450));
    passed = std::max(passed, idx);
  }
  std::sort(frames.begin(), frames.end());
  const double p50 = frames.empty() ? 0 : frames[frames.size() / 2];
  // With 150 sorted frames the median is at index 75 and the 95th percentile at 142 (142.5 cut
  // down). No frames at all gives 0 for both.
  const double p95 = frames.empty() ? 0 : frames[std::min(frames.size() - 1, size_t(frames.size() * 0.95))];
  std::printf("%.2f %.2f %zu %d\n", p50, p95, frames.size(), passed);
  return 0;
}

// Runs this same program again as a child and returns the words of its first output line. The
// child's error output goes straight to the terminal, apart from the figures. ok is false if the
// child fails to finish within 10 minutes, crashes or exits with a code other than 0.
QStringList runChild(const QStringList& args, bool underXvfb, bool* ok) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QSG_RENDER_LOOP"), QStringLiteral("basic"));
  if (!underXvfb) {
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("child")} + args);
  } else {
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    p.setProcessEnvironment(env);
    // A new network namespace starts with its loopback interface down, so it is brought up first.
    // The second "bash" fills $0, which leaves the program path and its arguments for "$@". exec
    // replaces the shell, so the exit code that arrives here is that of xvfb-run.
    p.start(QStringLiteral("unshare"),
            QStringList{QStringLiteral("-n"), QStringLiteral("bash"), QStringLiteral("-c"),
                        QStringLiteral("ip link set lo up && exec xvfb-run -a -s '-screen 0 1280x1024x24' \"$@\""),
                        QStringLiteral("bash"), QCoreApplication::applicationFilePath(), QStringLiteral("child")} +
                args);
  }
  *ok = p.waitForFinished(600'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  return QString::fromLatin1(p.readAllStandardOutput()).split(QLatin1Char('\n')).value(0).split(QLatin1Char(' '));
}

}  // namespace

int main(int argc, char** argv) {
  // Six arguments are the program name, "child" and the four values that follow it.
  if (argc >= 6 && QByteArray(argv[1]) == "child") {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    // Without a swap interval a frame does not wait for the display's refresh, so its time shows
    // the work done. The window takes the default format when created, so this has to be set
    // earlier.
    format.setSwapInterval(0);
    QSurfaceFormat::setDefaultFormat(format);
    QGuiApplication app(argc, argv);
    return child(QString::fromLatin1(argv[2]), std::atoi(argv[3]), QByteArray(argv[4]) == "plain",
                 QByteArray(argv[5]) == "warm");
  }
  // The parent draws nothing and needs no display; it only starts children and prints their
  // figures.
  QCoreApplication app(argc, argv);
  std::printf("bench_message_list: open a conversation (offscreen), beside a plain ListView of as many rows\n");
  std::printf("  cold: the first list of the process (its QML types load); warm: after another one was shown\n");
  std::printf("  %-8s %12s %12s %10s %12s %12s %10s\n", "items", "list cold", "list warm", "list KiB", "plain cold",
              "plain warm", "plain KiB");
  for (int n : {1'000, 10'000, 100'000}) {
    double ms[2][2] = {};  // [list, plain][cold, warm]
    long kb[2] = {};
    const int rounds = 3;
    for (int r = 0; r < rounds; ++r)
      for (int kind = 0; kind < 2; ++kind)
        for (int warm = 0; warm < 2; ++warm) {
          bool ok = false;
          const QStringList out =
              runChild({"open", QString::number(n), kind == 0 ? "list" : "plain", warm ? "warm" : "cold"}, false, &ok);
          // A failed opening ends the whole benchmark with an error, unlike a failed scroll run,
          // which is reported as skipped and still returns 0.
          if (!ok) {
            std::printf("  open %d failed\n", n);
            return 1;
          }
          // Adds a third of each round, which makes the mean: 90, 120 and 150 ms add 30, 40 and 50
          // to give 120.
          ms[kind][warm] += out.value(0).toDouble() / rounds;
          // Memory is taken from the warm children only, so the loading of QML types is left out.
          // The division is in whole KiB: three rounds of 1,000 add 333 each and show 999.
          if (warm) kb[kind] += out.value(1).toLong() / rounds;
        }
    std::printf("  %-8d %12.1f %12.1f %10ld %12.1f %12.1f %10ld\n", n, ms[0][0], ms[0][1], kb[0], ms[1][0], ms[1][1],
                kb[1]);
  }
  std::printf("  target: the 100,000-item list opens in under 100 ms; memory flat in the length\n");

  std::printf("scroll through 1,000 rows of 100,000 items, 40 px a frame (Xvfb in a network namespace)\n");
  bool ok1 = false, ok2 = false;
  const QStringList a = runChild({"scroll", "100000", "list", "cold"}, true, &ok1);
  const QStringList b = runChild({"scroll", "100000", "plain", "cold"}, true, &ok2);
  if (!ok1 || !ok2) {
    std::printf("  skipped: no Xvfb in a network namespace here (needs root, unshare and xvfb-run)\n");
    return 0;
  }
  std::printf("  %-8s %10s %10s %8s %8s\n", "", "p50 ms", "p95 ms", "frames", "rows");
  // The child's words are printed as they came, in the order child() wrote them: median, 95th
  // percentile, frames, rows.
  std::printf("  %-8s %10s %10s %8s %8s\n", "list", qPrintable(a.value(0)), qPrintable(a.value(1)),
              qPrintable(a.value(2)), qPrintable(a.value(3)));
  std::printf("  %-8s %10s %10s %8s %8s\n", "plain", qPrintable(b.value(0)), qPrintable(b.value(1)),
              qPrintable(b.value(2)), qPrintable(b.value(3)));
  std::printf("  target: p95 under 16 ms\n");
  return 0;
}
