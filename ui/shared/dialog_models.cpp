/*
 * Passes the texts, measures and sizing functions of namespace dialogs on to QML, and holds the
 * error state of a text prompt. submit() either returns the trimmed text or sets the error, and
 * textEdited() takes that error away at the next edit. Change signals go out only when a value
 * really differs.
 */
#include "dialog_models.h"

#include <algorithm>

#include "dialogs.h"

// ---- DialogTexts ----

QString DialogTexts::cancelLabel() const { return dialogs::kCancelLabel(); }
QString DialogTexts::problemButton() const { return dialogs::kProblemButton(); }
QString DialogTexts::pictureTitle() const { return dialogs::kPictureTitle(); }
QString DialogTexts::pictureAction() const { return dialogs::kPictureAction(); }
int DialogTexts::promptMaxLength() const { return dialogs::kPromptMaxLength; }
double DialogTexts::promptMessageGap() const { return dialogs::kPromptMessageGap; }
double DialogTexts::problemDetailsGap() const { return dialogs::kProblemDetailsGap; }
double DialogTexts::pictureRadius() const { return dialogs::kPictureRadius; }
double DialogTexts::pictureGap() const { return dialogs::kPictureGap; }
double DialogTexts::problemBodyWidth(double windowWidth) const { return dialogs::problemBodyWidth(windowWidth); }

double DialogTexts::pictureScale(double pictureWidth, double pictureHeight, double layerWidth, double layerHeight,
                                 double margin, double padding) const {
  return dialogs::pictureScale(pictureWidth, pictureHeight, layerWidth, layerHeight, margin, padding);
}

// The length is printed as given, without a clamp: 12 gives "12/60".
QString DialogTexts::promptCounter(int length) const {
  return QString::number(length) + QLatin1Char('/') + QString::number(dialogs::kPromptMaxLength);
}

// ---- PromptDialogModel ----

void PromptDialogModel::setAction(const QString& action) {
  if (action == _action) return;
  _action = action;
  emit actionChanged();
}

QVariant PromptDialogModel::submit(const QString& text) {
  const QString value = dialogs::trimText(text);
  if (!value.isEmpty()) return value;
  // The error is built from the action label of this moment; a later setAction() does not reword
  // an error already shown.
  const QString error = dialogs::emptyPromptError(_action);
  // A second empty submission with the same action gives the same text and emits nothing.
  if (error != _error) {
    _error = error;
    emit errorChanged();
  }
  return {};
}

void PromptDialogModel::textEdited() {
  if (_error.isEmpty()) return;
  _error.clear();
  emit errorChanged();
}
