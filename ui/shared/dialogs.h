#pragma once
// The small modal dialogs every screen uses: confirming an action, asking for one short
// line of text, reporting a problem with optional technical details, and confirming a new
// group picture. All of them go through showModal().
//
// Where dialogs live: in the dialog layer of the window, an item of the root view
// (DialogLayer.qml) that sits inside NodeScope, CallScope and NoticeScope and below the
// call overlay, so a dialog sees the node, the call controller and the notices through
// the scopes, and a call overlay can lie above it. Every dialog's root item is a
// `ModalDialog` (ModalDialog.qml): a dimmed backdrop over the whole layer and a card in
// the middle; it has `signal finished(var answer)` and `function close(answer)`; Escape
// and a tap on the backdrop give close(undefined).
//
// A window without the whole app (a test, a tool) shows dialogs once it holds a
// DialogLayer item, for example:
//     Item { NoticeScope { host: ...; Item { Page {...}  DialogLayer { anchors.fill: parent } } } }
// showModal takes the layer nearest to its context item (an enclosing layer, or one
// beside an ancestor on the way up), else any layer of the context's window.
//
// No dialog runs a nested event loop: each operation suspends until its dialog closes
// and then resumes on the event loop. After the await the caller's own context may be
// gone: re-check it (QPointer) before touching it.
//
// Modal dialogs are items of the window's own scene, never separate windows or nested event loops: the root view
// places a `DialogLayer` above the route stack, inside `NodeScope`, `CallScope` and `NoticeScope` and below the call
// overlay. `dialogs::showModal(context, "X.qml", properties)` (ui/shared/dialogs.h) creates the dialog (its root a
// `ModalDialog`: backdrop, card, `finished(answer)`, `close(answer)`) in the layer nearest to the context and
// completes, queued on the event loop, with the answer; a bare file name is one of `shared/`, another area's dialog is
// named with its folder (`settings/SettingsDialog.qml`). Escape and a tap on the backdrop answer nothing, and so does
// a dialog whose window or layer goes away while it is open. `confirm`, `promptText`, `showProblem` and
// `confirmPicture` are built on it; the picture's scale in `confirmPicture` is `dialogs::pictureScale`. While a dialog
// is open the `DialogLayer` (C++, `dialog_layer.*`) keeps the keyboard in the top one: Tab and Shift+Tab go round its
// own controls (the window's focus chain, wrapped inside the dialog), and focus that goes elsewhere (a page taking it)
// is brought back on the next turn of the event loop, so typing and Escape never reach the page behind the backdrop;
// pop-ups of the window's overlay keep the focus they take. The layer also tells the `NoticeHost` of its `NoticeScope`
// where the top dialog's card and buttons are; `NoticeHost::barY` places the notice bar 24 px above the bottom when
// that clears the card, else below or above the card with 8 px margins, else over the card's body above its buttons,
// never over the buttons.
#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <optional>
#include <qcorotask.h>

namespace dialogs {

// Shows the QML file `qmlFile` (a file of the app's QML module by its path inside it, as
// "settings/SettingsDialog.qml"; a bare file name is one of the shared dialogs, as
// "ConfirmDialog.qml"; its root item is a `ModalDialog`) as a modal dialog inside the
// scene of the window that shows `context` (any QQuickItem of that window, or an object
// created inside one), with these initial properties set.
// Completes, without a nested event loop, with the value the dialog closed with; an
// invalid QVariant for a dismissal (Escape, a tap outside), when the window, the layer or
// the dialog goes away while it is open, and when no dialog could be shown at all (no
// window, no layer, a QML error: these are reported as UI errors). A JavaScript
// undefined or null answer is an invalid QVariant; other answers come as plain QVariants
// (bool, QString, numbers, QVariantMap/QVariantList).
// The dialog is removed when it has closed; the focus goes back to the item that had it
// before the dialog opened, when that is still there.
QCoro::Task<QVariant> showModal(QObject* context, QString qmlFile, QVariantMap properties);
// The same with the address of a QML file outside the module (a tool's own dialog).
QCoro::Task<QVariant> showModal(QObject* context, QUrl qmlFile, QVariantMap properties);

// Title, message (plain text) and two buttons: "Hủy" (false) and the action (filled,
// true; in the danger colour for a destructive action). A dismissal gives false.
enum class Action { plain, destructive };
QCoro::Task<bool> confirm(QObject* context, QString title, QString message, QString action,
                          Action kind = Action::plain);

struct PromptOptions {
  std::optional<QString> hint;     // shown inside the empty field
  QString initial;                 // the field's starting content
  std::optional<QString> message;  // an explanatory text above the field
};
// One line of text, at most 60 characters. Gives the trimmed text when the user submits a
// non-empty value; nothing for "Hủy" or a dismissal. Never an empty string: an empty
// submission keeps the dialog open with an error naming the action.
QCoro::Task<std::optional<QString>> promptText(QObject* context, QString action, QString title,
                                               PromptOptions options = {});

// The message, then (only when the details are not empty after trimming) the collapsible
// technical details with the trimmed text; one button "Đã hiểu". Completes when the
// dialog closes, by its button or by a dismissal.
QCoro::Task<void> showProblem(QObject* context, QString message, QString title,
                              std::optional<QString> details = std::nullopt);

// "Ảnh nhóm mới": the picture decoded from the bytes, at its own size with rounded
// corners, and the message; true only for "Dùng ảnh này".
QCoro::Task<bool> confirmPicture(QObject* context, QString message, QByteArray bytes);

// ---- the fixed texts and measures ----
inline QString kCancelLabel() { return QCoreApplication::translate("dialogs", "Hủy"); }
inline QString kProblemButton() { return QCoreApplication::translate("dialogs", "Đã hiểu"); }
inline QString kPictureTitle() { return QCoreApplication::translate("dialogs", "Ảnh nhóm mới"); }
inline QString kPictureAction() { return QCoreApplication::translate("dialogs", "Dùng ảnh này"); }
inline constexpr int kPromptMaxLength = 60;
inline constexpr double kPromptMessageGap = 12;
inline constexpr double kProblemBodyMaxWidth = 420;
inline constexpr double kProblemWindowMargin = 80;
inline constexpr double kProblemDetailsGap = 8;
inline constexpr double kPictureRadius = 24;
inline constexpr double kPictureGap = 16;
// What the picture confirmation keeps of the layer's height for everything but the
// picture (title, gap, message, buttons, paddings, margins), and the least height the
// picture is given.
inline constexpr double kPictureReservedHeight = 280;
inline constexpr double kPictureMinHeight = 64;

// "Chưa nhập gì. Hãy gõ nội dung rồi bấm \"<action>\"."
QString emptyPromptError(const QString& action);
// The text without white space at both ends (every Unicode space, line break and the
// byte-order mark U+FEFF, which QString::trimmed keeps).
QString trimText(const QString& text);
// The problem report's body width: the smaller of 420 and the window width less 80
// (never below 0).
double problemBodyWidth(double windowWidth);
// The scale of the picture in the picture confirmation: its own size (1), scaled down
// only when the dialog cannot hold it: no wider than the layer's width less the card's
// margins and paddings (at least 1 px) and no higher than the layer's height less
// kPictureReservedHeight (at least kPictureMinHeight). 0 for a picture without a size.
double pictureScale(double pictureWidth, double pictureHeight, double layerWidth, double layerHeight, double margin,
                    double padding);

}  // namespace dialogs
