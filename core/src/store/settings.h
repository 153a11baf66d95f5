#pragma once
// The user's settings of one profile (settings.json in the profile's data folder), read
// at start-up over the machine-wide defaults an administrator may place, and the small
// normalising functions for the values that are not plain booleans, numbers or strings.
//
// settings.json is one compact JSON object with every key below, in this order
// ("autoAcceptFiles" before "sendErrorReports"; the recovery pair only when a recovery
// code is set). A non-empty relay access token is never written readable: the file
// holds the Base64 of its bytes wrapped by the per-user data protection.
//
// `settings`: `AppSettings` over the machine-wide `defaults.json`; the relay token protected;
// `settings::bridgeDialAllowed` allows only loopback when `TESSARO_TEST_RUNNER=true`
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

#include "json.h"

// Who may reach the user over the relay. Stored and logged by name.
enum class ReachRule { everyone, contacts, nobody };

namespace settings {

inline constexpr qint64 kDefaultBridgePort = 45900;
inline constexpr qint64 kDefaultAutoLockMinutes = 15;
inline const QString kDefaultRingtone = QStringLiteral("builtin:ringtone.wav");
inline const QString kDefaultThemeMode = QStringLiteral("system");

// The product's relay host and update manifest address, fixed when the product is built
// (CMake cache variables TESSARO_DEFAULT_RELAY_HOST and TESSARO_WEB_SERVICE_HOST; both are
// hosts under the reserved .invalid domain until a builder names real ones).
QString defaultBridgeHost();
QString defaultUpdateUrl();  // "https://<web service host>/update.json"

// The environment variable that marks a run under the automated test runner (ctest sets
// it to "true" for every test).
inline constexpr const char* kTestRunnerVariable = "TESSARO_TEST_RUNNER";

// A value of settings.json (or of the machine file) with the wrong type.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// settings.json exists but cannot be read (opening or reading failed, or its bytes are not
// UTF-8). Start-up stops with this message rather than run unlocked and without the block
// list.
class UnreadableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Not a string: "builtin:ringtone.wav". Trimmed: "system"; "builtin:<name>" with a name
// matching ^[a-z0-9_]+\.wav$; "file:<path>" with a path that is not blank (kept as given);
// anything else "builtin:ringtone.wav".
QString ringtoneFrom(const Json& value);
QString ringtoneFrom(const QString& value);
// Exactly "system", "light" or "dark"; anything else "system".
QString themeModeFrom(const Json& value);
QString themeModeFrom(const QString& value);
// The value's text form (a string as it is, null as "null", others as compact JSON), cut
// at every "."; the last piece is compared with the names, case-sensitive; no match gives
// contacts. So "nobody" and "ReachRule.nobody" both read as nobody.
ReachRule reachRuleFrom(const Json& value);
inline ReachRule reachRuleFrom(ReachRule rule) { return rule; }
QString reachRuleName(ReachRule rule);

// True, except under the automated test runner, where only loopback hosts are allowed.
bool bridgeDialAllowed(const QString& host);
// Trimmed and lower-cased: "localhost", or an IPv4 or IPv6 address literal that is a
// loopback address.
bool isLoopbackHost(const QString& host);

}  // namespace settings

// The fields of AppSettings with their defaults, in declaration order. Kept apart so that
// the constructor can take them as named arguments:
//   AppSettings s({.bridgePort = 1234, .themeMode = "dark"});
struct AppSettingsValues {
  bool bridgeEnabled = true;
  QString bridgeHost = settings::defaultBridgeHost();
  qint64 bridgePort = settings::kDefaultBridgePort;
  QString bridgeToken;  // sent to the relay server when not blank; kept protected on disk
  bool notifications = true;
  bool callSounds = true;
  bool messageSound = true;
  QString ringtone = settings::kDefaultRingtone;
  bool startMinimised = false;
  QString updateUrl = settings::defaultUpdateUrl();
  bool autoCheckUpdates = true;
  bool onboarded = false;
  QString lockSalt;          // Base64 salt of the app-lock password
  QString lockHash;          // Base64 hash of the app-lock password
  QString lockRecoverySalt;  // Base64 salt of the recovery code
  QString lockRecoveryHash;  // Base64 hash of the recovery code
  qint64 autoLockMinutes = settings::kDefaultAutoLockMinutes;
  bool lockWhenHidden = true;
  QStringList pinned;  // conversation ids
  QStringList muted;   // conversation ids
  QStringList hidden;  // conversation ids
  ReachRule reachPolicy = ReachRule::contacts;
  QStringList blocked;  // peer ids
  bool sendReadReceipts = true;
  bool sendTyping = true;
  bool sendErrorReports = true;
  bool autoAcceptFiles = true;
  QString themeMode = settings::kDefaultThemeMode;  // "system", "light" or "dark"
};

// All fields are public and mutable; the node and the settings screen assign them
// directly.
class AppSettings : public AppSettingsValues {
 public:
  // The ringtone and the theme mode go through their normalising functions.
  AppSettings(AppSettingsValues values = {});

  // Raises settings::SettingsError for a value of the wrong type; the whole document is
  // rejected then.
  static AppSettings fromJson(const Json& object);
  // Every key in file order; the token readable (save() protects it).
  Json toJson() const;
  // A deep copy through the JSON form.
  AppSettings copy() const;

  // Writes the JSON form atomically (temporary file, flush to disk, rename), owner-only,
  // with a non-empty token protected. Raises on any failure. Called only through
  // ChatStore::saveSettings, which queues it on the store's write queue.
  void save(const QString& file) const;
  // The bytes save() writes: the JSON form with a non-empty token protected. Raises
  // dataprotection::ProtectionError when the token cannot be protected.
  QByteArray fileBytes() const;
  // Unix permissions of the settings file: it holds the app lock's hashes and the relay
  // token, so only its owner may read it.
  static constexpr int kFileMode = 0600;

  // What load() did with the user's file besides reading it.
  struct LoadOutcome {
    // The file was damaged and could not be moved aside: the store must not write over
    // it during this run.
    bool damagedKeptInPlace = false;
  };

  // The user's settings file read over the machine-wide defaults. Raises
  // settings::UnreadableError when the file exists but cannot be read. A damaged file
  // (not JSON, not an object, or a value of the wrong type) is moved aside to
  // "<file>.corrupt-<ms>" with a warning, and the machine values over the defaults are
  // used.
  static AppSettings load(const QString& file, LoadOutcome* outcome = nullptr);

  // $ProgramData/Tessaro/defaults.json when ProgramData is set and not blank; otherwise
  // /etc/xdg/Tessaro/defaults.json on Linux and nothing elsewhere.
  static std::optional<QString> machineDefaultsFile();

  // lockHash and lockSalt both not empty.
  bool lockEnabled() const;
  // lockRecoveryHash and lockRecoverySalt both not empty.
  bool hasRecoveryCode() const;
  // bridgeEnabled and bridgeHost not blank after trimming.
  bool bridgeConfigured() const;

  friend bool operator==(const AppSettings& a, const AppSettings& b);
};
