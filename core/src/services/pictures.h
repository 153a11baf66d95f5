#pragma once
// Pictures that come from outside (peers' avatars, group pictures): bytes are kept only
// when Qt's image readers decode them as a picture of a plain format within a bounded size.
// Pure work, safe on any thread; the node runs it on a worker.
#include <QByteArray>

namespace pictures {

// The largest width and height taken in; a header that promises more is refused before any
// pixel is decoded.
inline constexpr int maxSide = 4096;

// Whether the bytes decode whole as a PNG, JPEG, GIF, WebP or BMP picture of at most
// maxSide × maxSide pixels. Anything else (other formats, a damaged or cut picture, random
// bytes) is false. Never raises.
bool decodes(const QByteArray& bytes);

}  // namespace pictures
