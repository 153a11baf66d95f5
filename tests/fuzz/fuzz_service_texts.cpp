// Outside texts of the updater and the error reports: any bytes as an update manifest,
// an installer address, a version, a log line and a message text. Nothing may crash, and
// the results keep their promises (a plain file name, a bounded scrubbed line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "json.h"
#include "services/error_report.h"
#include "services/media.h"
#include "services/search.h"
#include "services/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (const auto manifest = json::tryParse(bytes)) {
    if (const auto info = UpdateInfo::fromManifest(*manifest)) {
      if (info->version.isEmpty() || info->url.isEmpty()) std::abort();
      (void)updater::isNewerVersion(info->version, QStringLiteral("0.30.2"));
    }
  }
  const QString text = QString::fromUtf8(bytes);

  const QString name = updater::installerFileName(text);
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) std::abort();
  for (const QChar c : name) {
    if (c == u'/' || c == u'\\' || c == u':' || c.unicode() < 0x20) std::abort();
  }
  (void)Updater::isAllowedUrl(text);
  (void)updater::isNewerVersion(text, text);

  const QString scrubbed = error_report::locDongNhatKy(text);
  if (scrubbed.size() > error_report::kMaxLineLength + 1) std::abort();

  for (const QString& link : media::extractLinks(text)) {
    if (link.size() < 6) std::abort();
  }
  (void)media::kindForFileName(text);
  (void)search::foldVietnamese(text);
  return 0;
}
