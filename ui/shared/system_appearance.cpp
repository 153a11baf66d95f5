/*
 * Decides whether the desktop wants a dark look and tells listeners when that answer may have
 * changed. A source asks the settings portal once over D-Bus and also listens for its change
 * signal; both paths hand a QVariant to SystemAppearance, which reduces it to dark, light or none
 * and stores it. prefersDark() returns the stored preference if there is one, and otherwise works
 * out a fallback afresh on each call. Replacing the source raises a generation number that its
 * callbacks carry, so late answers can be told apart.
 */
#include "system_appearance.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal wraps the value of Read in a second variant.
QVariant unwrap(QVariant value) {
  // A Read reply of variant(variant(uint 1)) takes two passes and comes out as uint 1. A value
  // that is no QDBusVariant is returned as it came, and the limit of three bounds the work on
  // deeper nesting.
  for (int i = 0; i < 3 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++i)
    value = value.value<QDBusVariant>().variant();
  return value;
}

// Whether the process has a session bus to ask, without letting the bus library start
// one (it would run dbus-launch where no bus address is known).
bool hasSessionBus() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // With no address set, a file named bus in the runtime directory counts as the session bus, for
  // example /run/user/1000/bus.
  return !runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus")));
}

// Receives the portal's SettingChanged signal.
class PortalListener : public QObject {
  Q_OBJECT
 public:
  QString space = kAppearance, key = kColorScheme;
  std::function<void(QVariant)> changed;
 public Q_SLOTS:
  // SettingChanged(namespace, key, value); a message of another shape is dropped.
  void onSettingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    // The types are checked first because toString() would also convert numbers and other values
    // into text.
    if (args.size() != 3 || args[0].metaType() != QMetaType::fromType<QString>() ||
        args[1].metaType() != QMetaType::fromType<QString>())
      return;
    if (args[0].toString() == space && args[1].toString() == key && changed) changed(unwrap(args[2]));
  }
};

// Owns the listener that receives the signal and is also parent to the pending-call watchers.
// Destroying the source therefore deletes unfinished watchers, and their answers are not
// delivered.
class PortalSource : public AppearanceSource {
 public:
  PortalSource(QDBusConnection bus, QString space, QString key) : _bus(std::move(bus)) {
    _listener.space = std::move(space);
    _listener.key = std::move(key);
  }

  void read(std::function<void(QVariant)> answer) override {
    QDBusConnection& bus = _bus;
    // Without a connection the callback runs at once, before read() returns, so a caller must be
    // ready for it by then.
    if (!bus.isConnected()) {
      answer(QVariant());
      return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
    call << _listener.space << _listener.key;
    // The call returns immediately; with no reply within 3000 ms the watcher finishes with an
    // error, which becomes an invalid value.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), &_listener);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [answer](QDBusPendingCallWatcher* w) {
      const QDBusPendingReply<QDBusVariant> reply = *w;
      answer(reply.isError() ? QVariant() : unwrap(reply.argumentAt(0)));
      // The watcher is still emitting finished here, so it can't be deleted directly.
      w->deleteLater();
    });
  }

  void follow(std::function<void(QVariant)> changed) override {
    _listener.changed = std::move(changed);
    if (!_bus.isConnected()) return;
    // Any sender on the portal's path: naming the service would make the bus library look
    // its owner up with a blocking call.
    _bus.connect(QString(), kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), &_listener,
                 SLOT(onSettingChanged(QDBusMessage)));
  }

 private:
  QDBusConnection _bus;
  PortalListener _listener;
};

// No bus: never an answer.
class NoSource : public AppearanceSource {
 public:
  void read(std::function<void(QVariant)> answer) override { answer(QVariant()); }
  void follow(std::function<void(QVariant)>) override {}
};

}  // namespace

namespace system_appearance {

std::unique_ptr<AppearanceSource> portalSource() {
  // Checked before sessionBus() is called, since that call is what would make the library look for
  // a bus.
  if (!hasSessionBus()) return std::make_unique<NoSource>();
  return portalSourceOn(QDBusConnection::sessionBus());
}

std::unique_ptr<AppearanceSource> portalSourceOn(const QDBusConnection& bus) {
  return std::make_unique<PortalSource>(bus, kAppearance, kColorScheme);
}

std::unique_ptr<AppearanceSource> portalSetting(const QString& space, const QString& key) {
  if (!hasSessionBus()) return std::make_unique<NoSource>();
  return std::make_unique<PortalSource>(QDBusConnection::sessionBus(), space, key);
}

}  // namespace system_appearance

SystemAppearance& SystemAppearance::instance() {
  // Lives as long as the application object; made on the UI thread on first use.
  static QPointer<SystemAppearance> made;
  // The pointer turns null when the application object deletes its child, so a later call under a
  // new application object makes a fresh instance.
  if (!made) made = new SystemAppearance(system_appearance::portalSource(), QCoreApplication::instance());
  return *made;
}

SystemAppearance::SystemAppearance(std::unique_ptr<AppearanceSource> source, QObject* parent) : QObject(parent) {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
  _use(std::move(source));
}

SystemAppearance::~SystemAppearance() = default;

void SystemAppearance::setSourceForTesting(std::unique_ptr<AppearanceSource> source) {
  instance()._use(std::move(source));
}

void SystemAppearance::_use(std::unique_ptr<AppearanceSource> source) {
  // Each callback keeps the number it was made with. If source 1 is still waiting when source 2
  // arrives, its late answer carries 1, no longer matches, and is dropped.
  const quint64 generation = ++_generation;
  _source = std::move(source);
  const bool hadPortal = _portal.has_value();
  _portal.reset();
  // Listeners called here already get the fallback answer from prefersDark(), because the old
  // preference has been cleared and the new source has not been asked.
  if (hadPortal) emit changed();
  if (!_source) return;
  QPointer<SystemAppearance> self(this);
  // Following starts before reading, so a change announced while the read is under way is not
  // missed.
  _source->follow([self, generation](QVariant value) {
    if (self && self->_generation == generation) self->_setPortal(value);
  });
  _source->read([self, generation](QVariant value) {
    if (self && self->_generation == generation) self->_setPortal(value);
  });
}

void SystemAppearance::_setPortal(const QVariant& value) {
  const std::optional<bool> next = preferenceFrom(value);
  if (next == _portal) return;
  _portal = next;
  emit changed();
}

std::optional<bool> SystemAppearance::preferenceFrom(const QVariant& colorScheme) {
  const QMetaType type = colorScheme.metaType();
  // Only integers count: toLongLong() would also convert the string "1" or the bool true, and both
  // would then read as dark.
  const bool integral = type == QMetaType::fromType<uint>() || type == QMetaType::fromType<int>() ||
                        type == QMetaType::fromType<qulonglong>() || type == QMetaType::fromType<qlonglong>() ||
                        type == QMetaType::fromType<uchar>() || type == QMetaType::fromType<ushort>() ||
                        type == QMetaType::fromType<short>();
  if (!integral) return std::nullopt;
  const qlonglong v = colorScheme.toLongLong();
  if (v == 1) return true;
  if (v == 2) return false;
  return std::nullopt;
}

std::optional<bool> SystemAppearance::gtkThemePrefersDark(const QString& gtkTheme) {
  // "Adwaita:dark" and "Arc-Dark" both match. Plain "Adwaita" gives none rather than light, so the
  // palette still gets its say.
  if (gtkTheme.endsWith(QLatin1String(":dark"), Qt::CaseInsensitive) ||
      gtkTheme.contains(QLatin1String("-dark"), Qt::CaseInsensitive))
    return true;
  return std::nullopt;
}

bool SystemAppearance::prefersDark() const {
  // This tests that a preference exists, not its value: a portal answer of light ends the search
  // even when GTK_THEME names a dark variant.
  if (_portal) return *_portal;
  if (const std::optional<bool> gtk = gtkThemePrefersDark(qEnvironmentVariable("GTK_THEME"))) return *gtk;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  const QPalette palette = QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

bool SystemAppearance::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too, hence the check on
  // watched. The event itself is passed on, not consumed.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) emit changed();
  return QObject::eventFilter(watched, event);
}

#include "system_appearance.moc"
