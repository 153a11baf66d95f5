#pragma once
// The app's colours and its UI theme.
//
// ChatColors is the one colour set every screen reads, in a light and a dark variant.
// theme::buildTheme builds the whole UI theme (AppTheme) for one brightness from it; the
// root view builds both and lets the theme-mode setting choose. QML reaches the theme in
// effect at a place of the view tree through the attached type `Theme` (Theme.colors,
// Theme.current, Theme.callButton, Theme.compactCallButton); the root view sets Theme.theme on its
// root item, and a view outside the app's themes gets the light set.
//
// The theme in effect at an item (`Theme.current`, `Theme.colors`) and the scopes' values (`NodeScope.node` and the
// others) are looked up along the item's way up the view tree and looked up again whenever any item on that way, up to
// the owner, is put under another parent (`view_tree::ChainWatch`), so a view moved into a dark subtree draws dark.
// The "system" theme mode asks `SystemAppearance`: the freedesktop appearance setting
// (`org.freedesktop.portal.Settings.Read("org.freedesktop.appearance", "color-scheme")`, 1 dark, 2 light, read
// asynchronously on the session bus and followed through `SettingChanged`; no bus is started where the process has no
// session bus address), then `GTK_THEME` (ending in ":dark" or containing "-dark"), then the palette (window darker
// than its text). The bus sits behind `AppearanceSource`; tests drive a fake one and the real one against a portal on
// a private bus daemon.
#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqml.h>

#include "color_scheme.h"
#include "view_tree.h"

class QQuickItem;

// The fields in their order: name, light, dark.
#define TESSARO_CHAT_COLORS(X)          \
  X(canvas, 0xFFF0F5F3, 0xFF101C24)     \
  X(card, 0xFFFFFFFF, 0xFF1C2B35)       \
  X(cardLine, 0xFFE3EBE8, 0xFF2B3D47)   \
  X(accentSoft, 0xFFDCEFEC, 0xFF164650) \
  X(ink, 0xFF0F1C1A, 0xFFE2EBE9)        \
  X(muted, 0xFF5B6F6A, 0xFF93A29E)      \
  X(line, 0xFFE3EBE8, 0xFF2A3431)       \
  X(accent, 0xFF0F766E, 0xFF5CC3BF)     \
  X(danger, 0xFFC1121F, 0xFFF08A7E)     \
  X(action, 0xFF0F766E, 0xFF5CC3BF)     \
  X(onAction, 0xFFFFFFFF, 0xFF00363D)   \
  X(inkSoft, 0xFF4A5D58, 0xFFB3BFBC)

// An immutable colour set.
class ChatColors {
  Q_GADGET
  QML_VALUE_TYPE(chatColors)
  Q_PROPERTY(QColor canvas READ canvas CONSTANT)
  Q_PROPERTY(QColor card READ card CONSTANT)
  Q_PROPERTY(QColor cardLine READ cardLine CONSTANT)
  Q_PROPERTY(QColor accentSoft READ accentSoft CONSTANT)
  Q_PROPERTY(QColor ink READ ink CONSTANT)
  Q_PROPERTY(QColor muted READ muted CONSTANT)
  Q_PROPERTY(QColor line READ line CONSTANT)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor danger READ danger CONSTANT)
  Q_PROPERTY(QColor action READ action CONSTANT)
  Q_PROPERTY(QColor onAction READ onAction CONSTANT)
  Q_PROPERTY(QList<QColor> avatarPalette READ avatarPalette CONSTANT)
  Q_PROPERTY(QColor inkSoft READ inkSoft CONSTANT)
  Q_PROPERTY(QColor quoteFill READ quoteFill CONSTANT)
  Q_PROPERTY(QColor flashFill READ flashFill CONSTANT)
  Q_PROPERTY(QColor avatarA READ avatarA CONSTANT)

 public:
  // The light set (the default-constructed value).
  ChatColors();

  static const ChatColors& light();
  static const ChatColors& dark();
  // The same 7 colours in both sets.
  static const QList<QColor>& defaultAvatarPalette();

#define TESSARO_GETTER(name, l, d) \
  QColor name() const { return _##name; }
  TESSARO_CHAT_COLORS(TESSARO_GETTER)
#undef TESSARO_GETTER
  QList<QColor> avatarPalette() const { return _avatarPalette; }
  // ink at alpha 0.06.
  QColor quoteFill() const;
  // action at alpha 0.22.
  QColor flashFill() const;
  // The first colour of the palette.
  QColor avatarA() const;

  // This set unchanged when other is null; otherwise every colour (and each palette
  // entry, by this set's indices) interpolated at t.
  ChatColors lerp(const ChatColors* other, double t) const;

  // The set of the theme in effect at that place of the view tree (an item, or any object
  // created inside one); the light set when that theme carries none.
  static ChatColors of(const QObject* viewContext);

  friend bool operator==(const ChatColors& a, const ChatColors& b);

 private:
  explicit ChatColors(bool dark);
#define TESSARO_FIELD(name, l, d) QColor _##name;
  TESSARO_CHAT_COLORS(TESSARO_FIELD)
#undef TESSARO_FIELD
  QList<QColor> _avatarPalette;
};

struct TextStyle {
  Q_GADGET
  QML_VALUE_TYPE(textStyle)
  Q_PROPERTY(double size MEMBER size)
  Q_PROPERTY(int weight MEMBER weight)
  Q_PROPERTY(double lineHeight MEMBER lineHeight)
  Q_PROPERTY(QColor color MEMBER color)
 public:
  double size = 14;
  int weight = 400;
  double lineHeight = 1.0;  // a multiple of the font size
  QColor color;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// The look of one kind of control.
struct ControlStyle {
  Q_GADGET
  QML_VALUE_TYPE(controlStyle)
  Q_PROPERTY(QColor background MEMBER background)
  Q_PROPERTY(QColor foreground MEMBER foreground)
  Q_PROPERTY(QColor border MEMBER border)
  Q_PROPERTY(QColor focusedBorder MEMBER focusedBorder)
  Q_PROPERTY(QColor indicator MEMBER indicator)
  Q_PROPERTY(QColor selectedForeground MEMBER selectedForeground)
  Q_PROPERTY(double focusedBorderWidth MEMBER focusedBorderWidth)
  Q_PROPERTY(double radius MEMBER radius)
  Q_PROPERTY(double minWidth MEMBER minWidth)
  Q_PROPERTY(double minHeight MEMBER minHeight)
  Q_PROPERTY(double height MEMBER height)
  Q_PROPERTY(double padding MEMBER padding)
  Q_PROPERTY(bool surfaceTint MEMBER surfaceTint)
 public:
  QColor background, foreground, border, focusedBorder, indicator, selectedForeground;
  double focusedBorderWidth = 0, radius = 0, minWidth = 0, minHeight = 0, height = 0, padding = 0;
  bool surfaceTint = false;
  friend bool operator==(const ControlStyle&, const ControlStyle&) = default;
};

// The style of a round call button.
struct CallButtonStyle {
  Q_GADGET
  QML_VALUE_TYPE(callButtonStyle)
  Q_PROPERTY(double size MEMBER size)
  Q_PROPERTY(double padding MEMBER padding)
  Q_PROPERTY(QColor background MEMBER background)
  Q_PROPERTY(QColor icon MEMBER icon)
  Q_PROPERTY(QColor disabledBackground MEMBER disabledBackground)
  Q_PROPERTY(QColor disabledIcon MEMBER disabledIcon)
  Q_PROPERTY(QColor hoverOverlay MEMBER hoverOverlay)
  Q_PROPERTY(bool shrinkTapTarget MEMBER shrinkTapTarget)
 public:
  double size = 40;  // fixed and minimum size, square
  double padding = 0;
  QColor background, icon, disabledBackground, disabledIcon, hoverOverlay;
  bool shrinkTapTarget = true;
  friend bool operator==(const CallButtonStyle&, const CallButtonStyle&) = default;
};

// The whole UI theme of one brightness.
struct AppTheme {
  Q_GADGET
  QML_VALUE_TYPE(appTheme)
  Q_PROPERTY(bool dark MEMBER dark)
  Q_PROPERTY(ColorScheme scheme MEMBER scheme)
  Q_PROPERTY(QColor pageBackground MEMBER pageBackground)
  Q_PROPERTY(QString fontFamily MEMBER fontFamily)
  Q_PROPERTY(TextStyle headlineSmall MEMBER headlineSmall)
  Q_PROPERTY(TextStyle titleLarge MEMBER titleLarge)
  Q_PROPERTY(TextStyle titleMedium MEMBER titleMedium)
  Q_PROPERTY(TextStyle titleSmall MEMBER titleSmall)
  Q_PROPERTY(TextStyle bodyLarge MEMBER bodyLarge)
  Q_PROPERTY(TextStyle bodyMedium MEMBER bodyMedium)
  Q_PROPERTY(TextStyle bodySmall MEMBER bodySmall)
  Q_PROPERTY(ControlStyle iconButton MEMBER iconButton)
  Q_PROPERTY(ControlStyle filledButton MEMBER filledButton)
  Q_PROPERTY(ControlStyle textField MEMBER textField)
  Q_PROPERTY(ControlStyle dialog MEMBER dialog)
  Q_PROPERTY(ControlStyle popupMenu MEMBER popupMenu)
  Q_PROPERTY(ControlStyle navigationBar MEMBER navigationBar)
  Q_PROPERTY(ControlStyle badge MEMBER badge)
  Q_PROPERTY(ControlStyle floatingButton MEMBER floatingButton)
  Q_PROPERTY(QColor progress MEMBER progress)
  Q_PROPERTY(QColor divider MEMBER divider)
  Q_PROPERTY(double dividerSpace MEMBER dividerSpace)
  Q_PROPERTY(int tooltipDelayMs MEMBER tooltipDelayMs)
  Q_PROPERTY(bool standardDensity MEMBER standardDensity)
  Q_PROPERTY(ChatColors colors MEMBER colors)
 public:
  bool dark = false;
  ColorScheme scheme;
  QColor pageBackground;
  QString fontFamily;
  TextStyle headlineSmall, titleLarge, titleMedium, titleSmall, bodyLarge, bodyMedium, bodySmall;
  ControlStyle iconButton, filledButton, textField, dialog, popupMenu, navigationBar, badge, floatingButton;
  QColor progress, divider;
  double dividerSpace = 1;
  int tooltipDelayMs = 600;
  bool standardDensity = true;
  // The app's colour set: the only app-specific value the theme carries.
  ChatColors colors;

  // Every colour and number interpolated at t (as the theme animation does).
  static AppTheme lerp(const AppTheme& a, const AppTheme& b, double t);
  friend bool operator==(const AppTheme&, const AppTheme&) = default;
};

namespace theme {

enum class Brightness { light, dark };

inline constexpr QRgb kLightSeed = 0xFF0D9488;
inline constexpr QRgb kDarkSeed = 0xFF087F8C;
// The font family the theme names; the fonts installed by installFonts() answer to it.
inline const QString kFontFamily = QStringLiteral("BeVietnamPro");
// A change of theme is animated over this long.
inline constexpr int kThemeAnimationMs = 200;

AppTheme buildTheme(Brightness brightness);
// White or 0xFF202124, whichever contrasts more with the colour (ties give white).
QColor avatarInkOn(const QColor& color);
// The WCAG relative luminance of a colour (0..1).
double relativeLuminance(const QColor& color);
// The style of a round call button at that place of the view tree.
CallButtonStyle callButtonStyle(const QObject* viewContext, bool compact = false);

// Registers the Be Vietnam Pro files of <assets>/fonts and makes them the application
// font, with Noto Sans and Noto Color Emoji as fallbacks (files of the same folder when
// present, else the system's). Returns the real family name in use.
QString installFonts(const QString& fontsDir);

// Whether the system asks for a dark look (SystemAppearance: the desktop's appearance
// setting, then GTK_THEME, then the palette).
bool systemPrefersDark();

}  // namespace theme

// The attached type `Theme`: Theme.theme on an item makes it the owner of a theme for its
// subtree; Theme.current / Theme.colors give the theme in effect at the attachee.
class ThemeAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QVariant theme READ theme WRITE setTheme NOTIFY ownThemeChanged)
  Q_PROPERTY(AppTheme current READ current NOTIFY changed)
  Q_PROPERTY(ChatColors colors READ colors NOTIFY changed)
  Q_PROPERTY(bool hasTheme READ hasTheme NOTIFY changed)
  // The round call buttons' styles (normal and compact), which follow a change of theme.
  Q_PROPERTY(CallButtonStyle callButton READ callButton NOTIFY changed)
  Q_PROPERTY(CallButtonStyle compactCallButton READ compactCallButton NOTIFY changed)

 public:
  explicit ThemeAttached(QObject* attachee);

  QVariant theme() const;
  void setTheme(const QVariant& theme);
  const std::optional<AppTheme>& ownTheme() const { return _own; }

  // The theme in effect: this object's own, else the nearest owner's, else the light theme.
  AppTheme current() const;
  ChatColors colors() const;
  bool hasTheme() const;
  CallButtonStyle callButton() const;
  CallButtonStyle compactCallButton() const;

  // The nearest owner of a theme at or above the object, or null.
  static ThemeAttached* ownerFor(const QObject* object);

 Q_SIGNALS:
  void ownThemeChanged();
  void changed();

 private:
  void _resolve() const;
  QObject* _attachee;
  std::optional<AppTheme> _own;
  mutable QPointer<ThemeAttached> _owner;
  mutable QMetaObject::Connection _ownerConnection;
  mutable view_tree::ChainWatch _chain;
  mutable bool _resolved = false;
};

class ThemeScope : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Theme)
  QML_UNCREATABLE("Theme is an attached type")
  QML_ATTACHED(ThemeAttached)
 public:
  static ThemeAttached* qmlAttachedProperties(QObject* object) { return new ThemeAttached(object); }
};

Q_DECLARE_METATYPE(ChatColors)
Q_DECLARE_METATYPE(TextStyle)
Q_DECLARE_METATYPE(ControlStyle)
Q_DECLARE_METATYPE(CallButtonStyle)
Q_DECLARE_METATYPE(AppTheme)
