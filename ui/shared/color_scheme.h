#pragma once
// A full Material colour scheme generated from one seed colour, the way the toolkit's
// seed-based generator does it: five tonal palettes (primary, secondary, tertiary,
// neutral, neutral variant) plus the error palette, each role taken at a fixed tone.
//
// Tones are CIE L* exactly, as in Material's HCT space. Hue and chroma are taken in CIE
// LCh(ab) rather than CAM16, and a colour that does not fit in sRGB at the asked chroma
// keeps its hue and tone and loses chroma. The roles the theme overrides are fixed by the
// app; only the other roles come from here.
#include <QColor>
#include <QMetaType>
#include <QObject>
#include <QtQml/qqmlregistration.h>

struct ColorScheme {
  Q_GADGET
  QML_VALUE_TYPE(colorScheme)
  Q_PROPERTY(QColor primary MEMBER primary)
  Q_PROPERTY(QColor onPrimary MEMBER onPrimary)
  Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer)
  Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer)
  Q_PROPERTY(QColor secondary MEMBER secondary)
  Q_PROPERTY(QColor onSecondary MEMBER onSecondary)
  Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer)
  Q_PROPERTY(QColor onSecondaryContainer MEMBER onSecondaryContainer)
  Q_PROPERTY(QColor tertiary MEMBER tertiary)
  Q_PROPERTY(QColor onTertiary MEMBER onTertiary)
  Q_PROPERTY(QColor tertiaryContainer MEMBER tertiaryContainer)
  Q_PROPERTY(QColor onTertiaryContainer MEMBER onTertiaryContainer)
  Q_PROPERTY(QColor error MEMBER error)
  Q_PROPERTY(QColor onError MEMBER onError)
  Q_PROPERTY(QColor errorContainer MEMBER errorContainer)
  Q_PROPERTY(QColor onErrorContainer MEMBER onErrorContainer)
  Q_PROPERTY(QColor surface MEMBER surface)
  Q_PROPERTY(QColor onSurface MEMBER onSurface)
  Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant)
  Q_PROPERTY(QColor surfaceContainerLowest MEMBER surfaceContainerLowest)
  Q_PROPERTY(QColor surfaceContainerLow MEMBER surfaceContainerLow)
  Q_PROPERTY(QColor surfaceContainer MEMBER surfaceContainer)
  Q_PROPERTY(QColor surfaceContainerHigh MEMBER surfaceContainerHigh)
  Q_PROPERTY(QColor surfaceContainerHighest MEMBER surfaceContainerHighest)
  Q_PROPERTY(QColor surfaceDim MEMBER surfaceDim)
  Q_PROPERTY(QColor surfaceBright MEMBER surfaceBright)
  Q_PROPERTY(QColor surfaceTint MEMBER surfaceTint)
  Q_PROPERTY(QColor outline MEMBER outline)
  Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant)
  Q_PROPERTY(QColor inverseSurface MEMBER inverseSurface)
  Q_PROPERTY(QColor onInverseSurface MEMBER onInverseSurface)
  Q_PROPERTY(QColor inversePrimary MEMBER inversePrimary)
  Q_PROPERTY(QColor shadow MEMBER shadow)
  Q_PROPERTY(QColor scrim MEMBER scrim)
  Q_PROPERTY(bool dark MEMBER dark)

 public:
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor surface, onSurface, onSurfaceVariant;
  QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest,
      surfaceDim, surfaceBright, surfaceTint;
  QColor outline, outlineVariant, inverseSurface, onInverseSurface, inversePrimary, shadow, scrim;
  bool dark = false;

  // The scheme of the seed for light or dark brightness.
  static ColorScheme fromSeed(QColor seed, bool dark);
  // Every role interpolated at t (0: a, 1: b); `dark` follows the nearer end.
  static ColorScheme lerp(const ColorScheme& a, const ColorScheme& b, double t);

  friend bool operator==(const ColorScheme& a, const ColorScheme& b);
};

namespace color_scheme {

// The colour of the given hue (degrees) and chroma at tone L* (0..100), in sRGB; the
// chroma is reduced until the colour fits.
QColor tone(double hue, double chroma, double tone);
// L*, chroma and hue (degrees) of a colour in CIE LCh(ab).
struct Lch {
  double l = 0, c = 0, h = 0;
};
Lch toLch(const QColor& color);
// Linear interpolation of the ARGB channels.
QColor lerpColor(const QColor& a, const QColor& b, double t);

}  // namespace color_scheme

Q_DECLARE_METATYPE(ColorScheme)
