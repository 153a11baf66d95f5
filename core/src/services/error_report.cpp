/*
 * Turns an error and recent log lines into a report with personal details replaced, and sends
 * queued reports by HTTP POST. BaoCaoLoi::tu scrubs the error, stack and log lines when it builds
 * the report, so the queue already holds filtered text. NguoiBaoLoi::them queues a report, and
 * gui() sends the whole queue as one batch, removing its reports only after a 2xx answer. The
 * enabled callback is asked both when queueing and when sending.
 */
#include "services/error_report.h"

#include "services/http_call.h"
#include "services/updater.h"
#include "store/app_log.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSysInfo>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace error_report {
namespace {

// White space as ECMAScript's "\s" knows it (PCRE2's "\s" is ASCII only here).
#define TESSARO_WS "\\s\\x{00A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"

// Callers pick a pattern by its position, so a new one inserted in the middle shifts the numbers
// used in locDongNhatKy and replacePaths.
const QRegularExpression& re(int which) {
  static const QRegularExpression patterns[] = {
      QRegularExpression(QStringLiteral("\"[^\"]*\"")),
      QRegularExpression(QStringLiteral("\\b[0-9a-fA-F]{40}\\b")),
      QRegularExpression(QStringLiteral("\\b[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}\\b")),
      QRegularExpression(QStringLiteral("\\b[0-9a-fA-F]{8,64}\\.(json|log|part)\\b")),
      QRegularExpression(QStringLiteral("\\b[0-9a-fA-F]{8,64}\\.")),
      QRegularExpression(QStringLiteral("(^|[" TESSARO_WS "])(/[^\\n:]*)")),
      QRegularExpression(QStringLiteral("[A-Za-z]:\\\\(?:[^" TESSARO_WS "\\\\]+\\\\)*[^" TESSARO_WS "\\\\]*")),
      QRegularExpression(QStringLiteral("\\b\\d{1,3}(\\.\\d{1,3}){3}\\b")),
      QRegularExpression(QStringLiteral("\\b[\\w.+-]+@[\\w-]+\\.[\\w.]+\\b")),
  };
  return patterns[which];
}

// The pattern ends in \z rather than $, since $ would also match just before a final line break.
const QRegularExpression& trailingSpace() {
  static const QRegularExpression pattern(QStringLiteral("[" TESSARO_WS "]+\\z"));
  return pattern;
}

#undef TESSARO_WS

// File names a scrubbed path keeps.
bool isKeptName(const QString& name) {
  static const QStringList kept = {
      QStringLiteral("app.log"),       QStringLiteral("app.1.log"),    QStringLiteral("contacts.json"),
      QStringLiteral("groups.json"),   QStringLiteral("removed.json"), QStringLiteral("settings.json"),
      QStringLiteral("identity.json"), QStringLiteral("update.json"),  QStringLiteral("single-instance.port"),
  };
  return kept.contains(name);
}

// Only the part after the last slash can survive, and only when it is on the list:
// "/home/x/app.log " gives "app.log", "/home/x/photo.png" gives "<tệp>". A path ending in a slash
// has an empty name and also gives "<tệp>".
QString tenQuen(const QString& path) {
  QString trimmed = path;
  trimmed.remove(trailingSpace());
  const QString name = trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
  return isKeptName(name) ? name : QStringLiteral("<tệp>");
}

QString replacePaths(const QString& text) {
  QString out;
  qsizetype last = 0;
  auto it = re(5).globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    out.append(QStringView(text).mid(last, match.capturedStart() - last));
    out.append(match.captured(1));
    out.append(QStringLiteral("<đường dẫn>/"));
    out.append(tenQuen(match.captured(2)));
    last = match.capturedEnd();
  }
  out.append(QStringView(text).mid(last));
  return out;
}

// The demangler returns memory from malloc, hence std::free as the deleter. A name it cannot read
// is returned as it came.
QString demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return QString::fromUtf8(status == 0 && readable ? readable.get() : name);
}

// Blank lines are skipped before counting, so they use up none of the kMaxStackLines. No stack at
// all gives an empty list.
QStringList scrubbedStack(const std::optional<QString>& stack) {
  QStringList lines;
  const QString text = stack.value_or(QString());
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (line.trimmed().isEmpty()) continue;
    lines.append(locDongNhatKy(line));
    if (lines.size() == kMaxStackLines) break;
  }
  return lines;
}

Json stringArray(const QStringList& list) {
  Json array = Json::array();
  for (const QString& s : list) array.push_back(json::toStd(s));
  return array;
}

}  // namespace

QString locDongNhatKy(const QString& line) {
  QString s = line;
  s.replace(re(0), QStringLiteral("\"<đã lọc>\""));
  s.replace(re(1), QStringLiteral("<uid>"));
  s.replace(re(2), QStringLiteral("<uid>"));
  s.replace(re(3), QStringLiteral("<hội thoại>.\\1"));
  s.replace(re(4), QStringLiteral("<hội thoại>."));
  s = replacePaths(s);
  s.replace(re(6), QStringLiteral("<đường dẫn>"));
  s.replace(re(7), QStringLiteral("<địa chỉ>"));
  s.replace(re(8), QStringLiteral("<thư>"));
  // Cutting comes after the replacements, because half of a 40-digit id would no longer match its
  // pattern and would stay in the text. With the ellipsis the result can be one unit longer than
  // kMaxLineLength.
  if (s.size() > kMaxLineLength) {
    qsizetype cut = kMaxLineLength;
    if (s.at(cut - 1).isHighSurrogate()) --cut;  // never split a character in two
    s = s.left(cut) + QStringLiteral("…");
  }
  return s;
}

QUrl defaultEndpoint() {
  return QUrl(QStringLiteral("https://") + QStringLiteral(TESSARO_WEB_SERVICE_HOST) + QStringLiteral("/api/loi"));
}

QString platformName() {
#ifdef Q_OS_WIN
  return QStringLiteral("windows");
#else
  return QStringLiteral("linux");
#endif
}

QString osVersion() {
  return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() + QLatin1Char(' ') +
         QSysInfo::kernelVersion() + QLatin1Char(')');
}

}  // namespace error_report

Json TinhTrangMang::toJson() const {
  Json object = Json::object();
  object["lan"] = lan;
  object["relay"] = relay;
  object["peers"] = peers;
  return object;
}

// Rethrowing is the way to get from an exception_ptr back to a typed object. typeid on the
// reference gives the thrown class, not std::exception. A thrown int has no text and is reported
// as "int: "; a null pointer gives "Error: ".
BaoCaoLoi BaoCaoLoi::tu(std::exception_ptr error, std::optional<QString> stack, QString may, TinhTrangMang mang,
                        QStringList recentLog, timing::Clock& clock) {
  QString type = QStringLiteral("Error");
  QString text;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      type = error_report::demangle(typeid(e).name());
      text = QString::fromUtf8(e.what());
    } catch (...) {
      if (const std::type_info* info = abi::__cxa_current_exception_type()) type = error_report::demangle(info->name());
    }
  }
  return tu(type, text, std::move(stack), std::move(may), mang, std::move(recentLog), clock);
}

// Both overloads end here, so the scrubbing of error, stack and log has a single place. Type and
// text are joined before filtering, and the length limit applies to the two together.
BaoCaoLoi BaoCaoLoi::tu(QString errorType, QString errorText, std::optional<QString> stack, QString may,
                        TinhTrangMang mang, QStringList recentLog, timing::Clock& clock) {
  BaoCaoLoi report;
  report.may = std::move(may);
  report.ban = QString::fromLatin1(updater::kCurrentVersion);
  report.nen = error_report::platformName();
  report.hdh = error_report::osVersion();
  report.loi = error_report::locDongNhatKy(errorType + QStringLiteral(": ") + errorText);
  report.viTri = error_report::scrubbedStack(stack);
  report.luc = QDateTime::fromMSecsSinceEpoch(clock.nowMs());
  // Keeps the newest lines: with ten more than kMaxLogLines the copy starts at index 10, and with
  // fewer at 0.
  const qsizetype from = std::max<qsizetype>(0, recentLog.size() - error_report::kMaxLogLines);
  for (qsizetype i = from; i < recentLog.size(); ++i)
    report.nhatKy.append(error_report::locDongNhatKy(recentLog.at(i)));
  report.mang = mang;
  return report;
}

Json BaoCaoLoi::toJson() const {
  Json object = Json::object();
  object["may"] = json::toStd(may);
  object["ban"] = json::toStd(ban);
  object["nen"] = json::toStd(nen);
  object["hdh"] = json::toStd(hdh);
  object["loi"] = json::toStd(loi);
  object["viTri"] = error_report::stringArray(viTri);
  // Converting to UTC first makes the text independent of the machine's time zone.
  object["luc"] = json::toStd(luc.toUTC().toString(Qt::ISODateWithMs));
  // Without log lines the member is left out rather than sent as an empty array; "viTri" is sent
  // even when empty.
  if (!nhatKy.isEmpty()) object["nhatKy"] = error_report::stringArray(nhatKy);
  object["mang"] = mang.toJson();
  return object;
}

NguoiBaoLoi::NguoiBaoLoi(QUrl endpoint, std::function<bool()> enabled, timing::Clock& clock, QObject* parent)
    : QObject(parent), endpoint(std::move(endpoint)), enabled(std::move(enabled)), _clock(clock) {}

NguoiBaoLoi::~NguoiBaoLoi() = default;

QList<BaoCaoLoi> NguoiBaoLoi::queue() const {
  QList<BaoCaoLoi> list;
  list.reserve(static_cast<qsizetype>(_queue.size()));
  for (const Queued& q : _queue) list.append(q.report);
  return list;
}

// A missing callback or one that throws counts as a refusal, so nothing is queued or sent without
// a clear yes.
bool NguoiBaoLoi::_allowed() const {
  try {
    return enabled && enabled();
  } catch (...) {
    return false;
  }
}

// Sequence numbers only grow, and gui() relies on that to find its reports again. When the queue
// is over its limit the oldest report is dropped, even one being sent at that moment.
void NguoiBaoLoi::them(BaoCaoLoi report) {
  if (!_allowed()) return;
  _queue.push_back(Queued{_nextSeq++, std::move(report)});
  while (_queue.size() > static_cast<size_t>(error_report::kMaxQueued)) _queue.pop_front();
}

QByteArray NguoiBaoLoi::batchBody(const QList<BaoCaoLoi>& batch) {
  Json reports = Json::array();
  for (const BaoCaoLoi& report : batch) reports.push_back(report.toJson());
  Json body = Json::object();
  body["bao"] = std::move(reports);
  return json::dump(body);
}

// Returns the number of reports delivered, or 0 when nothing was sent, the server refused or the
// call failed; after a failure the reports stay queued for a later call. _busy is set before the
// first suspension, so a second call during a send returns at once instead of posting the same
// reports twice.
QCoro::Task<int> NguoiBaoLoi::gui() {
  if (_busy || _queue.empty() || !_allowed()) co_return 0;
  _busy = true;
  // The object can be destroyed while the request is pending. After the await, no member may be
  // touched until this pointer has been tested.
  QPointer<NguoiBaoLoi> self(this);
  std::vector<quint64> carried;
  QList<BaoCaoLoi> batch;
  for (const Queued& q : _queue) {
    carried.push_back(q.seq);
    batch.append(q.report);
  }
  bool accepted = false;
  std::optional<QString> failure;
  try {
    accepted = co_await _guiQuaMang(batch);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  if (failure) AppLog::warn(QStringLiteral("Không gửi được báo cáo lỗi: ") + *failure);
  if (!self) co_return 0;
  _busy = false;
  if (failure || !accepted) co_return 0;
  // Exactly the reports of this batch leave the queue, wherever they stand now.
  std::erase_if(_queue,
                [&carried](const Queued& q) { return std::binary_search(carried.begin(), carried.end(), q.seq); });
  co_return static_cast<int>(batch.size());
}

QCoro::Task<bool> NguoiBaoLoi::_guiQuaMang(QList<BaoCaoLoi> batch) {
  // The members are read before the first suspension; what follows works on locals, so it does not
  // depend on this object still existing.
  const QUrl target = endpoint;
  // A refused address is raised as an error before any connection is made; gui() logs it and keeps
  // the reports.
  if (!Updater::isAllowedUrl(target.toString())) {
    throw HttpError(HttpError::Kind::network, QStringLiteral("report address refused"));
  }
  const QByteArray body = batchBody(batch);
  QNetworkAccessManager client;
  HttpCall call(client, _clock,
                {error_report::kConnectTimeoutMs, error_report::kHeadTimeoutMs, error_report::kBodyTimeoutMs, 0});
  QNetworkRequest request(target);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
  co_await call.post(request, body);
  // The answer's body is read to its end but not used; the status alone decides whether the batch
  // was accepted.
  while (co_await call.nextChunk()) {
  }
  const int status = call.status();
  co_return status >= 200 && status <= 299;
}
