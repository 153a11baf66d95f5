// Colours and theme: the two colour sets, the theme built from them, the avatar ink and
// call-button rules, the Theme attached type in a view tree, and the application font.
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtTest>

#include "app_test_support.h"
#include "theme.h"

namespace {

QColor argb(QRgb value) { return QColor::fromRgba(value); }

void registerTheme() { app_module::registerTypes(); }

}  // namespace

class TestTheme : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { registerTheme(); }

  void colourSets_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QColor>("light");
    QTest::addColumn<QColor>("dark");
#define ROW(name, l, d) QTest::newRow(#name) << QStringLiteral(#name) << argb(l) << argb(d);
    TESSARO_CHAT_COLORS(ROW)
#undef ROW
  }
  void colourSets() {
    QFETCH(QString, field);
    QFETCH(QColor, light);
    QFETCH(QColor, dark);
    const QByteArray name = field.toLatin1();
    const int index = ChatColors::staticMetaObject.indexOfProperty(name.constData());
    QVERIFY(index >= 0);
    const QMetaProperty p = ChatColors::staticMetaObject.property(index);
    QCOMPARE(p.readOnGadget(&ChatColors::light()).value<QColor>(), light);
    QCOMPARE(p.readOnGadget(&ChatColors::dark()).value<QColor>(), dark);
  }

  void paletteAndDerivedColours() {
    const QList<QColor> palette = {argb(0xFF0F766E), argb(0xFF4285F4), argb(0xFFD93025), argb(0xFFFBBC05),
                                   argb(0xFF34A853), argb(0xFF7E22CE), argb(0xFFB45309)};
    for (const ChatColors* set : {&ChatColors::light(), &ChatColors::dark()}) {
      QCOMPARE(set->avatarPalette(), palette);
      QCOMPARE(set->avatarA(), palette.first());
      QCOMPARE(set->quoteFill().rgb(), set->ink().rgb());
      QVERIFY(qAbs(set->quoteFill().alphaF() - 0.06) < 1e-3);
      QCOMPARE(set->flashFill().rgb(), set->action().rgb());
      QVERIFY(qAbs(set->flashFill().alphaF() - 0.22) < 1e-3);
    }
  }

  void lerpEnds() {
    const ChatColors& light = ChatColors::light();
    const ChatColors& dark = ChatColors::dark();
    QVERIFY(light.lerp(nullptr, 0.5) == light);
    QVERIFY(light.lerp(&dark, 0) == light);
    QVERIFY(light.lerp(&dark, 1) == dark);
    const ChatColors half = light.lerp(&dark, 0.5);
    QCOMPARE(half.canvas(), QColor((0xF0 + 0x10 + 1) / 2, (0xF5 + 0x1C + 1) / 2, (0xF3 + 0x24 + 1) / 2));
  }

  void avatarInk_data() {
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("ink");
    QTest::newRow("teal") << argb(0xFF0F766E) << argb(0xFFFFFFFF);
    QTest::newRow("purple") << argb(0xFF7E22CE) << argb(0xFFFFFFFF);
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
    QCOMPARE(t.scheme.surfaceTint.alpha(), 0);
    QCOMPARE(t.scheme.surfaceContainer, argb(0xFFF0F5F3));
    QCOMPARE(t.scheme.surfaceContainerHigh, argb(0xFFE9EFEC));
    QCOMPARE(t.scheme.surfaceContainerLow, argb(0xFFF0F5F3));
    QCOMPARE(t.scheme.surfaceContainerHighest, argb(0xFFE9EFEC));
    QCOMPARE(t.scheme.outlineVariant, c.line());
    QCOMPARE(t.scheme.secondaryContainer, c.accentSoft());
    QCOMPARE(t.pageBackground, argb(0xFFFFFFFF));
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
    const ColorScheme light = ColorScheme::fromSeed(argb(0xFF0D9488), false);
    QVERIFY(std::abs(color_scheme::toLch(light.tertiary).l - 40) < 1.0);
    QVERIFY(std::abs(color_scheme::toLch(light.errorContainer).l - 90) < 1.0);
    const ColorScheme dark = ColorScheme::fromSeed(argb(0xFF087F8C), true);
    QVERIFY(std::abs(color_scheme::toLch(dark.onPrimary).l - 20) < 1.0);
    QVERIFY(std::abs(color_scheme::toLch(dark.inverseSurface).l - 90) < 1.0);
  }

  void callButton() {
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
    std::unique_ptr<QObject> root(component.createWithInitialProperties(
        {{"darkTheme", QVariant::fromValue(theme::buildTheme(theme::Brightness::dark))}}));
    QVERIFY2(root, qPrintable(component.errorString()));
    auto* inside = root->findChild<QQuickItem*>("inside");
    auto* outside = root->findChild<QQuickItem*>("outside");
    QVERIFY(inside && outside);
    QVERIFY(ChatColors::of(inside) == ChatColors::dark());
    QVERIFY(ChatColors::of(outside) == ChatColors::light());
    QVERIFY(ChatColors::of(nullptr) == ChatColors::light());
    QCOMPARE(inside->property("canvas").value<QColor>(), ChatColors::dark().canvas());
    QCOMPARE(theme::callButtonStyle(inside).background, ChatColors::dark().accentSoft());

    // Moving the item out of the themed subtree gives it the light set again.
    inside->setParentItem(outside);
    QCOMPARE(inside->property("canvas").value<QColor>(), ChatColors::light().canvas());
    QVERIFY(watch.warnings().isEmpty());
  }

  // The application font is Be Vietnam Pro; the theme's family name reaches it, and emoji
  // fall back to the colour emoji font.
  void applicationFont() {
    const QString family = theme::installFonts(QStringLiteral(TESSARO_SOURCE_DIR "/assets/fonts"));
    QCOMPARE(family, QStringLiteral("Be Vietnam Pro"));
    QCOMPARE(QGuiApplication::font().family(), family);
    QCOMPARE(QFontInfo(QFont(theme::kFontFamily)).family(), family);
    QVERIFY2(QFont::substitutes(family).contains(QStringLiteral("Noto Color Emoji"), Qt::CaseInsensitive), qPrintable(QFont::substitutes(family).join(",")));
    QVERIFY(QFont::substitutes(theme::kFontFamily).contains(QStringLiteral("Noto Sans"), Qt::CaseInsensitive));
  }
};

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
