#pragma once
// Whether the desktop asks for a dark look, for the "system" theme mode, and when that
// changes. In order:
//   1. the freedesktop appearance setting: org.freedesktop.portal.Settings, namespace
//      "org.freedesktop.appearance", key "color-scheme" (1 prefers dark, 2 prefers
//      light, 0 or anything else: no preference), read once on the session bus without
//      blocking the UI thread and followed through its SettingChanged signal;
//   2. GTK_THEME naming a dark variant (ending in ":dark", or containing "-dark");
//   3. the palette: its window colour darker than its text.
// The bus is reached through a small seam (AppearanceSource), which tests replace.
#include <QDBusConnection>
#include <QObject>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

// Where the desktop's colour-scheme setting comes from.
class AppearanceSource {
 public:
  virtual ~AppearanceSource() = default;
  // Asks for the setting once; `answer` runs later on the UI thread with the value (an
  // invalid QVariant when there is none: no bus, no portal, an error).
  virtual void read(std::function<void(QVariant)> answer) = 0;
  // `changed` runs on the UI thread with every new value the desktop announces.
  virtual void follow(std::function<void(QVariant)> changed) = 0;
};

class SystemAppearance : public QObject {
  Q_OBJECT

 public:
  // The one instance of the process, reading the session bus.
  static SystemAppearance& instance();
  explicit SystemAppearance(std::unique_ptr<AppearanceSource> source, QObject* parent = nullptr);
  ~SystemAppearance() override;

  bool prefersDark() const;
  // The portal's preference: true dark, false light, none when it has given none (yet).
  std::optional<bool> portalPreference() const { return _portal; }

  // A value of the setting as the desktop sends it: 1 dark, 2 light, else none.
  static std::optional<bool> preferenceFrom(const QVariant& colorScheme);
  // GTK_THEME's answer: true for a dark variant, none otherwise.
  static std::optional<bool> gtkThemePrefersDark(const QString& gtkTheme);

  // Tests: the instance reads from this source from now on (it is asked again).
  static void setSourceForTesting(std::unique_ptr<AppearanceSource> source);

 Q_SIGNALS:
  // The answer of prefersDark() may have changed.
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _use(std::unique_ptr<AppearanceSource> source);
  void _setPortal(const QVariant& value);
  std::unique_ptr<AppearanceSource> _source;
  std::optional<bool> _portal;
  // Answers of an earlier source are dropped.
  quint64 _generation = 0;
};

namespace system_appearance {
// The session bus's portal (nothing when the process has no session bus).
std::unique_ptr<AppearanceSource> portalSource();
// The portal on that bus.
std::unique_ptr<AppearanceSource> portalSourceOn(const QDBusConnection& bus);
// Another setting of the session bus's portal, read and followed the same way (nothing
// when the process has no session bus).
std::unique_ptr<AppearanceSource> portalSetting(const QString& space, const QString& key);
}  // namespace system_appearance
