#pragma once
// A session bus of the test's own and a desktop notification server on it.
//
// PrivateBus runs a dbus-daemon on a socket in a temporary folder for the object's life.
// NotificationServer answers the freedesktop notification interface
// (org.freedesktop.Notifications) as a desktop would, keeps what it was asked to show and
// clicks a notice by sending its default action, as a user's click does.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace app_test {

class PrivateBus {
 public:
  PrivateBus() {
    const QString config = _dir.filePath("bus.conf");
    QFile file(config);
    if (file.open(QIODevice::WriteOnly))
      file.write(QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                     .arg(_dir.path())
                     .toUtf8());
    file.close();
    _daemon.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address"});
    if (_daemon.waitForStarted(10000) && _daemon.waitForReadyRead(10000))
      address = QString::fromUtf8(_daemon.readLine()).trimmed();
  }
  ~PrivateBus() {
    _daemon.terminate();
    _daemon.waitForFinished(10000);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon did not start.
  QString address;

 private:
  QTemporaryDir _dir;
  QProcess _daemon;
};

class NotificationServer : public QDBusVirtualObject {
 public:
  struct Notice {
    QString app;
    quint32 replaces = 0;
    QString summary, body;
    QStringList actions;
    quint32 id = 0;
  };

  // Serves on its own connection to the bus at that address.
  explicit NotificationServer(const QString& address,
                              QStringList caps = {QStringLiteral("actions"), QStringLiteral("body")})
      : _bus(QDBusConnection::connectToBus(address, QStringLiteral("notification-server"))), _caps(std::move(caps)) {
    ready = _bus.isConnected() && _bus.registerVirtualObject(kPath, this, QDBusConnection::SingleNode) &&
            _bus.registerService(kService);
  }
  ~NotificationServer() override {
    _bus.unregisterService(kService);
    _bus.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
  }

  // A user's click on the notice: its default action.
  bool click(quint32 id) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    return _bus.send(signal);
  }

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    const QVariantList args = message.arguments();
    if (member == QLatin1String("GetCapabilities")) {
      connection.send(message.createReply(QVariantList{QVariant(_caps)}));
    } else if (member == QLatin1String("GetServerInformation")) {
      connection.send(message.createReply(QVariantList{QStringLiteral("test-server"), QStringLiteral("test"),
                                                       QStringLiteral("1"), QStringLiteral("1.2")}));
    } else if (member == QLatin1String("Notify") && args.size() >= 6) {
      Notice n;
      n.app = args[0].toString();
      n.replaces = args[1].toUInt();
      n.summary = args[3].toString();
      n.body = args[4].toString();
      n.actions = args[5].toStringList();
      n.id = n.replaces != 0 ? n.replaces : ++_next;
      notices.append(n);
      connection.send(message.createReply(QVariantList{QVariant::fromValue(n.id)}));
    } else if (member == QLatin1String("CloseNotification") && !args.isEmpty()) {
      closed.append(args[0].toUInt());
      connection.send(message.createReply());
    } else {
      return false;
    }
    return true;
  }

  bool ready = false;
  QList<Notice> notices;
  QList<quint32> closed;

 private:
  static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
  static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
  QDBusConnection _bus;
  QStringList _caps;
  quint32 _next = 0;
};

}  // namespace app_test
