#pragma once
// Forwarding one message to other conversations: the places it can go (own notes first,
// then the conversation list without blocked peers and groups the user has left), the
// picker dialog (ForwardPicker.qml over ForwardPickerModel: a filter, rows ticked in
// order, "Chuyển tiếp"), and the forwarding itself, one target at a time, with the one
// notice that tells how it went.
#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "chat_parts.h"
#include "keyed_rows.h"

class ChatNode;

struct ForwardTarget {
  QString id;        // conversation id
  QString title;     // the name shown
  QString subtitle;  // the second line, "" for none
  bool isGroup = false;
  bool isSelf = false;
  friend bool operator==(const ForwardTarget&, const ForwardTarget&) = default;
};

namespace forward_picker {

inline constexpr double kMaxWidth = 440;
inline constexpr double kMaxHeight = 620;
inline constexpr double kWideFrom = 480;  // side margins 40 from here, else 12
inline constexpr double kAutoFocusFrom = 600;

inline QString kTitle() { return QCoreApplication::translate("forward_picker", "Chuyển tiếp tin nhắn"); }
inline QString kSelfTitle() { return QCoreApplication::translate("forward_picker", "Cloud của tôi"); }
inline QString kSelfSubtitle() { return QCoreApplication::translate("forward_picker", "Lưu lại cho riêng bạn"); }
inline QString kOnline() { return QCoreApplication::translate("forward_picker", "Đang trực tuyến"); }
inline QString kLater() { return QCoreApplication::translate("forward_picker", "Sẽ gửi khi kết nối lại"); }
inline QString kNoTargets() {
  return QCoreApplication::translate("forward_picker", "Chưa có cuộc trò chuyện nào để chuyển tiếp tới.");
}
inline QString kPickHint() { return QCoreApplication::translate("forward_picker", "Chọn nơi nhận"); }

// Own notes, then every conversation of the list except own notes, blocked peers and
// groups without the user as a member, in the list's order.
QList<ForwardTarget> forwardTargets(ChatNode& node);

// The targets whose folded title contains the trimmed, folded filter (all for an empty
// one), in their order.
QList<ForwardTarget> filterTargets(const QList<ForwardTarget>& targets, const QString& filter);

// The picker; completes with the ticked ids in ticking order, or nothing when it was
// closed otherwise.
QCoro::Task<std::optional<QStringList>> showForwardPicker(QObject* context, MessageSnippet snippet,
                                                          QList<ForwardTarget> targets);

// The name of a target in the result text: "Cloud của tôi", the member name of a peer,
// the group's name ("nhóm" when it is gone).
QString nameOf(ChatNode& node, const QString& target);

// The result text: k targets succeeded; the names of the failed ones in order; the first
// refusal of the run; the name of the only target when exactly one was given.
QString resultText(int succeeded, const QStringList& failedNames, const std::optional<QString>& refusal,
                   const std::optional<QString>& onlyTargetName);

// Forwards the item to each target in turn (every target is tried) and gives the notice.
QCoro::Task<QString> forwardAndDescribe(ChatNode* node, QString conversation, QString itemId, QStringList targets);

}  // namespace forward_picker

// The picker's state: the targets (computed once), the selection in ticking order and
// the filter.
class ForwardPickerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by forward_picker::showForwardPicker")
  Q_PROPERTY(QVariantMap snippet READ snippet CONSTANT)
  Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY changed)
  // The rows passing the filter (members target, title, subtitle, isGroup, isSelf, selected),
  // changed in place, so a tick or the filter keeps the list where the user scrolled it.
  Q_PROPERTY(KeyedRowsModel* rowModel READ rowModel CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QString selectionText READ selectionText NOTIFY changed)
  Q_PROPERTY(bool canForward READ canForward NOTIFY changed)

 public:
  ForwardPickerModel(MessageSnippet snippet, QList<ForwardTarget> targets, QObject* parent = nullptr);
  QVariantMap snippet() const { return _snippet.toMap(); }
  QString filter() const { return _filter; }
  void setFilter(const QString& filter);
  // The rows passing the filter, as the list shows them.
  QList<QVariantMap> rows() const { return _rowModel->rows(); }
  KeyedRowsModel* rowModel() const { return _rowModel; }
  QString emptyText() const;
  QString selectionText() const;
  bool canForward() const { return !_selected.isEmpty(); }
  const QStringList& selected() const { return _selected; }

  // Unticks a ticked id, else ticks it last.
  Q_INVOKABLE void toggle(const QString& id);
  // A copy of the ticked ids in ticking order.
  Q_INVOKABLE QStringList result() const { return _selected; }
  Q_INVOKABLE double sideMargin(double windowWidth) const { return windowWidth >= forward_picker::kWideFrom ? 40 : 12; }
  Q_INVOKABLE bool takesFocus(double windowWidth) const { return windowWidth >= forward_picker::kAutoFocusFrom; }

 Q_SIGNALS:
  void changed();

 private:
  MessageSnippet _snippet;
  QList<ForwardTarget> _targets;
  QStringList _selected;
  QString _filter;
  KeyedRowsModel* _rowModel;
  void _refresh();
};
