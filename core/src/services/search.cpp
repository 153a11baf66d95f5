#include "services/search.h"

#include <QHash>
#include <array>

namespace search {
namespace {

// Every code point of a row folds to the row's base letter.
struct FoldRow {
  char16_t base;
  const char16_t* letters;
};

constexpr FoldRow kRows[] = {
    {u'a', u"àáâãăạảấầẩẫậắằẳẵặ"}, {u'e', u"èéêẹẻẽếềểễệ"}, {u'i', u"ìíĩỉị"}, {u'o', u"òóôõơọỏốồổỗộớờởỡợ"},
    {u'u', u"ùúũưụủứừửữự"},       {u'y', u"ỳýỵỷỹ"},       {u'd', u"đ"},
};

// Code units below this fold with one look-up; every letter of the rows lies below it.
constexpr char16_t kTableEnd = 0x2000;
// A code unit whose lower-case form is not one code unit (U+0130): left to Qt.
constexpr char16_t kSpecial = 0xFFFF;

struct FoldTable {
  // The folded lower-case form of each code unit below kTableEnd, or kSpecial.
  std::array<char16_t, kTableEnd> unit{};

  FoldTable() {
    QHash<char16_t, char16_t> letters;
    for (const FoldRow& row : kRows) {
      // Every letter of the rows lies in the Basic Multilingual Plane.
      for (const char16_t* p = row.letters; *p != 0; ++p) letters.insert(*p, row.base);
    }
    for (char16_t c = 0; c < kTableEnd; ++c) {
      const QString lower = QString(QChar(c)).toLower();
      if (lower.size() != 1) {
        unit[c] = kSpecial;
        continue;
      }
      const char16_t l = lower.at(0).unicode();
      unit[c] = letters.value(l, l);
    }
  }

  // The table's fold of c, or kSpecial when the table does not cover it.
  char16_t operator()(char16_t c) const { return c < kTableEnd ? unit[c] : kSpecial; }
};

const FoldTable& table() {
  static const FoldTable t;
  return t;
}

}  // namespace

void foldInto(QStringView text, QString& out) {
  const FoldTable& fold = table();
  const qsizetype n = text.size();
  const char16_t* in = text.utf16();
  // Most code units are covered by the table: they are written straight into the room
  // made for them, without the checks of an append per unit.
  qsizetype at = out.size();
  out.resize(at + n);
  qsizetype i = 0;
  while (i < n) {
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    while (i < n) {
      const char16_t folded = fold(in[i]);
      if (folded == kSpecial) break;
      dst[at++] = folded;
      ++i;
    }
    if (i == n) break;
    // A run the table does not cover (letters of other scripts, surrogate pairs,
    // U+0130): Qt lower-cases it, then the few letters below kTableEnd that its lower
    // case may hold are folded. Surrogates and everything else pass as they are. The
    // lower case may be longer than the run.
    qsizetype j = i + 1;
    while (j < n && fold(in[j]) == kSpecial) ++j;
    const QString lower = text.sliced(i, j - i).toString().toLower();
    out.resize(at + lower.size() + (n - j));
    dst = reinterpret_cast<char16_t*>(out.data());
    for (const QChar c : lower) {
      const char16_t f = fold(c.unicode());
      dst[at++] = f != kSpecial ? f : c.unicode();
    }
    i = j;
  }
  out.resize(at);
}

QString foldVietnamese(const QString& text) {
  QString out;
  foldInto(text, out);
  return out;
}

}  // namespace search
