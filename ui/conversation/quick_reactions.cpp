/*
 * Keeps the state behind the row of quick reactions and the reaction pills under a message. A tap
 * goes through pick(), while a hold runs from startHold() to endHold() and shows a HeartBurst
 * whose every heart raises _fired and emits hearted(). The row state only emits signals and leaves
 * adding the reaction to its listeners; the pill functions call the node directly. At most one
 * burst exists at a time, held in _entry and taken down by _removeEntry().
 */
#include "quick_reactions.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStyleHints>

#include "heart_burst.h"
#include "module_paths.h"
#include "node/chat_node.h"
#include "node/chat_node_reactions.h"
#include "notices.h"
#include "records/reactions.h"
#include "scopes.h"
#include "store/app_log.h"

namespace quick_reactions {

const QStringList& emojis() {
  static const QStringList list{QStringLiteral("👍"), QStringLiteral("\u2764\uFE0F"),
                                QStringLiteral("😂"), QStringLiteral("😮"),
                                QStringLiteral("😢"), QStringLiteral("😡")};
  return list;
}

// The own count is spoken only from 1 up: 👍 with 3 gives "Thả cảm xúc 👍, bạn đã thả 3 lần", with 0
// just the first part.
QString accessibleName(const QString& emoji, int own) {
  QString name = QCoreApplication::translate("quick_reactions", "Thả cảm xúc ") + emoji;
  if (own >= 1)
    name += QCoreApplication::translate("quick_reactions", ", bạn đã thả ") + QString::number(own) +
            QCoreApplication::translate("quick_reactions", " lần");
  return name;
}

}  // namespace quick_reactions

// Qt gives milliseconds and this answers seconds: 800 becomes 0.8.
double Gestures::longPress() { return QGuiApplication::styleHints()->mousePressAndHoldInterval() / 1000.0; }

QuickReactionRowState::QuickReactionRowState(QObject* parent) : QObject(parent) {}

// The burst sits in the overlay, outside the row's own items, so it is taken down here explicitly.
QuickReactionRowState::~QuickReactionRowState() { _removeEntry(); }

void QuickReactionRowState::setCounts(const QVariantMap& counts) {
  if (_counts == counts) return;
  _counts = counts;
  emit changed();
}

void QuickReactionRowState::setOverlay(QQuickItem* overlay) {
  if (_overlay == overlay) return;
  _overlay = overlay;
  emit changed();
}

void QuickReactionRowState::setShown(bool shown) {
  if (_shown == shown) return;
  _shown = shown;
  // _shown is already false here, so endHold() removes the burst but does not ask a hidden row to
  // close.
  if (!shown) endHold();
  emit changed();
}

// An emoji missing from the map yields an invalid QVariant, which reads as 0.
int QuickReactionRowState::countOf(const QString& emoji) const { return _counts.value(emoji).toInt(); }

HeartBurst* QuickReactionRowState::burst() const { return qobject_cast<HeartBurst*>(_entry.data()); }

void QuickReactionRowState::startHold(const QString& emoji, QQuickItem* box) {
  // The hearts rise from the box's centre, so a box without a window or a width cannot start a
  // hold.
  if (box == nullptr || box->window() == nullptr || !box->isVisible() || box->width() <= 0) return;
  QQuickItem* overlay = _overlay ? _overlay.data() : box->window()->contentItem();
  QQmlEngine* engine = qmlEngine(box) != nullptr ? qmlEngine(box) : qmlEngine(this);
  if (overlay == nullptr || engine == nullptr) return;
  _removeEntry();
  // The centre in scene coordinates: a 40 by 40 box at (100, 300) gives (120, 320).
  _origin = box->mapToScene(QPointF(box->width() / 2, box->height() / 2));
  _holding = emoji;
  _fired = 0;

  QQmlComponent component(engine, app_module::fileUrl(QStringLiteral("conversation/HeartBurstLayer.qml")),
                          QQmlComponent::PreferSynchronous);
  QObject* made = component.isReady() ? component.beginCreate(engine->rootContext()) : nullptr;
  auto* burst = qobject_cast<HeartBurst*>(made);
  // Without a burst the hold still counts as one, but _fired stays 0 and endHold() will not ask to
  // close.
  if (burst == nullptr) {
    if (made != nullptr) {
      component.completeCreate();
      delete made;
    }
    AppLog::info(QStringLiteral("Không tạo được hiệu ứng tim: ") + component.errorString());
  } else {
    QQmlEngine::setObjectOwnership(burst, QQmlEngine::CppOwnership);
    burst->setParent(this);
    burst->setParentItem(overlay);
    burst->setOrigin(_origin);
    QPointer<QuickReactionRowState> self(this);
    // Set before completeCreate() so that no heart is missed. The emoji is copied, because
    // _holding is cleared when the hold ends.
    burst->onHeart = [self, emoji] {
      if (!self) return;
      ++self->_fired;
      emit self->changed();
      emit self->hearted(emoji);
    };
    component.completeCreate();
    _entry = burst;
  }
  emit changed();
}

void QuickReactionRowState::pick(const QString& emoji) {
  // The release that ends a hold can also arrive as a click; without this test it would add one
  // more reaction.
  if (_holdJustEnded) return;
  emit picked(emoji);
}

void QuickReactionRowState::endHold() {
  if (_holding.isEmpty()) return;
  _holding.clear();
  _holdJustEnded = true;
  // Queued, so the flag outlasts the event being handled and clears once the event loop runs
  // again; the next real tap gets through.
  QMetaObject::invokeMethod(
      this, [this] { _holdJustEnded = false; }, Qt::QueuedConnection);
  _removeEntry();
  if (!_shown) return;
  emit changed();
  // A hold that fired at least one heart has done its work and closes the row; one released
  // earlier leaves it open.
  if (_fired > 0) emit closeRequested();
}

void QuickReactionRowState::_removeEntry() {
  if (!_entry) return;
  QQuickItem* entry = _entry;
  // Cleared first, so a nested call finds nothing to remove. The callback goes next, so no late
  // heart is counted, and deletion waits because the burst may be the caller.
  _entry = nullptr;
  if (auto* burst = qobject_cast<HeartBurst*>(entry)) {
    burst->onHeart = nullptr;
    burst->setActive(false);
  }
  entry->setVisible(false);
  entry->setParentItem(nullptr);
  entry->deleteLater();
}

namespace reaction_pills {

// One pill per emoji in the tally's order, with own 0 where the user has none: three 👍, one of
// them the user's, gives total 3, own 1.
QList<Pill> pillsOf(const ChatItem& item, const QString& ownId) {
  QList<Pill> out;
  const Reactions& reactions = item.reactions();
  if (reactions.isEmpty()) return out;
  const EmojiCounts totals = reactions.tally();
  const EmojiCounts& mine = reactions.of(ownId);
  for (const auto& [emoji, total] : totals) {
    const int* own = mine.find(emoji);
    out.append({emoji, total, own ? *own : 0});
  }
  return out;
}

QString hintOf(const Pill& pill) {
  if (pill.own > 0)
    return QCoreApplication::translate("quick_reactions", "Bạn đã thả ") + QString::number(pill.own) +
           QCoreApplication::translate("quick_reactions", " lần. Nhấn để thả thêm, nhấn giữ để bỏ");
  return QCoreApplication::translate("quick_reactions", "Nhấn để thả theo");
}

QVariantList rowsOf(const ChatItem& item, const QString& ownId) {
  QVariantList rows;
  for (const Pill& p : pillsOf(item, ownId))
    rows.append(QVariantMap{{QStringLiteral("emoji"), p.emoji},
                            {QStringLiteral("total"), p.total},
                            {QStringLiteral("own"), p.own},
                            {QStringLiteral("mine"), p.own > 0},
                            {QStringLiteral("hint"), hintOf(p)}});
  return rows;
}

QString removedText(const QString& emoji) {
  return QCoreApplication::translate("quick_reactions", "Đã bỏ ") + emoji +
         QCoreApplication::translate("quick_reactions", " của bạn khỏi tin nhắn này");
}

void add(ChatNode& node, const ChatItem& item, const QString& emoji) {
  node.reactions().addReaction(item.peer(), item.id(), emoji);
}

// The removal happens even when there is no notice host; only the undo is lost then. own must be
// the count from before the removal, because undo adds the reaction back one at a time: own 3
// means three calls, stopping if the node goes.
void takeBack(ChatNode& node, const ChatItem& item, const QString& emoji, int own, QObject* context) {
  const QString conversation = item.peer(), id = item.id();
  node.reactions().removeReaction(conversation, id, emoji);
  auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(context));
  if (host == nullptr) return;
  QPointer<ChatNode> live(&node);
  host->showAction(removedText(emoji), kUndo(), [live, conversation, id, emoji, own] {
    for (int i = 0; i < own && live; ++i) live->reactions().addReaction(conversation, id, emoji);
  });
}

}  // namespace reaction_pills
