/*
 * Builds the light and dark looks, blends two of them for a gradual change, and finds which one
 * applies to an item. buildTheme() combines a scheme grown from a seed colour with the fixed chat
 * colours, and AppTheme::lerp() mixes two finished themes. ThemeAttached may hold a theme of its
 * own; without one it searches upward, remembers the owner it found, and drops that result when
 * the chain above moves or the owner's theme changes. The next read then searches again, and where
 * no owner exists the light look is used. Font installation and the choice of readable avatar ink
 * stand apart from this lookup.
 */
#include "theme.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QtQml/qqml.h>
#include <cmath>

#include "system_appearance.h"
#include "view_tree.h"

namespace {

QColor withAlpha(QColor c, double alpha) {
  // Replaces the alpha the colour had instead of multiplying it, so a half-transparent input at
  // 0.22 ends at 0.22, not 0.11.
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

// t is not clamped: going from 40 to 44, t 0.5 gives 42 and t 1.5 gives 46.
double lerpNumber(double a, double b, double t) { return a + (b - a) * t; }

TextStyle lerpText(const TextStyle& a, const TextStyle& b, double t) {
  TextStyle s;
  s.size = lerpNumber(a.size, b.size, t);
  // Weights are whole numbers, so the blend is rounded: 400 to 600 at t 0.333 is 466.6 and becomes
  // 467.
  s.weight = static_cast<int>(std::lround(lerpNumber(a.weight, b.weight, t)));
  s.lineHeight = lerpNumber(a.lineHeight, b.lineHeight, t);
  s.color = color_scheme::lerpColor(a.color, b.color, t);
  return s;
}

ControlStyle lerpControl(const ControlStyle& a, const ControlStyle& b, double t) {
  using color_scheme::lerpColor;
  ControlStyle s;
  s.background = lerpColor(a.background, b.background, t);
  s.foreground = lerpColor(a.foreground, b.foreground, t);
  s.border = lerpColor(a.border, b.border, t);
  s.focusedBorder = lerpColor(a.focusedBorder, b.focusedBorder, t);
  s.indicator = lerpColor(a.indicator, b.indicator, t);
  s.selectedForeground = lerpColor(a.selectedForeground, b.selectedForeground, t);
  s.focusedBorderWidth = lerpNumber(a.focusedBorderWidth, b.focusedBorderWidth, t);
  s.radius = lerpNumber(a.radius, b.radius, t);
  s.minWidth = lerpNumber(a.minWidth, b.minWidth, t);
  s.minHeight = lerpNumber(a.minHeight, b.minHeight, t);
  s.height = lerpNumber(a.height, b.height, t);
  s.padding = lerpNumber(a.padding, b.padding, t);
  // A flag has no middle value, so it switches at the halfway point; exactly 0.5 already takes b.
  s.surfaceTint = t < 0.5 ? a.surfaceTint : b.surfaceTint;
  return s;
}

TextStyle text(double size, int weight, double lineHeight, const QColor& color) {
  TextStyle s;
  s.size = size;
  s.weight = weight;
  s.lineHeight = lineHeight;
  s.color = color;
  return s;
}

}  // namespace

// ---- ChatColors ----

ChatColors::ChatColors() : ChatColors(false) {}

// The colour list is expanded here, in lerp() and in operator==, so a colour added to
// TESSARO_CHAT_COLORS is handled in all three. The avatar palette is not in that list and each of
// them treats it separately.
ChatColors::ChatColors(bool dark) : _avatarPalette(defaultAvatarPalette()) {
#define TESSARO_INIT(name, l, d) _##name = QColor::fromRgba(dark ? QRgb(d) : QRgb(l));
  TESSARO_CHAT_COLORS(TESSARO_INIT)
#undef TESSARO_INIT
}

const ChatColors& ChatColors::light() {
  static const ChatColors set(false);
  return set;
}

const ChatColors& ChatColors::dark() {
  static const ChatColors set(true);
  return set;
}

const QList<QColor>& ChatColors::defaultAvatarPalette() {
  static const QList<QColor> palette = {QColor::fromRgba(0xFF0F766E), QColor::fromRgba(0xFF4285F4),
                                        QColor::fromRgba(0xFFD93025), QColor::fromRgba(0xFFFBBC05),
                                        QColor::fromRgba(0xFF34A853), QColor::fromRgba(0xFF7E22CE),
                                        QColor::fromRgba(0xFFB45309)};
  return palette;
}

QColor ChatColors::quoteFill() const { return withAlpha(_ink, 0.06); }
QColor ChatColors::flashFill() const { return withAlpha(_action, 0.22); }
// An empty palette gives an invalid colour here instead of an out-of-range access.
QColor ChatColors::avatarA() const { return _avatarPalette.value(0); }

// A null other leaves the colours unchanged. The result keeps this palette's length: with seven
// colours here and five in other, the last two stay as they are, and extra colours in other are
// ignored.
ChatColors ChatColors::lerp(const ChatColors* other, double t) const {
  if (other == nullptr) return *this;
  ChatColors c = *this;
#define TESSARO_LERP(name, l, d) c._##name = color_scheme::lerpColor(_##name, other->_##name, t);
  TESSARO_CHAT_COLORS(TESSARO_LERP)
#undef TESSARO_LERP
  for (qsizetype i = 0; i < c._avatarPalette.size(); ++i)
    c._avatarPalette[i] =
        color_scheme::lerpColor(_avatarPalette[i], other->_avatarPalette.value(i, _avatarPalette[i]), t);
  return c;
}

// Searches on every call and returns a copy, so a caller that keeps the result does not see later
// theme changes and has to ask again.
ChatColors ChatColors::of(const QObject* viewContext) {
  if (ThemeAttached* owner = ThemeAttached::ownerFor(viewContext)) return owner->ownTheme()->colors;
  return light();
}

bool operator==(const ChatColors& a, const ChatColors& b) {
#define TESSARO_EQ(name, l, d) \
  if (a._##name != b._##name) return false;
  TESSARO_CHAT_COLORS(TESSARO_EQ)
#undef TESSARO_EQ
  return a._avatarPalette == b._avatarPalette;
}

// ---- AppTheme ----

AppTheme AppTheme::lerp(const AppTheme& a, const AppTheme& b, double t) {
  using color_scheme::lerpColor;
  // Starting from a copy of the nearer theme gives every field without a line below a value: dark,
  // fontFamily and tooltipDelayMs, for instance, switch at t 0.5. A new field that should fade
  // needs its own line here.
  AppTheme r = t < 0.5 ? a : b;
  r.scheme = ColorScheme::lerp(a.scheme, b.scheme, t);
  r.pageBackground = lerpColor(a.pageBackground, b.pageBackground, t);
  r.headlineSmall = lerpText(a.headlineSmall, b.headlineSmall, t);
  r.titleLarge = lerpText(a.titleLarge, b.titleLarge, t);
  r.titleMedium = lerpText(a.titleMedium, b.titleMedium, t);
  r.titleSmall = lerpText(a.titleSmall, b.titleSmall, t);
  r.bodyLarge = lerpText(a.bodyLarge, b.bodyLarge, t);
  r.bodyMedium = lerpText(a.bodyMedium, b.bodyMedium, t);
  r.bodySmall = lerpText(a.bodySmall, b.bodySmall, t);
  r.iconButton = lerpControl(a.iconButton, b.iconButton, t);
  r.filledButton = lerpControl(a.filledButton, b.filledButton, t);
  r.textField = lerpControl(a.textField, b.textField, t);
  r.dialog = lerpControl(a.dialog, b.dialog, t);
  r.popupMenu = lerpControl(a.popupMenu, b.popupMenu, t);
  r.navigationBar = lerpControl(a.navigationBar, b.navigationBar, t);
  r.badge = lerpControl(a.badge, b.badge, t);
  r.floatingButton = lerpControl(a.floatingButton, b.floatingButton, t);
  r.progress = lerpColor(a.progress, b.progress, t);
  r.divider = lerpColor(a.divider, b.divider, t);
  r.colors = a.colors.lerp(&b.colors, t);
  return r;
}

// ---- theme ----

namespace theme {

AppTheme buildTheme(Brightness brightness) {
  const bool dark = brightness == Brightness::dark;
  const ChatColors& c = dark ? ChatColors::dark() : ChatColors::light();
  const QColor white = QColor::fromRgba(0xFFFFFFFF);

  AppTheme t;
  t.dark = dark;
  // The seed fills the scheme first and the branches then overwrite chosen roles, so this has to
  // come before them.
  ColorScheme s = ColorScheme::fromSeed(QColor::fromRgba(dark ? kDarkSeed : kLightSeed), dark);
  if (!dark) {
    s.primary = c.accent();
    s.onPrimary = white;
    s.primaryContainer = c.accentSoft();
    s.onPrimaryContainer = c.ink();
    s.secondary = QColor::fromRgba(0xFF0F766E);
    s.onSecondary = white;
    s.onSecondaryContainer = c.ink();
    s.surface = white;
    s.onSurface = c.ink();
    s.onSurfaceVariant = c.muted();
    s.error = c.danger();
    s.onError = white;
    s.outline = c.muted();
    s.surfaceTint = Qt::transparent;
    s.surfaceContainer = QColor::fromRgba(0xFFF0F5F3);
    s.surfaceContainerHigh = QColor::fromRgba(0xFFE9EFEC);
    s.surfaceContainerLow = QColor::fromRgba(0xFFF0F5F3);
    s.surfaceContainerHighest = QColor::fromRgba(0xFFE9EFEC);
    s.outlineVariant = c.line();
    s.secondaryContainer = c.accentSoft();
  } else {
    // Fewer roles are overwritten than in the light branch; onPrimary, error and outline, among
    // others, keep the values derived from the dark seed.
    s.primary = c.accent();
    s.surface = QColor::fromRgba(0xFF172630);
    s.onSurface = c.ink();
    s.onSurfaceVariant = c.muted();
    s.surfaceContainerLow = QColor::fromRgba(0xFF192A34);
    s.surfaceContainerHighest = QColor::fromRgba(0xFF263943);
    s.outlineVariant = c.line();
    s.secondaryContainer = c.accentSoft();
  }
  t.scheme = s;
  // Read after the overrides, so the page, dialogs, popup menus and navigation bar all share the
  // final surface colour.
  t.pageBackground = s.surface;
  t.standardDensity = true;
  t.fontFamily = kFontFamily;

  t.headlineSmall = text(24, 600, 1.0, c.ink());
  t.titleLarge = text(22, 600, 1.0, c.ink());
  t.titleMedium = text(15, 600, 1.0, c.ink());
  t.titleSmall = text(14, 600, 1.0, c.ink());
  t.bodyLarge = text(15, 400, 1.5, c.ink());
  t.bodyMedium = text(14, 400, 1.45, c.ink());
  t.bodySmall = text(12, 400, 1.4, c.muted());

  t.iconButton.foreground = c.muted();
  t.iconButton.minWidth = t.iconButton.minHeight = 44;
  t.iconButton.radius = 10;

  t.filledButton.background = c.action();
  t.filledButton.foreground = c.onAction();
  t.filledButton.minWidth = t.filledButton.minHeight = 44;
  t.filledButton.radius = 10;

  t.textField.background = s.surfaceContainerLow.isValid() ? s.surfaceContainerLow : s.surface;
  t.textField.padding = 14;
  t.textField.radius = 10;
  t.textField.border = c.line();
  t.textField.focusedBorder = c.accent();
  t.textField.focusedBorderWidth = 1.5;

  t.dialog.background = s.surface;
  t.dialog.surfaceTint = false;
  t.dialog.radius = 20;

  t.popupMenu.background = s.surface;
  t.popupMenu.surfaceTint = false;
  t.popupMenu.radius = 12;

  t.navigationBar.height = 72;
  t.navigationBar.background = s.surface;
  t.navigationBar.indicator = c.accentSoft();
  t.navigationBar.selectedForeground = c.ink();
  t.navigationBar.foreground = c.muted();

  t.badge.background = c.action();
  t.badge.foreground = c.onAction();
  t.floatingButton.background = c.action();
  t.floatingButton.foreground = c.onAction();
  t.progress = c.action();

  // Both branches set outlineVariant to c.line(), so dividers match the unfocused border of text
  // fields.
  t.divider = s.outlineVariant;
  t.dividerSpace = 1;
  t.tooltipDelayMs = 600;
  // The theme carries its own copy of the chat colours, which is what ChatColors::of() returns for
  // items under it.
  t.colors = c;
  return t;
}

// Relative luminance as WCAG defines it: 0 for black, 1 for white, 0.7152 for pure green. Alpha
// plays no part.
double relativeLuminance(const QColor& color) {
  // Undoes the sRGB encoding, which is linear near black and a power curve above; weighting the
  // encoded values directly would make mid tones count as too bright.
  auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

QColor avatarInkOn(const QColor& color) {
  const QColor white = QColor::fromRgba(0xFFFFFFFF);
  const QColor dark = QColor::fromRgba(0xFF202124);
  auto contrast = [](double a, double b) {
    const double hi = std::max(a, b), lo = std::min(a, b);
    // The ratio runs from 1 for equal luminance to 1.05 / 0.05 = 21 for white on black. The added
    // 0.05 also keeps the divisor above zero.
    return (hi + 0.05) / (lo + 0.05);
  };
  const double l = relativeLuminance(color);
  // The amber 0xFFFBBC05 has a luminance of about 0.565: its contrast is about 1.7 with white and
  // 9.4 with the dark ink, so it gets dark. A tie goes to white.
  return contrast(relativeLuminance(white), l) >= contrast(relativeLuminance(dark), l) ? white : dark;
}

CallButtonStyle callButtonStyle(const QObject* viewContext, bool compact) {
  const ChatColors c = ChatColors::of(viewContext);
  CallButtonStyle s;
  // The compact form differs in this size alone; the colours are the same for both.
  s.size = compact ? 36 : 40;
  s.padding = 0;
  s.shrinkTapTarget = true;
  s.background = c.accentSoft();
  s.icon = c.accent();
  s.disabledBackground = withAlpha(c.accentSoft(), 0.45);
  s.disabledIcon = c.muted();
  s.hoverOverlay = withAlpha(c.accent(), 0.1);
  return s;
}

// Needs a running QGuiApplication, as the font database and the default font depend on it. Returns
// the real family chosen, not the theme's name for it.
QString installFonts(const QString& fontsDir) {
  QString family;
  // The system's fonts are read first, so that the program's own copies, added after them,
  // are the ones used where both have a family (the system's Material Icons is also a woff2
  // file, which FreeType decompresses whole for every face it opens).
  (void)QFontDatabase::families();
  const QDir dir(fontsDir);
  for (const QString& name :
       dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files, QDir::Name)) {
    const int id = QFontDatabase::addApplicationFont(dir.filePath(name));
    // A file that can't be loaded gives -1 and is skipped, so one bad font does not stop the
    // others.
    if (id < 0) continue;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    // Files come in name order, and the last matching one that loaded decides the family.
    if (name.startsWith(QLatin1String("BeVietnamPro")) && !families.isEmpty()) family = families.first();
  }
  const QString noto = QStringLiteral("Noto Sans");
  const QString emoji = QStringLiteral("Noto Color Emoji");
  // Reached when no matching font was loaded, which includes a missing or empty directory.
  if (family.isEmpty()) family = noto;
  // The theme's name for the family, and the real family, both fall back to Noto Sans
  // for missing letters and to the colour emoji font for emoji.
  QFont::insertSubstitutions(kFontFamily, {family, noto, emoji});
  // Skipped when the family is Noto Sans itself, which would otherwise be listed as its own
  // substitute.
  if (family != noto) QFont::insertSubstitutions(family, {noto, emoji});
  QFont::insertSubstitutions(noto, {emoji});
  QFont font(family);
  font.setStyleHint(QFont::SansSerif);
  // Text that names no family of its own gets this font.
  QGuiApplication::setFont(font);
  return family;
}

bool systemPrefersDark() { return SystemAppearance::instance().prefersDark(); }

}  // namespace theme

// ---- ThemeAttached ----

ThemeAttached::ThemeAttached(QObject* attachee) : QObject(attachee), _attachee(attachee) {}

// Gives only the theme set on this very object, and an invalid value when there is none; current()
// is the one that includes inherited themes.
QVariant ThemeAttached::theme() const { return _own ? QVariant::fromValue(*_own) : QVariant(); }

void ThemeAttached::setTheme(const QVariant& value) {
  std::optional<AppTheme> next;
  // The exact type is required, so a value merely convertible to a theme is not taken. Anything
  // else, such as undefined from QML, removes the object's own theme.
  if (value.canConvert<AppTheme>() && value.metaType() == QMetaType::fromType<AppTheme>())
    next = value.value<AppTheme>();
  if (next == _own) return;
  _own = std::move(next);
  // Cleared before the signals, because a handler may call current() straight away and would
  // otherwise get the former owner. Of the two signals, ownThemeChanged reaches the objects
  // connected to this one as their owner, and changed serves readers of this object.
  _resolved = false;
  emit ownThemeChanged();
  emit changed();
}

ThemeAttached* ThemeAttached::ownerFor(const QObject* object) {
  QObject* found = view_tree::findUp(object, [](QObject* o) {
    // Passing false only looks up attached objects that already exist, so the search does not
    // create one on every item it passes.
    auto* attached = qobject_cast<ThemeAttached*>(qmlAttachedPropertiesObject<ThemeScope>(o, false));
    return attached != nullptr && attached->_own.has_value();
  });
  if (found == nullptr) return nullptr;
  return qobject_cast<ThemeAttached*>(qmlAttachedPropertiesObject<ThemeScope>(found, false));
}

void ThemeAttached::_resolve() const {
  // A result of no owner is remembered as well, so reads in a tree without a theme don't search
  // each time.
  if (_resolved && (_owner || !_ownerConnection)) return;
  _resolved = true;
  ThemeAttached* owner = _own ? const_cast<ThemeAttached*>(this) : ownerFor(_attachee);
  // Looked up again as soon as the attachee or any item above it, up to the owner, moves.
  auto* self = const_cast<ThemeAttached*>(this);
  // With a theme of its own the object no longer depends on its place in the tree, so watching for
  // moves stops.
  if (_own)
    _chain.clear();
  else
    _chain.arm(_attachee, owner != nullptr ? owner->_attachee : nullptr, self, [self] {
      self->_resolved = false;
      emit self->changed();
    });
  // An unchanged owner keeps its connection. Connecting again without this return would add a
  // second one and repeat changed() for each theme change.
  if (owner == _owner) return;
  QObject::disconnect(_ownerConnection);
  _owner = owner;
  // No connection to itself is made, since setTheme() already clears the result and emits
  // changed() for this object.
  if (owner != nullptr && owner != this) {
    _ownerConnection = connect(owner, &ThemeAttached::ownThemeChanged, self, [self] {
      // Only marks the result as outdated; the next read does the search. If the owner has given
      // up its theme, that search can end at one further up.
      self->_resolved = false;
      emit self->changed();
    });
  }
}

AppTheme ThemeAttached::current() const {
  _resolve();
  // The theme is read through the owner on each call instead of being stored here, so there is no
  // second copy to keep up to date.
  if (_owner && _owner->_own) return *_owner->_own;
  static const AppTheme lightTheme = theme::buildTheme(theme::Brightness::light);
  return lightTheme;
}

ChatColors ThemeAttached::colors() const {
  _resolve();
  // Copies only the colours, sparing the copy of a whole AppTheme that current() would make.
  if (_owner && _owner->_own) return _owner->_own->colors;
  return ChatColors::light();
}

// True for an inherited theme too; it tells a real theme from the light default that current()
// falls back to.
bool ThemeAttached::hasTheme() const {
  _resolve();
  return _owner && _owner->_own;
}

CallButtonStyle ThemeAttached::callButton() const {
  // callButtonStyle() does its own search, so this call is not for its result: it sets up the
  // watch and the owner connection, without which changed() would not announce that the style is
  // outdated.
  _resolve();
  return theme::callButtonStyle(_attachee, false);
}

CallButtonStyle ThemeAttached::compactCallButton() const {
  _resolve();
  return theme::callButtonStyle(_attachee, true);
}
