/*
 * Reads, checks and writes the user's settings document. Loading lays the user's keys over the
 * permitted keys of an administrator's defaults file and hands the merged object to fromJson,
 * which fills the fields or raises SettingsError for a wrong type. Saving goes the other way
 * through toJson and fileBytes, which protects the bridge token on its way to disk. A file that
 * cannot be read stops the load with UnreadableError, while a damaged one is moved aside before
 * defaults take its place, because the app lock and the block list live in it.
 */
#include "store/settings.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringDecoder>
#include <array>
#include <string_view>

#include "data_protection.h"
#include "encoding.h"
#include "files.h"
#include "store/app_log.h"
#include "timing.h"

namespace {

// The keys an administrator's defaults file may set, in the order they are taken.
constexpr std::array<std::string_view, 11> kMachineKeys = {
    "bridgeEnabled", "bridgeHost",       "bridgePort",      "bridgeToken",    "notifications", "startMinimised",
    "updateUrl",     "autoCheckUpdates", "autoLockMinutes", "lockWhenHidden", "reachPolicy"};

// Trims white space (the Unicode space characters) and U+FEFF from both ends.
QString trimText(const QString& text) {
  // QChar::isSpace is false for U+FEFF, so the byte order mark needs a test of its own.
  auto isTrimmed = [](QChar c) { return c.isSpace() || c.unicode() == 0xFEFF; };
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && isTrimmed(text[start])) ++start;
  while (end > start && isTrimmed(text[end - 1])) --end;
  // For "  a " start is 2 and end is 3, which gives "a"; for a text of white space alone the two
  // meet and the result is empty.
  return text.mid(start, end - start);
}

bool isBlank(const QString& text) { return trimText(text).isEmpty(); }

bool isValidUtf8(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end of the bytes an error; otherwise the decoder
  // would keep it and wait for more input.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder's call is lazy: turning its result into a QString is what runs the decoding, and
  // hasError means nothing before that.
  QString ignored = decoder(bytes);
  return !decoder.hasError();
}

QString settingsFileName(const QString& path) { return QFileInfo(path).fileName(); }

[[noreturn]] void wrongType(std::string_view key) {
  throw settings::SettingsError("giá trị \"" + std::string(key) + "\" sai kiểu");
}

// A member that may be absent or null (giving nothing) or of the wanted type; any other
// type rejects the document.
const Json* present(const Json& object, std::string_view key) {
  // A null counts as absent, so it gives the fallback in the typed readers below and does not
  // reach wrongType.
  const Json* value = json::member(object, key);
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

bool boolOr(const Json& object, std::string_view key, bool fallback) {
  const Json* value = present(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) wrongType(key);
  return value->get<bool>();
}

// True only for the value true; any other value, of any type, gives false.
bool trueOnly(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<QString> stringOrNone(const Json& object, std::string_view key) {
  const Json* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) wrongType(key);
  return json::toQString(value->get_ref<const std::string&>());
}

QString stringOr(const Json& object, std::string_view key, const QString& fallback) {
  // Only an absent or null member gives the fallback; an empty string is kept as a value, which is
  // why fromJson tests updateUrl for emptiness itself.
  return stringOrNone(object, key).value_or(fallback);
}

qint64 intOr(const Json& object, std::string_view key, qint64 fallback) {
  const Json* value = present(object, key);
  if (value == nullptr) return fallback;
  auto number = json::asInt(*value);
  if (!number) wrongType(key);
  return *number;
}

// An array or null; its string elements are taken, anything else in it is skipped.
QStringList listOf(const Json& object, std::string_view key) {
  const Json* value = present(object, key);
  QStringList out;
  if (value == nullptr) return out;
  if (!value->is_array()) wrongType(key);
  for (const Json& element : *value) {
    if (element.is_string()) out.append(json::toQString(element.get_ref<const std::string&>()));
  }
  return out;
}

Json listJson(const QStringList& list) {
  Json out = Json::array();
  for (const QString& s : list) out.push_back(json::toStd(s));
  return out;
}

// Moves a damaged settings file aside and says so. The move may fail; the caller learns
// it through the outcome, so that nothing writes over the damaged file during this run.
void moveAside(const QString& file, const QString& error, AppSettings::LoadOutcome* outcome) {
  // The time in milliseconds goes into the name, as in "settings.json.corrupt-1700000000000", so
  // that files set aside at different times stay apart.
  const QString target = file + QStringLiteral(".corrupt-") + QString::number(timing::defaultClock().nowMs());
  try {
    files::rename(file, target);
    AppLog::warn(QStringLiteral("Cài đặt hỏng, đã giữ lại ") + settingsFileName(target) +
                 QStringLiteral(" và dùng mặc định. Khóa ứng dụng và danh sách chặn cần đặt lại: ") + error);
  } catch (const std::exception& moveError) {
    // The damaged file still has its own name here, and save does not look at this flag: whoever
    // holds the outcome must refrain from saving.
    if (outcome) outcome->damagedKeptInPlace = true;
    AppLog::warn(QStringLiteral("Cài đặt hỏng và không chuyển đi được (") + QString::fromUtf8(moveError.what()) +
                 QStringLiteral("); dùng mặc định và không ghi đè lên ") + settingsFileName(file) +
                 QStringLiteral(" trong lần chạy này. Khóa ứng dụng và danh sách chặn cần đặt lại: ") + error);
  }
}

// Unlike moveAside, this leaves the file where it is and ends the load, since the content may be
// intact and only out of reach for now.
[[noreturn]] void unreadable(const QString& file, const QString& error) {
  const QString text = QStringLiteral("Không đọc được cài đặt của bạn (") + settingsFileName(file) +
                       QStringLiteral("): ") + error +
                       QStringLiteral(
                           "\n\nTessaro dừng lại thay vì mở ra trong tình trạng chưa khóa và không còn "
                           "danh sách chặn. Hãy đóng các phần mềm đang giữ tệp, kiểm tra quyền truy cập "
                           "thư mục dữ liệu, rồi mở lại.");
  throw settings::UnreadableError(text.toStdString());
}

// A stored token is the Base64 of the protected bytes; one that does not unwrap is taken
// as it is (a token stored unprotected, by hand or by an administrator).
QString unwrapToken(const QString& stored) {
  // A plain token can happen to be valid Base64: "abcd" decodes to three bytes. Decoding alone
  // thus proves nothing, and the stored text is given back unless unprotect succeeds as well and
  // yields valid UTF-8.
  auto wrapped = encoding::base64Decode(stored);
  if (!wrapped || wrapped->isEmpty()) return stored;
  try {
    QByteArray plain = dataprotection::unprotect(*wrapped);
    if (!isValidUtf8(plain)) return stored;
    return QString::fromUtf8(plain);
  } catch (const std::exception&) {
    return stored;
  }
}

// The user's document: nothing when the file does not exist or was damaged (and moved
// aside); raises UnreadableError when it cannot be read.
std::optional<Json> _docNguoiDung(const QString& file, AppSettings::LoadOutcome* outcome) {
  std::optional<QByteArray> bytes;
  try {
    bytes = files::readIfExists(file);
  } catch (const files::FileError& error) {
    unreadable(file, QString::fromUtf8(error.what()));
  }
  if (!bytes) return std::nullopt;
  // Checked ahead of the parser, so that bytes in another encoding end the load and leave the file
  // in place, where a parse error would move it aside.
  if (!isValidUtf8(*bytes)) unreadable(file, QStringLiteral("nội dung không phải UTF-8 hợp lệ"));
  Json doc;
  try {
    doc = json::parse(*bytes);
  } catch (const std::exception& error) {
    moveAside(file, QString::fromUtf8(error.what()), outcome);
    return std::nullopt;
  }
  if (!doc.is_object()) {
    moveAside(file, QStringLiteral("settings.json không phải một đối tượng"), outcome);
    return std::nullopt;
  }
  // Unwrapped as soon as the document is read, so the merge and fromJson see the plain token. The
  // machine file does not pass through here, and its token is taken as written.
  if (auto token = json::getString(doc, "bridgeToken")) doc["bridgeToken"] = json::toStd(unwrapToken(*token));
  return doc;
}

// Any JSON object file; nothing for a missing, unreadable or damaged file, or one that
// is not an object. Nothing is logged.
std::optional<Json> _readJson(const std::optional<QString>& file) {
  if (!file) return std::nullopt;
  try {
    auto bytes = files::readIfExists(*file);
    if (!bytes) return std::nullopt;
    Json doc = json::parse(*bytes);
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json machineValues(const Json& machine) {
  Json out = Json::object();
  for (std::string_view key : kMachineKeys) {
    // Keys outside the list, such as "lockHash" or "blocked", are dropped here, so a machine file
    // cannot set them. Types are not checked until fromJson.
    if (const Json* value = json::member(machine, key)) out[std::string(key)] = *value;
  }
  return out;
}

const QRegularExpression& builtinName() {
  // Anchored so that the whole name must match: "ring_1.wav" passes, while "Ring.wav" and any name
  // with a slash do not.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_]+\\.wav")));
  return pattern;
}

}  // namespace

namespace settings {

QString defaultBridgeHost() { return QStringLiteral(TESSARO_DEFAULT_RELAY_HOST); }

QString defaultUpdateUrl() {
  return QStringLiteral("https://") + QStringLiteral(TESSARO_WEB_SERVICE_HOST) + QStringLiteral("/update.json");
}

QString ringtoneFrom(const QString& value) {
  const QString text = trimText(value);
  if (text == u"system") return text;
  if (text.startsWith(u"builtin:")) {
    // The 8 is the length of "builtin:"; only the form of the name is checked here, not whether
    // such a sound exists. The 5 below is likewise the length of "file:".
    return builtinName().match(text.mid(8)).hasMatch() ? text : kDefaultRingtone;
  }
  if (text.startsWith(u"file:")) return isBlank(text.mid(5)) ? kDefaultRingtone : text;
  return kDefaultRingtone;
}

QString ringtoneFrom(const Json& value) {
  if (!value.is_string()) return kDefaultRingtone;
  return ringtoneFrom(json::toQString(value.get_ref<const std::string&>()));
}

QString themeModeFrom(const QString& value) {
  // Compared exactly, without the trimming that ringtoneFrom does: " dark" or "Dark" gives the
  // default.
  if (value == u"system" || value == u"light" || value == u"dark") return value;
  return kDefaultThemeMode;
}

QString themeModeFrom(const Json& value) {
  if (!value.is_string()) return kDefaultThemeMode;
  return themeModeFrom(json::toQString(value.get_ref<const std::string&>()));
}

QString reachRuleName(ReachRule rule) {
  switch (rule) {
    case ReachRule::everyone:
      return QStringLiteral("everyone");
    case ReachRule::contacts:
      return QStringLiteral("contacts");
    case ReachRule::nobody:
      return QStringLiteral("nobody");
  }
  // Reached only by a value outside the enum; it gives the same rule that reachRuleFrom falls back
  // to.
  return QStringLiteral("contacts");
}

ReachRule reachRuleFrom(const Json& value) {
  QString text;
  if (value.is_string()) {
    text = json::toQString(value.get_ref<const std::string&>());
  } else {
    try {
      text = QString::fromUtf8(json::dump(value));
    } catch (const std::exception&) {
      return ReachRule::contacts;
    }
  }
  // Only the part after the last dot counts, so "ReachRule.nobody" is read as "nobody". A text
  // without a dot is compared whole, and a null, dumped as "null", ends at contacts.
  const QString last = text.split(QLatin1Char('.')).last();
  for (ReachRule rule : {ReachRule::everyone, ReachRule::contacts, ReachRule::nobody}) {
    if (last == reachRuleName(rule)) return rule;
  }
  return ReachRule::contacts;
}

bool isLoopbackHost(const QString& host) {
  const QString text = trimText(host).toLower();
  if (text == u"localhost") return true;
  QHostAddress address;
  if (!address.setAddress(text)) return false;
  return address.isLoopback();
}

bool bridgeDialAllowed(const QString& host) {
  // The variable must hold exactly "true" for the restriction to apply; a test run can then dial
  // this machine only.
  if (qgetenv(kTestRunnerVariable) != "true") return true;
  return isLoopbackHost(host);
}

}  // namespace settings

// Every set of values passes here, so an unknown ringtone or theme is replaced by its default even
// when the values did not come from JSON.
AppSettings::AppSettings(AppSettingsValues values) : AppSettingsValues(std::move(values)) {
  ringtone = settings::ringtoneFrom(ringtone);
  themeMode = settings::themeModeFrom(themeMode);
}

// Two kinds of members are read. Those taken with boolOr, intOr, stringOr, stringOrNone and listOf
// raise SettingsError for a wrong type, which makes load try its next source. startMinimised,
// onboarded, ringtone, reachPolicy and themeMode never reject the document and fall back to a
// default value.
AppSettings AppSettings::fromJson(const Json& o) {
  if (!o.is_object()) throw settings::SettingsError("settings.json không phải một đối tượng");
  AppSettingsValues v;
  const std::optional<QString> host = stringOrNone(o, "bridgeHost");
  if (!host || isBlank(*host)) {
    v.bridgeHost = settings::defaultBridgeHost();
    // Without a host, bridgeEnabled is not read at all: the default host comes with the bridge
    // turned on, even where the document says false.
    v.bridgeEnabled = true;
  } else {
    v.bridgeHost = trimText(*host);
    v.bridgeEnabled = boolOr(o, "bridgeEnabled", true);
  }
  v.bridgePort = intOr(o, "bridgePort", settings::kDefaultBridgePort);
  v.bridgeToken = stringOr(o, "bridgeToken", QString());
  v.notifications = boolOr(o, "notifications", true);
  v.callSounds = boolOr(o, "callSounds", true);
  v.messageSound = boolOr(o, "messageSound", true);
  v.ringtone = settings::ringtoneFrom(json::member(o, "ringtone") ? *json::member(o, "ringtone") : Json());
  v.startMinimised = trueOnly(o, "startMinimised");
  const QString url = trimText(stringOr(o, "updateUrl", QString()));
  v.updateUrl = url.isEmpty() ? settings::defaultUpdateUrl() : url;
  v.autoCheckUpdates = boolOr(o, "autoCheckUpdates", true);
  v.onboarded = trueOnly(o, "onboarded");
  v.lockSalt = stringOr(o, "lockSalt", QString());
  v.lockHash = stringOr(o, "lockHash", QString());
  v.lockRecoverySalt = stringOr(o, "lockRecoverySalt", QString());
  v.lockRecoveryHash = stringOr(o, "lockRecoveryHash", QString());
  v.autoLockMinutes = intOr(o, "autoLockMinutes", settings::kDefaultAutoLockMinutes);
  v.lockWhenHidden = boolOr(o, "lockWhenHidden", true);
  v.pinned = listOf(o, "pinned");
  v.muted = listOf(o, "muted");
  v.hidden = listOf(o, "hidden");
  v.reachPolicy = settings::reachRuleFrom(json::member(o, "reachPolicy") ? *json::member(o, "reachPolicy") : Json());
  v.blocked = listOf(o, "blocked");
  v.sendReadReceipts = boolOr(o, "sendReadReceipts", true);
  v.sendTyping = boolOr(o, "sendTyping", true);
  v.sendErrorReports = boolOr(o, "sendErrorReports", true);
  v.autoAcceptFiles = boolOr(o, "autoAcceptFiles", true);
  v.themeMode = settings::themeModeFrom(json::member(o, "themeMode") ? *json::member(o, "themeMode") : Json());
  return AppSettings(std::move(v));
}

Json AppSettings::toJson() const {
  Json o = Json::object();
  o["bridgeEnabled"] = bridgeEnabled;
  o["bridgeHost"] = json::toStd(bridgeHost);
  o["bridgePort"] = bridgePort;
  // The token is in plain text here, as copy and the comparison need it; bytes meant for disk must
  // come from fileBytes.
  o["bridgeToken"] = json::toStd(bridgeToken);
  o["notifications"] = notifications;
  o["callSounds"] = callSounds;
  o["messageSound"] = messageSound;
  // Checked again, as is the theme below, so that a value assigned after construction cannot reach
  // the file unchecked.
  o["ringtone"] = json::toStd(settings::ringtoneFrom(ringtone));
  o["startMinimised"] = startMinimised;
  o["updateUrl"] = json::toStd(updateUrl);
  o["autoCheckUpdates"] = autoCheckUpdates;
  o["onboarded"] = onboarded;
  o["lockSalt"] = json::toStd(lockSalt);
  o["lockHash"] = json::toStd(lockHash);
  // The recovery pair is written only when there is a hash; fromJson reads the missing members as
  // empty strings, so having no recovery code survives a round trip.
  if (!lockRecoveryHash.isEmpty()) {
    o["lockRecoverySalt"] = json::toStd(lockRecoverySalt);
    o["lockRecoveryHash"] = json::toStd(lockRecoveryHash);
  }
  o["autoLockMinutes"] = autoLockMinutes;
  o["lockWhenHidden"] = lockWhenHidden;
  o["pinned"] = listJson(pinned);
  o["muted"] = listJson(muted);
  o["hidden"] = listJson(hidden);
  o["reachPolicy"] = json::toStd(settings::reachRuleName(reachPolicy));
  o["blocked"] = listJson(blocked);
  o["sendReadReceipts"] = sendReadReceipts;
  o["sendTyping"] = sendTyping;
  o["autoAcceptFiles"] = autoAcceptFiles;
  o["sendErrorReports"] = sendErrorReports;
  o["themeMode"] = json::toStd(settings::themeModeFrom(themeMode));
  return o;
}

AppSettings AppSettings::copy() const { return fromJson(toJson()); }

QByteArray AppSettings::fileBytes() const {
  Json o = toJson();
  // An empty token stays an empty string, which unwrapToken gives back unchanged. Any other is
  // stored as the Base64 of its protected UTF-8 bytes, the form that unwrapToken undoes.
  if (!bridgeToken.isEmpty()) {
    o["bridgeToken"] = encoding::base64EncodeStd(dataprotection::protect(bridgeToken.toUtf8()));
  }
  return json::dump(o);
}

void AppSettings::save(const QString& file) const { files::writeAtomic(file, fileBytes(), kFileMode); }

// Tries the sources from richest to poorest: machine values with the user's over them, the user's
// alone, the machine's alone, then the built-in defaults. Only SettingsError leads on to the next
// one; an UnreadableError from the user's file goes to the caller.
AppSettings AppSettings::load(const QString& file, LoadOutcome* outcome) {
  const std::optional<Json> user = _docNguoiDung(file, outcome);
  const std::optional<Json> machine = _readJson(machineDefaultsFile());

  Json merged = machine ? machineValues(*machine) : Json::object();
  if (user) {
    // The user's key wins even when its value is null: fromJson then takes the built-in default,
    // not the machine's value.
    for (const auto& [key, value] : user->items()) merged[key] = value;
  }
  try {
    return fromJson(merged);
  } catch (const settings::SettingsError&) {
  }
  // With no user document the merge held machine values alone, so they caused the failure and
  // there is nothing to move aside.
  if (!user) return AppSettings();
  try {
    // If the user's document reads well by itself, a machine value was at fault. All machine
    // values are then left out, and the user's file stays untouched.
    return fromJson(*user);
  } catch (const settings::SettingsError& error) {
    // The user's own file holds a value of the wrong type. Keep it aside like a damaged
    // file, so the next save does not silently replace the lock and the block list.
    moveAside(file, QString::fromUtf8(error.what()), outcome);
  }
  // The user's document is out of play now, so the machine values get a try of their own; a wrong
  // type among them leads to the built-in defaults.
  if (machine) {
    try {
      return fromJson(machineValues(*machine));
    } catch (const settings::SettingsError&) {
    }
  }
  return AppSettings();
}

std::optional<QString> AppSettings::machineDefaultsFile() {
  const QString programData = qEnvironmentVariable("ProgramData");
  // A ProgramData variable that is set decides on every platform; the fixed answers below serve
  // only when it is missing or blank.
  if (!isBlank(programData)) {
    QString base = programData;
    // Adds a separator only where none is there: "C:\ProgramData" becomes
    // "C:\ProgramData/Tessaro/defaults.json", and "D:/data/" gets no second slash.
    if (!base.endsWith(QLatin1Char('/')) && !base.endsWith(QLatin1Char('\\'))) base += QLatin1Char('/');
    return base + QStringLiteral("Tessaro/defaults.json");
  }
#ifdef Q_OS_WIN
  return std::nullopt;
#else
  return QStringLiteral("/etc/xdg/Tessaro/defaults.json");
#endif
}

// Takes both parts: a hash without its salt, or a salt without its hash, counts as no lock.
// hasRecoveryCode follows the same rule.
bool AppSettings::lockEnabled() const { return !lockHash.isEmpty() && !lockSalt.isEmpty(); }

bool AppSettings::hasRecoveryCode() const { return !lockRecoveryHash.isEmpty() && !lockRecoverySalt.isEmpty(); }

bool AppSettings::bridgeConfigured() const { return bridgeEnabled && !isBlank(bridgeHost); }

// Compares what toJson gives, so the tokens are compared in plain text, and a recovery salt
// without a hash makes no difference because toJson leaves it out.
bool operator==(const AppSettings& a, const AppSettings& b) { return a.toJson() == b.toJson(); }
