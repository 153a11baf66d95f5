/*
 * Holds the text of the technical-details block, derives its header colour and font, sets the line
 * height of the displayed document and copies the text to the clipboard.
 */
#include "technical_details.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QScreen>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "app_host.h"
#include "async.h"
#include "notices.h"
#include "scopes.h"

void TechnicalDetailsModel::setDetails(const QString& details) {
  if (details == _details) return;
  _details = details;
  emit detailsChanged();
}

QColor TechnicalDetailsModel::headerColor(const ColorScheme& scheme) const {
  return scheme.onSurfaceVariant.isValid() ? scheme.onSurfaceVariant : scheme.onSurface;
}

QFont TechnicalDetailsModel::detailsFont(const QString& family) const {
  QFont font(family);
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen != nullptr ? screen->logicalDotsPerInchY() : 96.0;
  // A point is 1/72 inch: at 96 dpi, 11.5 * 72 / 96 gives 8.625 pt, which is drawn 11.5 px high.
  font.setPointSizeF(detailsFontSize() * 72.0 / dpi);
  return font;
}

void TechnicalDetailsModel::formatText(QQuickTextDocument* document) {
  // The flag turns away nested calls, as the edits below change the document and a handler of such
  // changes could call back in.
  if (document == nullptr || document->textDocument() == nullptr || _formatting) return;
  _formatting = true;
  QTextDocument* doc = document->textDocument();
  const double lineHeight = detailsFontSize() * detailsLineHeight();
  QTextCursor cursor(doc);
  cursor.beginEditBlock();
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    // Blocks already at 11.5 * 1.4 = 16.1 are skipped, so a repeated call edits nothing.
    if (block.blockFormat().lineHeightType() == QTextBlockFormat::FixedHeight &&
        block.blockFormat().lineHeight() == lineHeight)
      continue;
    QTextBlockFormat format = block.blockFormat();
    format.setLineHeight(lineHeight, QTextBlockFormat::FixedHeight);
    cursor.setPosition(block.position());
    cursor.setBlockFormat(format);
  }
  cursor.endEditBlock();
  _formatting = false;
}

void TechnicalDetailsModel::copy() {
  host::Clipboard* clipboard = app_host::services().clipboard;
  if (clipboard == nullptr) return;
  bool copied = false;
  async::guardCall(QStringLiteral("chép chi tiết kỹ thuật"), [&] {
    clipboard->setText(_details);
    // Reached only when setText() returns normally; an exception leaves copied false and no notice
    // appears.
    copied = true;
  });
  if (!copied) return;
  if (shown()) showNotice(kCopiedNotice());
}
