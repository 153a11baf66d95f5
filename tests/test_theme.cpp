// Colours and theme: the two colour sets, the theme built from them, the avatar ink and
// call-button rules, the Theme attached type in a view tree, and the application font.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QtTest>

#include "app_test_support.h"
#include "session_bus.h"
#include "system_appearance.h"
#include "tessaro_app.h"
#include "theme.h"

namespace test_theme {

namespace {

// `QColor::fromRgba` keeps the top byte as alpha, where the plain `QColor(QRgb)` constructor drops
// it. So 0xFF0F766E is an opaque teal, and a value with a smaller top byte would stay translucent
// in the comparisons.
QColor argb(QRgb value) { return QColor::fromRgba(value); }

// Has to run before a test loads a scene with `import Tessaro`; `initTestCase` calls it once for
// the whole run.
void registerTheme() { app_module::registerTypes(); }

// The desktop's appearance setting as the test tells it: the answer to the one read and
// the changes, whenever the test sends them.
class FakeAppearance : public AppearanceSource {
 public:
  // Keeps the callback instead of calling it, so the test decides when the answer comes, or lets
  // it come too late. The parameter hides the member of the same name, hence `this->`.
  void read(std::function<void(QVariant)> answer) override { this->answer = std::move(answer); }
  void follow(std::function<void(QVariant)> changed) override { this->changed = std::move(changed); }
  // Empty until `read` has been called. Calling an empty `std::function` throws, so
  // `systemPreference` checks both callbacks before it uses them.
  std::function<void(QVariant)> answer;
  std::function<void(QVariant)> changed;
};

// The desktop portal's Settings interface on a private bus, answering as the real one
// does: Read gives the value wrapped in a second variant.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  // The bare setting, without any D-Bus wrapping; `Read` adds both layers. It must be set before
  // the source under test asks for it.
  QVariant value;
  // Counts calls for every key, also those answered with the empty text, so a count of 1 means one
  // request in total.
  int reads = 0;
 public Q_SLOTS:
  // The slot's name is the D-Bus method name once the object is exported, so it must stay `Read`.
  // For 1u the caller gets a variant holding a variant holding 1u; any other namespace or key gets
  // an empty text in a single variant.
  QDBusVariant Read(const QString& nameSpace, const QString& key) {
    ++reads;
    if (nameSpace != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant(QString()));
    return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
  }
};

using app_test::PrivateBus;

// Sets GTK_THEME for the object's life.
class GtkTheme {
 public:
  // The initialisers save the old state before the body changes the variable. A null string
  // removes the variable, while an empty but non-null one would set it to an empty value.
  explicit GtkTheme(const QString& value)
      : _saved(qgetenv("GTK_THEME")), _wasSet(qEnvironmentVariableIsSet("GTK_THEME")) {
    if (value.isNull())
      qunsetenv("GTK_THEME");
    else
      qputenv("GTK_THEME", value.toUtf8());
  }
  // The environment belongs to the whole process, so the old state is put back for the tests that
  // follow. A variable that was not set is removed again rather than left behind empty.
  ~GtkTheme() {
    if (_wasSet)
      qputenv("GTK_THEME", _saved);
    else
      qunsetenv("GTK_THEME");
  }

 private:
  QByteArray _saved;
  // Kept beside `_saved` because the saved bytes are empty both for an unset variable and for one
  // set to nothing.
  bool _wasSet;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in `_data`
// supplies the rows for the slot it is named after. The appearance tests share the one
// `SystemAppearance` instance: each installs its own source and ends by setting it to null, so
// that the next starts without it.
class TestTheme : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { registerTheme(); }

  void colourSets_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QColor>("light");
    QTest::addColumn<QColor>("dark");
// `TESSARO_CHAT_COLORS` applies this to each of its entries. `#name` turns the identifier into
// text, which serves both as the row's label and as the property name looked up in `colourSets`,
// so a colour added to the list is tested without further code here.
#define ROW(name, l, d) QTest::newRow(#name) << QStringLiteral(#name) << argb(l) << argb(d);
    TESSARO_CHAT_COLORS(ROW)
#undef ROW
  }
  void colourSets() {
    QFETCH(QString, field);
    QFETCH(QColor, light);
    QFETCH(QColor, dark);
    // The bytes need a variable of their own, since the lookup below takes a bare pointer into
    // them.
    const QByteArray name = field.toLatin1();
    // Looks the colour up by name through the meta-object, so the test also proves that it is a
    // declared property and not just a C++ getter. An unknown name gives -1, which must be ruled
    // out before `property(index)`.
    const int index = ChatColors::staticMetaObject.indexOfProperty(name.constData());
    QVERIFY(index >= 0);
    const QMetaProperty p = ChatColors::staticMetaObject.property(index);
    QCOMPARE(p.readOnGadget(&ChatColors::light()).value<QColor>(), light);
    QCOMPARE(p.readOnGadget(&ChatColors::dark()).value<QColor>(), dark);
  }

  void paletteAndDerivedColours() {
    const QList<QColor> palette = {argb(0xFF0F766E), argb(0xFF4285F4), argb(0xFFD93025), argb(0xFFFBBC05),
                                   argb(0xFF34A853), argb(0xFF7E22CE), argb(0xFFB45309)};
    // The avatar palette must be the same in both sets, while the two fills are compared with the
    // `ink` and `action` of their own set.
    for (const ChatColors* set : {&ChatColors::light(), &ChatColors::dark()}) {
      QCOMPARE(set->avatarPalette(), palette);
      QCOMPARE(set->avatarA(), palette.first());
      // `rgb()` leaves alpha out, so this compares the base colour only and the next line checks
      // the opacity.
      QCOMPARE(set->quoteFill().rgb(), set->ink().rgb());
      // The tolerance is tighter than an 8-bit alpha allows here: 0.06 * 255 is 15.3, and 15 / 255
      // is 0.0588, off by 0.0012. The opacity has to keep a finer precision than that.
      QVERIFY(qAbs(set->quoteFill().alphaF() - 0.06) < 1e-3);
      QCOMPARE(set->flashFill().rgb(), set->action().rgb());
      QVERIFY(qAbs(set->flashFill().alphaF() - 0.22) < 1e-3);
    }
  }

  void lerpEnds() {
    const ChatColors& light = ChatColors::light();
    const ChatColors& dark = ChatColors::dark();
    // With no other set to blend towards, the result is the set itself, whatever the fraction.
    QVERIFY(light.lerp(nullptr, 0.5) == light);
    QVERIFY(light.lerp(&dark, 0) == light);
    QVERIFY(light.lerp(&dark, 1) == dark);
    const ChatColors half = light.lerp(&dark, 0.5);
    // Each channel is the midpoint rounded half up to a whole 8-bit value: red (240 + 16 + 1) / 2
    // = 128, green (245 + 28 + 1) / 2 = 137 from 136.5, blue (243 + 36 + 1) / 2 = 140 from 139.5.
    // An unrounded 136.5 would not compare equal.
    QCOMPARE(half.canvas(), QColor((0xF0 + 0x10 + 1) / 2, (0xF5 + 0x1C + 1) / 2, (0xF3 + 0x24 + 1) / 2));
  }

  void avatarInk_data() {
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("ink");
    QTest::newRow("teal") << argb(0xFF0F766E) << argb(0xFFFFFFFF);
    QTest::newRow("purple") << argb(0xFF7E22CE) << argb(0xFFFFFFFF);
    // The one palette colour among these rows that takes the dark ink; white and black below fix
    // the two ends of the range.
    QTest::newRow("yellow") << argb(0xFFFBBC05) << argb(0xFF202124);
    QTest::newRow("white") << argb(0xFFFFFFFF) << argb(0xFF202124);
    QTest::newRow("black") << argb(0xFF000000) << argb(0xFFFFFFFF);
  }
  void avatarInk() {
    QFETCH(QColor, background);
    QFETCH(QColor, ink);
    QCOMPARE(theme::avatarInkOn(background), ink);
  }

  void lightTheme() {
    const AppTheme t = theme::buildTheme(theme::Brightness::light);
    const ChatColors& c = ChatColors::light();
    QVERIFY(!t.dark);
    QCOMPARE(t.scheme.primary, c.accent());
    QCOMPARE(t.scheme.onPrimary, argb(0xFFFFFFFF));
    QCOMPARE(t.scheme.primaryContainer, c.accentSoft());
    QCOMPARE(t.scheme.onPrimaryContainer, c.ink());
    QCOMPARE(t.scheme.secondary, argb(0xFF0F766E));
    QCOMPARE(t.scheme.surface, argb(0xFFFFFFFF));
    QCOMPARE(t.scheme.error, c.danger());
    QCOMPARE(t.scheme.outline, c.muted());
    // Only the alpha matters: a fully transparent tint adds nothing to a surface, whatever its
    // other channels hold.
    QCOMPARE(t.scheme.surfaceTint.alpha(), 0);
    // The four container roles share two colours: the plain and the low one are equal, and so are
    // the high and the highest.
    QCOMPARE(t.scheme.surfaceContainer, argb(0xFFF0F5F3));
    QCOMPARE(t.scheme.surfaceContainerHigh, argb(0xFFE9EFEC));
    QCOMPARE(t.scheme.surfaceContainerLow, argb(0xFFF0F5F3));
    QCOMPARE(t.scheme.surfaceContainerHighest, argb(0xFFE9EFEC));
    QCOMPARE(t.scheme.outlineVariant, c.line());
    QCOMPARE(t.scheme.secondaryContainer, c.accentSoft());
    QCOMPARE(t.pageBackground, argb(0xFFFFFFFF));
    // The family name is written without spaces here, unlike the installed family "Be Vietnam
    // Pro"; `applicationFont` checks that the one leads to the other.
    QCOMPARE(t.fontFamily, QStringLiteral("BeVietnamPro"));
    QVERIFY(t.colors == c);
    QCOMPARE(t.bodyMedium.size, 14.0);
    QCOMPARE(t.bodyMedium.lineHeight, 1.45);
    QCOMPARE(t.bodySmall.color, c.muted());
    QCOMPARE(t.headlineSmall.weight, 600);
    QCOMPARE(t.filledButton.background, c.action());
    QCOMPARE(t.filledButton.foreground, c.onAction());
    QCOMPARE(t.textField.background, argb(0xFFF0F5F3));
    QCOMPARE(t.textField.focusedBorderWidth, 1.5);
    QCOMPARE(t.dialog.radius, 20.0);
    QCOMPARE(t.popupMenu.radius, 12.0);
    QCOMPARE(t.navigationBar.height, 72.0);
    QCOMPARE(t.divider, c.line());
    QCOMPARE(t.tooltipDelayMs, 600);
  }

  // The dark page background differs from the dark canvas.
  void darkTheme() {
    const AppTheme t = theme::buildTheme(theme::Brightness::dark);
    const ChatColors& c = ChatColors::dark();
    QVERIFY(t.dark);
    QCOMPARE(t.pageBackground, argb(0xFF172630));
    QCOMPARE(c.canvas(), argb(0xFF101C24));
    QCOMPARE(t.scheme.primary, c.accent());
    QCOMPARE(t.scheme.onSurface, c.ink());
    QCOMPARE(t.scheme.surfaceContainerLow, argb(0xFF192A34));
    QCOMPARE(t.scheme.surfaceContainerHighest, argb(0xFF263943));
    QCOMPARE(t.textField.background, argb(0xFF192A34));
    QCOMPARE(t.scheme.onSurfaceVariant, c.muted());
    // A role the theme leaves to the generator: the dark on-primary is darker than primary.
    QVERIFY(t.scheme.onPrimary.lightness() < t.scheme.primary.lightness());
  }

  // The generator's tones are exact L* values in both brightnesses.
  void seedSchemeTones() {
    // The tone depends on the role and the brightness, not on the seed's own lightness: 40 for the
    // light tertiary, 20 for the dark on-primary. The margin of 1.0 leaves room for rounding to
    // 8-bit channels.
    const ColorScheme light = ColorScheme::fromSeed(argb(0xFF0D9488), false);
    QVERIFY(std::abs(color_scheme::toLch(light.tertiary).l - 40) < 1.0);
    QVERIFY(std::abs(color_scheme::toLch(light.errorContainer).l - 90) < 1.0);
    const ColorScheme dark = ColorScheme::fromSeed(argb(0xFF087F8C), true);
    QVERIFY(std::abs(color_scheme::toLch(dark.onPrimary).l - 20) < 1.0);
    QVERIFY(std::abs(color_scheme::toLch(dark.inverseSurface).l - 90) < 1.0);
  }

  void callButton() {
    // Without an item to look the theme up from, the style takes the light set, which is why every
    // colour below is compared with it.
    const CallButtonStyle normal = theme::callButtonStyle(nullptr);
    const CallButtonStyle compact = theme::callButtonStyle(nullptr, true);
    QCOMPARE(normal.size, 40.0);
    QCOMPARE(compact.size, 36.0);
    QCOMPARE(normal.background, ChatColors::light().accentSoft());
    QCOMPARE(normal.icon, ChatColors::light().accent());
    QVERIFY(qAbs(normal.disabledBackground.alphaF() - 0.45) < 1e-3);
    QCOMPARE(normal.disabledIcon, ChatColors::light().muted());
    QCOMPARE(normal.hoverOverlay.rgb(), ChatColors::light().accent().rgb());
    QVERIFY(qAbs(normal.hoverOverlay.alphaF() - 0.1) < 1e-3);
  }

  // ChatColors::of in a view tree: the nearest theme's set; the light set outside.
  void colorsOfAPlaceInTheViewTree() {
    app_test::QmlWarningWatch watch;
    app_test::AppEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
      import QtQuick
      import Tessaro
      Item {
        property var darkTheme
        Item { objectName: "outside" }
        Item {
          objectName: "owner"
          Theme.theme: parent.darkTheme
          Item { Item { objectName: "inside"; property color canvas: Theme.colors.canvas } }
        }
      })",
                      QUrl::fromLocalFile(QDir::tempPath() + "/tree.qml"));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    // The initial properties are set before the bindings first run, so `Theme.theme` never sees an
    // undefined `darkTheme`. The caller owns the created object; `root` is declared after the
    // engine and is therefore destroyed before it.
    std::unique_ptr<QObject> root(component.createWithInitialProperties(
        {{"darkTheme", QVariant::fromValue(theme::buildTheme(theme::Brightness::dark))}}));
    QVERIFY2(root, qPrintable(component.errorString()));
    auto* inside = root->findChild<QQuickItem*>("inside");
    auto* outside = root->findChild<QQuickItem*>("outside");
    QVERIFY(inside && outside);
    // An unnamed item lies between `inside` and the item that sets the theme, so the lookup has to
    // climb more than one level.
    QVERIFY(ChatColors::of(inside) == ChatColors::dark());
    QVERIFY(ChatColors::of(outside) == ChatColors::light());
    QVERIFY(ChatColors::of(nullptr) == ChatColors::light());
    QCOMPARE(inside->property("canvas").value<QColor>(), ChatColors::dark().canvas());
    QCOMPARE(theme::callButtonStyle(inside).background, ChatColors::dark().accentSoft());

    // Moving the item out of the themed subtree gives it the light set again.
    inside->setParentItem(outside);
    // `setParentItem` changes the visual parent only; as a QObject the item still belongs to the
    // themed one. The light colour shows that the lookup follows visual parents and that the
    // binding ran again by itself.
    QCOMPARE(inside->property("canvas").value<QColor>(), ChatColors::light().canvas());
    QVERIFY(watch.warnings().isEmpty());
  }

  // A view moved under another parent, itself or any item above it, looks its theme and
  // its scopes up again: an avatar taken into a dark subtree draws in dark colours.
  void lookupFollowsAMovedAncestor() {
    app_test::QmlWarningWatch watch;
    app_test::AppEngine engine;
    // Declared before `root`, so it outlives the scene whose properties point to it.
    QObject node;
    QQmlComponent component(&engine);
    component.setData(R"(
      import QtQuick
      import Tessaro
      Item {
        id: root
        required property var darkTheme
        required property QtObject node
        Item { objectName: "plain" }
        Item { objectName: "dark"; Theme.theme: root.darkTheme }
        NodeScope { objectName: "scope"; node: root.node }
        Item {
          objectName: "holder"
          Item {
            PeerAvatar { objectName: "avatar"; peerId: "p"; name: "An"; online: false }
            Item { objectName: "scoped"; property QtObject scopedNode: NodeScope.node }
          }
        }
      })",
                      app_test::sceneUrl("moved.qml"));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    // Both properties are declared `required` in the scene, so creation fails if either is left
    // out here.
    std::unique_ptr<QObject> root(component.createWithInitialProperties(
        {{"darkTheme", QVariant::fromValue(theme::buildTheme(theme::Brightness::dark))},
         {"node", QVariant::fromValue<QObject*>(&node)}}));
    QVERIFY2(root, qPrintable(component.errorString()));
    auto* holder = root->findChild<QQuickItem*>("holder");
    // This item is not named in the scene above; it comes from inside `PeerAvatar`, and
    // `findChild` reaches it because the search is recursive.
    auto* dot = root->findChild<QQuickItem*>("peerAvatarPresence");
    auto* scoped = root->findChild<QQuickItem*>("scoped");
    QVERIFY(holder && dot && scoped);
    // `border` is a grouped property, an object of its own with a `color`. The lambda reads both
    // anew at each call, so it gives the colour after the latest move.
    auto border = [dot] { return dot->property("border").value<QObject*>()->property("color").value<QColor>(); };
    const QColor lightSurface = theme::buildTheme(theme::Brightness::light).scheme.surface;
    const QColor darkSurface = theme::buildTheme(theme::Brightness::dark).scheme.surface;
    const QColor lightOutline = theme::buildTheme(theme::Brightness::light).scheme.outline;
    const QColor darkOutline = theme::buildTheme(theme::Brightness::dark).scheme.outline;
    QCOMPARE(border(), lightSurface);
    QCOMPARE(scoped->property("scopedNode").value<QObject*>(), nullptr);

    // Moves the holder, not the avatar, whose own parent stays the same. The new colour can only
    // arrive if a change higher up reaches the items below.
    holder->setParentItem(root->findChild<QQuickItem*>("dark"));
    QCOMPARE(border(), darkSurface);
    QCOMPARE(dot->property("color").value<QColor>(), darkOutline);
    // One move leaves the dark subtree and enters the node scope, so the theme must fall back to
    // light while the scope's node appears.
    holder->setParentItem(root->findChild<QQuickItem*>("scope"));
    QCOMPARE(border(), lightSurface);
    QCOMPARE(dot->property("color").value<QColor>(), lightOutline);
    QCOMPARE(scoped->property("scopedNode").value<QObject*>(), &node);
    holder->setParentItem(root->findChild<QQuickItem*>("plain"));
    QCOMPARE(scoped->property("scopedNode").value<QObject*>(), nullptr);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // The "system" mode: the desktop's appearance setting first, then GTK_THEME, then the
  // palette (light here); a value of the wrong kind or out of range is no preference.
  void systemPreference_data() {
    QTest::addColumn<QVariant>("portal");
    QTest::addColumn<QString>("gtkTheme");
    QTest::addColumn<bool>("dark");
    // The setting is an unsigned number: 1 asks for dark, 2 for light and 0 states no preference.
    QTest::newRow("portal: dark") << QVariant(1u) << QString() << true;
    QTest::newRow("portal: light beats GTK_THEME") << QVariant(2u) << "Adwaita:dark" << false;
    QTest::newRow("portal: no preference, GTK_THEME :dark") << QVariant(0u) << "Adwaita:dark" << true;
    // The capital D shows that the ending is matched without regard to case.
    QTest::newRow("no portal, GTK_THEME -dark") << QVariant() << "Arc-Dark" << true;
    QTest::newRow("no portal, GTK_THEME light") << QVariant() << "Adwaita" << false;
    QTest::newRow("no portal, no GTK_THEME: the palette") << QVariant() << QString() << false;
    // The text would convert to 1, which means dark, yet the expected result is light: the type is
    // checked, not just the converted value.
    QTest::newRow("portal: a text") << QVariant(QStringLiteral("1")) << QString() << false;
    QTest::newRow("portal: out of range") << QVariant(7u) << "Adwaita" << false;
  }
  void systemPreference() {
    QFETCH(QVariant, portal);
    QFETCH(QString, gtkTheme);
    QFETCH(bool, dark);
    GtkTheme gtk(gtkTheme);
    auto source = std::make_unique<FakeAppearance>();
    // Ownership moves to `SystemAppearance` on the next line, so this plain pointer is the only
    // way left to reach the fake, and only while it stays installed.
    FakeAppearance* fake = source.get();
    SystemAppearance::setSourceForTesting(std::move(source));
    // Installing a source must ask for the value and subscribe to changes at once, without waiting
    // for the event loop.
    QVERIFY(fake->answer && fake->changed);
    fake->answer(portal);
    QCOMPARE(SystemAppearance::instance().prefersDark(), dark);
    QCOMPARE(theme::systemPrefersDark(), dark);
    SystemAppearance::setSourceForTesting(nullptr);
  }

  // The setting changes while the app runs: the root view in "system" mode follows it
  // (animated), and an answer of a source no longer in use changes nothing.
  void systemModeFollowsTheDesktop() {
    // The braces matter: with round brackets this line would declare a function, and `GTK_THEME`
    // would stay as it was. With the variable removed, only the source and the palette decide.
    GtkTheme gtk{QString()};
    auto first = std::make_unique<FakeAppearance>();
    FakeAppearance* replaced = first.get();
    SystemAppearance::setSourceForTesting(std::move(first));
    // Copied out because the first source may be gone once the second is installed, and the late
    // call must not go through it.
    const std::function<void(QVariant)> lateAnswer = replaced->answer;
    auto second = std::make_unique<FakeAppearance>();
    FakeAppearance* fake = second.get();
    SystemAppearance::setSourceForTesting(std::move(second));
    // 1u would mean dark if it were taken, so the light result below proves that the answer was
    // dropped.
    lateAnswer(QVariant(1u));
    QVERIFY(!SystemAppearance::instance().prefersDark());

    std::unique_ptr<TessaroApp> app = TessaroApp::withError(QStringLiteral("x"), nullptr);
    QCOMPARE(app->themeMode(), QStringLiteral("system"));
    QVERIFY(!app->theme().dark);
    fake->answer(QVariant(2u));
    QVERIFY(!app->dark());
    // Attached after the first answer, so it counts only the signals that the following change
    // causes.
    QSignalSpy themeChanged(app.get(), &TessaroApp::themeChanged);
    fake->changed(QVariant(1u));
    // The wish for dark changes at once, whereas `theme()` gets there step by step; hence the
    // waiting check on the next line.
    QVERIFY(app->dark());
    QTRY_VERIFY(app->theme() == app->darkTheme());
    QVERIFY(themeChanged.count() > 1);                // through the animation
    fake->changed(QVariant(QStringLiteral("dark")));  // not a value of the setting: no preference
    QTRY_VERIFY(app->theme() == app->lightTheme());
    SystemAppearance::setSourceForTesting(nullptr);
  }

  // The real portal source over a bus: the value read at start (unwrapped from both
  // variants) and the SettingChanged signal; other settings' signals and malformed ones
  // change nothing.
  void portalOverABus() {
    GtkTheme gtk{QString()};
    PrivateBus bus;
    QVERIFY2(!bus.address.isEmpty(), "dbus-daemon did not start");
    // Two named connections to the same daemon act as two programs, so the calls and signals
    // really cross the bus instead of staying within one connection.
    QDBusConnection portalSide = QDBusConnection::connectToBus(bus.address, "portal");
    QDBusConnection appSide = QDBusConnection::connectToBus(bus.address, "app");
    QVERIFY(portalSide.isConnected() && appSide.isConnected());
    FakePortal portal;
    // Set before the source is installed, since the value is read at that moment.
    portal.value = QVariant(1u);
    QVERIFY(portalSide.registerService("org.freedesktop.portal.Desktop"));
    // Exporting the slots is what makes `Read` callable over the bus, under the interface name
    // given in the class info.
    QVERIFY(portalSide.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));

    QSignalSpy changed(&SystemAppearance::instance(), &SystemAppearance::changed);
    SystemAppearance::setSourceForTesting(system_appearance::portalSourceOn(appSide));
    // The reply arrives through the event loop, so the value has to be waited for. The optional
    // tells "no preference" (empty) from "light" (false).
    QTRY_COMPARE(SystemAppearance::instance().portalPreference(), std::optional<bool>(true));
    QCOMPARE(portal.reads, 1);
    QVERIFY(SystemAppearance::instance().prefersDark());

    // The signal carries its value in one variant, unlike the reply of `Read` with its two. A
    // failing `QVERIFY` in here leaves only the lambda, though the test is still marked as failed.
    auto announce = [&](const QString& nameSpace, const QString& key, const QVariant& value) {
      QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "SettingChanged");
      signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
      QVERIFY(portalSide.send(signal));
    };
    const qsizetype before = changed.count();
    // The right namespace with another key, and a value that would mean light if the key were
    // ignored.
    announce("org.freedesktop.appearance", "accent-color", QVariant(2u));
    // Malformed: the namespace as a number, or the value missing.
    QDBusMessage malformed = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                        "org.freedesktop.portal.Settings", "SettingChanged");
    malformed << 42 << QStringLiteral("color-scheme") << QVariant::fromValue(QDBusVariant(QVariant(2u)));
    QVERIFY(portalSide.send(malformed));
    QDBusMessage short_ = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "SettingChanged");
    short_ << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    QVERIFY(portalSide.send(short_));
    announce("org.freedesktop.appearance", "color-scheme", QVariant(2u));
    // The bus delivers one sender's messages in order, so once this value shows, the three signals
    // before it have arrived too.
    QTRY_COMPARE(SystemAppearance::instance().portalPreference(), std::optional<bool>(false));
    QCOMPARE(changed.count(), before + 1);
    QVERIFY(!SystemAppearance::instance().prefersDark());
    SystemAppearance::setSourceForTesting(nullptr);
    // Qt keeps connections in a registry by name, beyond the life of the local handles, so both
    // are closed explicitly, after the source using one of them has been dropped.
    QDBusConnection::disconnectFromBus("portal");
    QDBusConnection::disconnectFromBus("app");
  }

  // The application font is Be Vietnam Pro; the theme's family name reaches it, and emoji
  // fall back to the colour emoji font.
  void applicationFont() {
    const QString family = theme::installFonts(QStringLiteral(TESSARO_SOURCE_DIR "/assets/fonts"));
    QCOMPARE(family, QStringLiteral("Be Vietnam Pro"));
    QCOMPARE(QGuiApplication::font().family(), family);
    // `QFont::family()` would only repeat the name asked for; `QFontInfo` tells which font was
    // really matched.
    QCOMPARE(QFontInfo(QFont(theme::kFontFamily)).family(), family);
    QVERIFY2(QFont::substitutes(family).contains(QStringLiteral("Noto Color Emoji"), Qt::CaseInsensitive),
             qPrintable(QFont::substitutes(family).join(",")));
    // Substitutes are kept per family name, so the theme's name needs a list of its own besides
    // that of the installed family.
    QVERIFY(QFont::substitutes(theme::kFontFamily).contains(QStringLiteral("Noto Sans"), Qt::CaseInsensitive));
  }
};

// A GUI application object is needed here, as the tests create Quick items and use the application
// font.
QTEST_MAIN(TestTheme)
#include "test_theme.moc"

}  // namespace test_theme
