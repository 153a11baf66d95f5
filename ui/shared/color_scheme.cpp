/*
 * Turns one seed colour into the colours of a whole light or dark scheme. fromSeed measures the
 * seed's hue and chroma with toLch, sets up palettes of fixed hue and chroma, and asks tone for a
 * colour at each role's lightness. tone goes the way back, through linear light to sRGB, and gives
 * up chroma when a channel falls outside. One macro list of roles drives both lerp and the
 * comparison, so they cover the same set.
 */
#include "color_scheme.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// D65 white point.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

double linearise(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}
// The linear branch also takes negative input from colours outside sRGB, so pow never gets a
// negative base and inGamut sees a number instead of NaN: -0.01 becomes -0.1292.
double delinearise(double linear) {
  return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}
// Both branches meet at e, where each gives 24/116, about 0.207, so there is no jump, and labFInv
// can pick its branch by comparing the cube with the same e.
double labF(double t) {
  constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (k * t + 16.0) / 116.0;
}
double labFInv(double f) {
  constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
  const double f3 = f * f * f;
  return f3 > e ? f3 : (116.0 * f - 16.0) / k;
}

// sRGB (0..1 channels, possibly outside) of L*, a, b.
void labToRgb(double l, double a, double b, double rgb[3]) {
  const double fy = (l + 16.0) / 116.0;
  const double fx = fy + a / 500.0;
  const double fz = fy - b / 200.0;
  const double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
  const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  const double bl = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  rgb[0] = delinearise(r);
  rgb[1] = delinearise(g);
  rgb[2] = delinearise(bl);
}

bool inGamut(const double rgb[3]) {
  // The slack absorbs rounding in the matrices: 1.0001 times 255 is still 255 once fromRgb has
  // rounded it.
  constexpr double eps = 1e-4;
  for (int i = 0; i < 3; ++i)
    if (rgb[i] < -eps || rgb[i] > 1 + eps) return false;
  return true;
}

QColor fromRgb(const double rgb[3]) {
  auto ch = [](double v) { return std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255); };
  return QColor(ch(rgb[0]), ch(rgb[1]), ch(rgb[2]));
}

struct Palette {
  double hue;
  double chroma;
  QColor at(double t) const { return color_scheme::tone(hue, chroma, t); }
};

}  // namespace

namespace color_scheme {

Lch toLch(const QColor& color) {
  const double r = linearise(color.redF()), g = linearise(color.greenF()), b = linearise(color.blueF());
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  // Dividing by the white point makes white come out as L* 100 with a and b at about 0.
  const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
  const double l = 116.0 * fy - 16.0, a = 500.0 * (fx - fy), bb = 200.0 * (fy - fz);
  // atan2 gives -180 to 180, so -30 becomes 330; a colour without chroma has no meaningful hue.
  double h = std::atan2(bb, a) * 180.0 / kPi;
  if (h < 0) h += 360.0;
  return {l, std::hypot(a, bb), h};
}

QColor tone(double hue, double chroma, double t) {
  t = std::clamp(t, 0.0, 100.0);
  const double rad = hue * kPi / 180.0;
  double rgb[3];
  labToRgb(t, chroma * std::cos(rad), chroma * std::sin(rad), rgb);
  if (inGamut(rgb)) return fromRgb(rgb);
  // lo is a chroma that fits and hi one that does not; the search starts from 0, which is grey. 24
  // halvings narrow a start of 84 to about 0.000005, far below one step of a channel.
  double lo = 0, hi = chroma;
  for (int i = 0; i < 24; ++i) {
    const double mid = (lo + hi) / 2;
    labToRgb(t, mid * std::cos(rad), mid * std::sin(rad), rgb);
    if (inGamut(rgb))
      lo = mid;
    else
      hi = mid;
  }
  // The last probe may have been one that did not fit, so the colour is worked out again from lo.
  labToRgb(t, lo * std::cos(rad), lo * std::sin(rad), rgb);
  return fromRgb(rgb);
}

QColor lerpColor(const QColor& a, const QColor& b, double t) {
  // t is expected in 0..1, as nothing clamps it; going from 10 to 20 at 0.25 gives 12.5, rounded
  // to 13.
  auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}

}  // namespace color_scheme

ColorScheme ColorScheme::fromSeed(QColor seed, bool dark) {
  const auto lch = color_scheme::toLch(seed);
  // A dull seed is lifted to chroma 48 so that primary still looks coloured; a stronger one keeps
  // its own.
  const Palette p{lch.h, std::max(48.0, lch.c)};
  const Palette s{lch.h, 16};
  // The hue turns by 60 degrees and wraps: 330 becomes 30.
  const Palette t{std::fmod(lch.h + 60.0, 360.0), 24};
  const Palette n{lch.h, 4};
  const Palette nv{lch.h, 8};
  const Palette e{25, 84};
  ColorScheme c;
  c.dark = dark;
  if (!dark) {
    // Each on-colour sits far from its background in tone, here 100 on 40 and 10 on 90, which
    // keeps text readable; change them as pairs.
    c.primary = p.at(40), c.onPrimary = p.at(100), c.primaryContainer = p.at(90), c.onPrimaryContainer = p.at(10);
    c.secondary = s.at(40), c.onSecondary = s.at(100), c.secondaryContainer = s.at(90),
    c.onSecondaryContainer = s.at(10);
    c.tertiary = t.at(40), c.onTertiary = t.at(100), c.tertiaryContainer = t.at(90), c.onTertiaryContainer = t.at(10);
    c.error = e.at(40), c.onError = e.at(100), c.errorContainer = e.at(90), c.onErrorContainer = e.at(10);
    c.surface = n.at(98), c.onSurface = n.at(10), c.onSurfaceVariant = nv.at(30);
    c.surfaceContainerLowest = n.at(100), c.surfaceContainerLow = n.at(96), c.surfaceContainer = n.at(94);
    c.surfaceContainerHigh = n.at(92), c.surfaceContainerHighest = n.at(90);
    c.surfaceDim = n.at(87), c.surfaceBright = n.at(98);
    c.outline = nv.at(50), c.outlineVariant = nv.at(80);
    c.inverseSurface = n.at(20), c.onInverseSurface = n.at(95), c.inversePrimary = p.at(80);
  } else {
    c.primary = p.at(80), c.onPrimary = p.at(20), c.primaryContainer = p.at(30), c.onPrimaryContainer = p.at(90);
    c.secondary = s.at(80), c.onSecondary = s.at(20), c.secondaryContainer = s.at(30),
    c.onSecondaryContainer = s.at(90);
    c.tertiary = t.at(80), c.onTertiary = t.at(20), c.tertiaryContainer = t.at(30), c.onTertiaryContainer = t.at(90);
    c.error = e.at(80), c.onError = e.at(20), c.errorContainer = e.at(30), c.onErrorContainer = e.at(90);
    c.surface = n.at(6), c.onSurface = n.at(90), c.onSurfaceVariant = nv.at(80);
    c.surfaceContainerLowest = n.at(4), c.surfaceContainerLow = n.at(10), c.surfaceContainer = n.at(12);
    c.surfaceContainerHigh = n.at(17), c.surfaceContainerHighest = n.at(22);
    c.surfaceDim = n.at(6), c.surfaceBright = n.at(24);
    c.outline = nv.at(60), c.outlineVariant = nv.at(30);
    c.inverseSurface = n.at(90), c.onInverseSurface = n.at(20), c.inversePrimary = p.at(40);
  }
  // Has to follow the branches, since it copies the primary they chose.
  c.surfaceTint = c.primary;
  c.shadow = n.at(0);
  c.scrim = n.at(0);
  return c;
}

// clang-format off
#define TESSARO_SCHEME_ROLES(X)                                                                              \
  X(primary) X(onPrimary) X(primaryContainer) X(onPrimaryContainer) X(secondary) X(onSecondary)              \
  X(secondaryContainer) X(onSecondaryContainer) X(tertiary) X(onTertiary) X(tertiaryContainer)               \
  X(onTertiaryContainer) X(error) X(onError) X(errorContainer) X(onErrorContainer) X(surface) X(onSurface)   \
  X(onSurfaceVariant) X(surfaceContainerLowest) X(surfaceContainerLow) X(surfaceContainer)                   \
  X(surfaceContainerHigh) X(surfaceContainerHighest) X(surfaceDim) X(surfaceBright) X(surfaceTint) X(outline) \
  X(outlineVariant) X(inverseSurface) X(onInverseSurface) X(inversePrimary) X(shadow) X(scrim)
// clang-format on

ColorScheme ColorScheme::lerp(const ColorScheme& a, const ColorScheme& b, double t) {
  ColorScheme c;
#define X(role) c.role = color_scheme::lerpColor(a.role, b.role, t);
  // A role missing from the macro's list would stay an invalid colour here and be passed over by
  // operator==.
  TESSARO_SCHEME_ROLES(X)
#undef X
  c.dark = t < 0.5 ? a.dark : b.dark;
  return c;
}

bool operator==(const ColorScheme& a, const ColorScheme& b) {
#define X(role) \
  if (a.role != b.role) return false;
  TESSARO_SCHEME_ROLES(X)
#undef X
  return a.dark == b.dark;
}
