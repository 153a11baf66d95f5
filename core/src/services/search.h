#pragma once
// Folding of texts for searches and name comparisons: lower case, Vietnamese
// diacritics removed (precomposed letters only), so that "duong" finds "Đường".
//
// `search`, `media`, `transcript`: Vietnamese folding for search, media listing and links, the plain-text transcript
#include <QString>
#include <QStringView>

namespace search {

// Lower-cases the text with the Unicode mapping, then replaces every precomposed
// Vietnamese letter with a tone mark or a vowel modifier by its bare Latin letter.
// Combining marks are kept. Never fails.
QString foldVietnamese(const QString& text);

// Appends foldVietnamese(text) to out. Folding works code point by code point, so the
// folds of two texts appended one after the other are the fold of the joined text: a
// search folds a message and its file name into one reused buffer this way.
void foldInto(QStringView text, QString& out);

}  // namespace search
