/*
 * Builds the ready-made dialogs on showModal(): each packs its arguments into the property map of
 * its QML file and suspends until the dialog closes. Where a result is wanted, the loosely typed
 * QVariant answer is then checked for its exact type, so a dismissal or an unexpected value ends
 * as false or nothing. The sizing functions are plain arithmetic without any state.
 */
#include "dialogs.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QtQml/qqml.h>
#include <algorithm>

#include "dialog_models.h"
#include "widgets.h"
#include "wire/protocol.h"

namespace {

// The type is checked first because toBool() alone would also accept a non-zero number or a
// non-empty string as consent.
bool isTrue(const QVariant& answer) { return answer.metaType() == QMetaType::fromType<bool>() && answer.toBool(); }

// The properties are put together outside the coroutines: GCC 12 cannot compile brace
// lists of QStringLiteral inside a coroutine body.
QVariantMap confirmProperties(const QString& title, const QString& message, const QString& action, bool danger) {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("message"), message},
          {QStringLiteral("action"), action},
          {QStringLiteral("danger"), danger}};
}

QVariantMap promptProperties(const QString& action, const QString& title, const dialogs::PromptOptions& options) {
  // The two "has" flags keep an absent hint or message apart from one that is present but empty,
  // since both arrive as an empty string.
  return {{QStringLiteral("title"), title},
          {QStringLiteral("action"), action},
          {QStringLiteral("initial"), options.initial},
          {QStringLiteral("hasHint"), options.hint.has_value()},
          {QStringLiteral("hint"), options.hint.value_or(QString())},
          {QStringLiteral("hasMessage"), options.message.has_value()},
          {QStringLiteral("message"), options.message.value_or(QString())}};
}

// Absent details and details of white space only both become an empty string, so the dialog has
// one case to test.
QVariantMap problemProperties(const QString& message, const QString& title, const std::optional<QString>& details) {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("message"), message},
          {QStringLiteral("details"), details ? dialogs::trimText(*details) : QString()}};
}

QVariantMap pictureProperties(const QString& message, const QByteArray& bytes) {
  return {{QStringLiteral("message"), message}, {QStringLiteral("bytes"), bytes}};
}

}  // namespace

namespace dialogs {

QString emptyPromptError(const QString& action) {
  // The action is joined on after translating, so the lookup key stays the fixed text.
  return QCoreApplication::translate("dialogs", "Chưa nhập gì. Hãy gõ nội dung rồi bấm \"") + action +
         QStringLiteral("\".");
}

QString trimText(const QString& text) { return protocol::trimText(text); }

double pictureScale(double pictureWidth, double pictureHeight, double layerWidth, double layerHeight, double margin,
                    double padding) {
  // Written as negated comparisons so that NaN is turned away together with zero and negative
  // sizes, before the divisions below.
  if (!(pictureWidth > 0) || !(pictureHeight > 0)) return 0;
  const double roomWidth = std::max(1.0, layerWidth - 2 * (margin + padding));
  const double roomHeight = std::max(kPictureMinHeight, layerHeight - kPictureReservedHeight);
  // For example, a 1000 x 640 picture in an 800 x 600 layer with margin 16 and padding 24 has room
  // for 720 x 320; the ratios are 0.72 and 0.5, so the scale is 0.5. The 1.0 keeps small pictures
  // from being enlarged.
  return std::min({1.0, roomWidth / pictureWidth, roomHeight / pictureHeight});
}

double problemBodyWidth(double windowWidth) {
  // A window 600 wide gives 420, one 400 wide gives 320, and one 60 wide gives 0 instead of -20.
  return std::max(0.0, std::min(kProblemBodyMaxWidth, windowWidth - kProblemWindowMargin));
}

// The texts are taken by value so that they live in the coroutine's frame across the suspension;
// context is not touched after it.
QCoro::Task<bool> confirm(QObject* context, QString title, QString message, QString action, Action kind) {
  const QVariant answer = co_await showModal(context, QStringLiteral("ConfirmDialog.qml"),
                                             confirmProperties(title, message, action, kind == Action::destructive));
  co_return isTrue(answer);
}

QCoro::Task<std::optional<QString>> promptText(QObject* context, QString action, QString title, PromptOptions options) {
  const QVariant answer =
      co_await showModal(context, QStringLiteral("PromptDialog.qml"), promptProperties(action, title, options));
  // Tested before toString(), which would turn a number or a bool into text; an invalid answer
  // leaves here too.
  if (answer.metaType() != QMetaType::fromType<QString>()) co_return std::nullopt;
  // The dialog only closes with a trimmed, non-empty text; hold to that whatever it sent.
  QString text = trimText(answer.toString());
  if (text.isEmpty()) co_return std::nullopt;
  co_return text;
}

QCoro::Task<void> showProblem(QObject* context, QString message, QString title, std::optional<QString> details) {
  co_await showModal(context, QStringLiteral("ProblemDialog.qml"), problemProperties(message, title, details));
}

QCoro::Task<bool> confirmPicture(QObject* context, QString message, QByteArray bytes) {
  const QVariant answer =
      co_await showModal(context, QStringLiteral("PictureConfirmDialog.qml"), pictureProperties(message, bytes));
  co_return isTrue(answer);
}

}  // namespace dialogs
