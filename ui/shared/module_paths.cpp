/*
 * Checks module-relative QML paths against a strict pattern and turns the accepted ones into
 * resource addresses.
 */
#include "module_paths.h"

#include <QRegularExpression>

namespace app_module {

namespace {
const QString kModuleRoot = QStringLiteral("qrc:/qt/qml/Tessaro/");
}  // namespace

bool isModulePath(const QString& path) {
  // Anchored to the whole text, so "../X.qml" and "a/b/X.qml" do not match.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("([a-z]+/)?[A-Za-z0-9_]+\\.qml")));
  return pattern.match(path).hasMatch();
}

QUrl fileUrl(const QString& path, const QString& defaultFolder) {
  if (!isModulePath(path)) return {};
  // With the default folder "shared", "X.qml" becomes "shared/X.qml", while "app/X.qml" stays as
  // it is.
  const QString inModule =
      path.contains(QLatin1Char('/')) || defaultFolder.isEmpty() ? path : defaultFolder + QLatin1Char('/') + path;
  return QUrl(kModuleRoot + inModule);
}

}  // namespace app_module
