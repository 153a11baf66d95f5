/*
 * Classifies pasted text in two stages. findLink cuts the first link out of the trimmed text and
 * readLink splits it into a candidate and a name; text without a link is itself the candidate. The
 * candidate then loses its separators and letter case, and its length decides the outcome. A link
 * that was found is final: when it is broken, the text around it is not tried instead. The helpers
 * report failure as an empty optional, for which parsePeerAddress picks the message.
 */
#include "peer_address.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

namespace peer_address {

namespace {

const QString kScheme = QStringLiteral("tessaro:");

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed isHexDigit: whatever fails the first two tests is treated as an
// upper-case letter.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A character that ends a link: white space, "<", ">", a double or a single quote.
bool endsLink(QChar c) { return isWhiteSpace(c) || c == u'<' || c == u'>' || c == u'"' || c == u'\''; }

bool isSeparator(QChar c) {
  switch (c.unicode()) {
    case 0x00A0:
    // Listed here because Unicode files the zero-width space under format characters, so
    // isWhiteSpace does not catch it.
    case 0x200B:
    case u'-':
    case u'_':
    case u'.':
    case u':':
    case u',':
    case u';':
    case u'|':
      return true;
    default:
      return isWhiteSpace(c);
  }
}

// The scheme word in any ASCII letter case at `at` (not a Unicode case folding: "ſ" is
// no "s").
bool schemeAt(const QString& text, qsizetype at) {
  if (at + kScheme.size() > text.size()) return false;
  for (qsizetype i = 0; i < kScheme.size(); ++i) {
    char16_t c = text[at + i].unicode();
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != kScheme[i].unicode()) return false;
  }
  return true;
}

// The first link in the text: the scheme word followed by at least one character that
// does not end a link, as far as such characters go.
std::optional<QString> findLink(const QString& text) {
  // The strict bound demands one character after the scheme. A scheme followed at once by a space
  // is passed over, so "tessaro: tessaro:ab" gives "tessaro:ab".
  for (qsizetype at = 0; at + kScheme.size() < text.size(); ++at) {
    if (!schemeAt(text, at)) continue;
    qsizetype end = at + kScheme.size();
    while (end < text.size() && !endsLink(text[end])) ++end;
    if (end > at + kScheme.size()) return text.mid(at, end - at);
  }
  return std::nullopt;
}

// A URI component with its percent-escapes decoded (the bytes as strict UTF-8); none when
// an escape is cut short, is no escape, or the bytes are no UTF-8.
std::optional<QString> percentDecode(const QString& component, bool plusIsSpace = false) {
  // An escape stands for one byte, not one character, so this works on UTF-8 bytes: "%C3%A9"
  // becomes two bytes and then one "é".
  const QByteArray raw = component.toUtf8();
  QByteArray bytes;
  bytes.reserve(raw.size());
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      if (!isHexDigit(raw[i + 1]) || !isHexDigit(raw[i + 2])) return std::nullopt;
      bytes.append(char(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      bytes.append(' ');
    } else {
      bytes.append(c);
    }
  }
  // Stateless makes a sequence cut off at the end an error instead of input held for a next call.
  // decode is lazy: storing its result in a QString does the work, so hasError must come after
  // that.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return decoded;
}

struct LinkParts {
  QString candidate;            // the last non-empty host or path part
  std::optional<QString> name;  // the trimmed "name" query, when not empty
};

// The link read as a URI: "tessaro:" [ "//" authority ] path [ "?" query ] [ "#" fragment ].
// None when it is no valid URI (a bad escape, a port that is not a number, an unclosed
// bracket around the host).
std::optional<LinkParts> readLink(const QString& link) {
  QString rest = link.mid(kScheme.size());
  // The fragment goes first, because it may itself hold a "?" that starts no query.
  if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0) rest.truncate(hash);
  QString query;
  bool hasQuery = false;
  if (const qsizetype mark = rest.indexOf(u'?'); mark >= 0) {
    query = rest.mid(mark + 1);
    hasQuery = true;
    rest.truncate(mark);
  }
  QString host;
  QString path = rest;
  if (rest.startsWith(QStringLiteral("//"))) {
    const qsizetype slash = rest.indexOf(u'/', 2);
    QString authority = slash < 0 ? rest.mid(2) : rest.mid(2, slash - 2);
    path = slash < 0 ? QString() : rest.mid(slash);
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0) authority = authority.mid(at + 1);
    QString port;
    if (authority.startsWith(u'[')) {
      const qsizetype close = authority.indexOf(u']');
      if (close < 0) return std::nullopt;
      host = authority.mid(1, close - 1);
      const QString after = authority.mid(close + 1);
      if (!after.isEmpty()) {
        if (!after.startsWith(u':')) return std::nullopt;
        port = after.mid(1);
      }
    } else if (const qsizetype colon = authority.lastIndexOf(u':'); colon >= 0) {
      host = authority.left(colon);
      port = authority.mid(colon + 1);
    } else {
      host = authority;
    }
    for (QChar c : port)
      if (!isAsciiDigit(c)) return std::nullopt;
  }

  QStringList parts;
  const std::optional<QString> decodedHost = percentDecode(host);
  if (!decodedHost) return std::nullopt;
  parts << *decodedHost;
  for (const QString& segment : path.split(u'/')) {
    const std::optional<QString> decoded = percentDecode(segment);
    if (!decoded) return std::nullopt;
    parts << *decoded;
  }

  LinkParts out;
  for (qsizetype i = parts.size() - 1; i >= 0; --i) {
    if (!parts[i].isEmpty()) {
      out.candidate = parts[i];
      break;
    }
  }
  if (hasQuery) {
    std::optional<QString> name;
    // Here too "&" and "=" are split off before decoding, so a name may hold them escaped. A pair
    // without "=" has an empty value. With "name=A&name=" the last, blank value wins and no name
    // is kept.
    for (const QString& pair : query.split(u'&')) {
      if (pair.isEmpty()) continue;
      const qsizetype eq = pair.indexOf(u'=');
      const std::optional<QString> key = percentDecode(eq < 0 ? pair : pair.left(eq), true);
      const std::optional<QString> value = percentDecode(eq < 0 ? QString() : pair.mid(eq + 1), true);
      if (!key || !value) return std::nullopt;
      if (*key == QStringLiteral("name")) name = *value;  // a repeated key: the last one counts
    }
    if (name) {
      const QString trimmed = trimWhiteSpace(*name);
      if (!trimmed.isEmpty()) out.name = trimmed;
    }
  }
  return out;
}

bool isIpAddress(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral("\\A[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}(:[0-9]{1,5})?\\z"));
  return pattern.match(text).hasMatch();
}

bool isLowerHex(const QString& text) {
  for (QChar c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return !text.isEmpty();
}

}  // namespace

// The control characters, U+2028, U+2029 and U+FEFF need their own cases because their Unicode
// categories are not Separator_Space.
bool isWhiteSpace(QChar c) {
  switch (c.unicode()) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x00A0:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
      return true;
    default:
      return c.category() == QChar::Separator_Space;
  }
}

QString trimWhiteSpace(const QString& text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && isWhiteSpace(text[start])) ++start;
  while (end > start && isWhiteSpace(text[end - 1])) --end;
  return text.mid(start, end - start);
}

// The count is taken after separators are dropped, so it can be lower than the number of
// characters pasted.
QString wrongLength(qsizetype n) {
  return QCoreApplication::translate(
             "peer_address",
             "Mã định danh phải có đúng 40 ký tự, chỗ bạn dán có %1. Có thể bạn chép thiếu hoặc chép dư "
             "một đoạn.")
      .arg(n);
}

PeerAddress parsePeerAddress(const QString& text, const QString& ownId) {
  const QString trimmed = trimWhiteSpace(text);
  if (trimmed.isEmpty()) return PeerAddressProblem{kEmpty()};

  QString candidate;
  std::optional<QString> name;
  if (const std::optional<QString> link = findLink(trimmed)) {
    const std::optional<LinkParts> parts = readLink(*link);
    if (!parts) return PeerAddressProblem{kBrokenLink()};
    if (parts->candidate.isEmpty()) return PeerAddressProblem{kLinkWithoutId()};
    candidate = parts->candidate;
    name = parts->name;
  } else {
    if (isIpAddress(trimmed)) return PeerAddressProblem{kIpAddress()};
    candidate = trimmed;
  }

  QString code;
  code.reserve(candidate.size());
  for (QChar c : candidate)
    if (!isSeparator(c)) code.append(c);
  code = code.toLower();

  if (code.isEmpty()) return PeerAddressProblem{kNoIdCharacters()};
  // Checked before the length, so a pasted sentence is told about its foreign characters rather
  // than its size.
  if (!isLowerHex(code)) return PeerAddressProblem{kNotHex()};
  const QString own = ownId.toLower();
  if (code.size() == 40) {
    if (code == own) return PeerAddressProblem{kOwnId()};
    return PeerAddressFound{code, name};
  }
  // A short code is the first 12 characters of an id. A name that came with the link is dropped
  // here, as PeerAddressShort has no place for it.
  if (code.size() == 12) {
    if (code == own.left(12)) return PeerAddressProblem{kOwnShortCode()};
    return PeerAddressShort{code};
  }
  return PeerAddressProblem{wrongLength(code.size())};
}

QString peerLink(const QString& id) { return kLinkPrefix + id; }

QString groupedPeerId(const QString& id) {
  const QString upper = id.toUpper();
  QStringList groups;
  // mid stops at the end of the text, so a short last group needs no special case. A 40-character
  // id gives five groups, which parsePeerAddress reads back by dropping the "-" and lowering the
  // case.
  for (qsizetype i = 0; i < upper.size(); i += 8) groups << upper.mid(i, 8);
  return groups.join(u'-');
}

}  // namespace peer_address
