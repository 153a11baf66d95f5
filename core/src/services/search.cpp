#include "services/search.h"

#include <QHash>

namespace search {
namespace {

// Every code point of a row folds to the row's base letter.
struct FoldRow {
  char16_t base;
  const char16_t* letters;
};

constexpr FoldRow kRows[] = {
    {u'a', u"àáâãăạảấầẩẫậắằẳẵặ"},
    {u'e', u"èéêẹẻẽếềểễệ"},
    {u'i', u"ìíĩỉị"},
    {u'o', u"òóôõơọỏốồổỗộớờởỡợ"},
    {u'u', u"ùúũưụủứừửữự"},
    {u'y', u"ỳýỵỷỹ"},
    {u'd', u"đ"},
};

QHash<char32_t, char16_t> buildMap() {
  QHash<char32_t, char16_t> map;
  for (const FoldRow& row : kRows) {
    // Every letter of the table lies in the Basic Multilingual Plane.
    for (const char16_t* p = row.letters; *p != 0; ++p) map.insert(*p, row.base);
  }
  return map;
}

const QHash<char32_t, char16_t>& folded() {
  static const QHash<char32_t, char16_t> map = buildMap();
  return map;
}

}  // namespace

QString foldVietnamese(const QString& text) {
  const QString lower = text.toLower();
  const auto& map = folded();
  QString out;
  out.reserve(lower.size());
  const qsizetype n = lower.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = lower.at(i);
    if (c.isHighSurrogate() && i + 1 < n && lower.at(i + 1).isLowSurrogate()) {
      // A pair is one code point; none of them is in the table.
      out.append(c);
      out.append(lower.at(i + 1));
      ++i;
      continue;
    }
    const auto it = map.constFind(c.unicode());
    out.append(it != map.constEnd() ? QChar(*it) : c);
  }
  return out;
}

}  // namespace search
