// Received avatars and group pictures as Qt's image readers see them: any bytes through the
// check that decides whether they are kept. Nothing may crash or allocate without bound, and
// a picture that passes loads again within the size the check allows.
#include <QCoreApplication>
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "services/pictures.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);  // for the image format plug-ins
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 524'288) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (!pictures::decodes(bytes)) return 0;
  const QImage image = QImage::fromData(bytes);
  if (image.isNull() || image.width() > pictures::maxSide || image.height() > pictures::maxSide) std::abort();
  return 0;
}
