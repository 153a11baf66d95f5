#pragma once
// Byte encodings used on the wire and in files: strict Base64 and lower-case hex.
//
// `encoding`: strict Base64 (standard alphabet, "=" fill required) and lower-case hex
#include <QByteArray>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace encoding {

// Standard alphabet with "=" fill.
QString base64Encode(const QByteArray& bytes);
std::string base64EncodeStd(const QByteArray& bytes);

// Strict decoding: the standard alphabet only, the length a multiple of 4, "=" fill
// required exactly where the data ends short of a full group, no white space, and
// unused bits of the last character zero. Anything else gives nothing.
std::optional<QByteArray> base64Decode(std::string_view text);
std::optional<QByteArray> base64Decode(const QString& text);

// A lower-case hex digit (0-9, a-f).
inline bool isLowerHex(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

// Two lower-case hex digits per byte, most significant first.
QString hexEncode(const QByteArray& bytes);
// Accepts upper- and lower-case digits; an odd length or any other character gives nothing.
std::optional<QByteArray> hexDecode(std::string_view text);

}  // namespace encoding
