#pragma once
// Folding of texts for searches and name comparisons: lower case, Vietnamese
// diacritics removed (precomposed letters only), so that "duong" finds "Đường".
#include <QString>

namespace search {

// Lower-cases the text with the Unicode mapping, then replaces every precomposed
// Vietnamese letter with a tone mark or a vowel modifier by its bare Latin letter.
// Combining marks are kept. Never fails.
QString foldVietnamese(const QString& text);

}  // namespace search
