// The name a received file (direct, group) is saved under: any bytes as the offered name.
// The safe name is never empty, never a path, never hidden or a device name, carries no
// control or format character that changes how it reads (the bidirectional overrides,
// isolates and marks among them), fits the file system with room for " (n)", and is its own
// safe name.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/chat_node_files.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The format characters a safe name may keep: the joiners and the tags of flag sequences.
bool keptFormat(char32_t c) { return c == 0x200C || c == 0x200D || (c >= 0xE0020 && c <= 0xE007F); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const QString offered = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString name = chat_node::safeFileName(offered);
  require(!name.isEmpty() && name != u"." && name != u"..");
  require(!name.startsWith(u'.') && !name.endsWith(u'.') && !name.endsWith(u' '));
  require(name.size() <= 200);
  require(name.toUtf8().size() + 8 <= 255);
  require(!name.front().isLowSurrogate());
  for (const char32_t c : name.toUcs4()) {
    require(c >= 0x20 && c != u'/' && c != u'\\');
    if (c < 0x10000) require(!QStringView(u"<>:|?*\"").contains(QChar(char16_t(c))));
    require(QChar::category(c) != QChar::Other_Format || keptFormat(c));
  }
  require(chat_node::safeFileName(name) == name);
  return 0;
}
