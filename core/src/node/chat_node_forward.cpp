// Forwarding: checks an item and its targets, then sends the copies in order.
#include "node/chat_node_forward.h"

#include <QFileInfo>
#include <QPointer>

#include "node/chat_node.h"
#include "node/chat_node_cards.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node/chat_node_self_notes.h"
#include "wire/protocol.h"

namespace {

ChatActionException forwardRefusal(const char16_t* text) { return ChatActionException(QString::fromUtf16(text)); }

}  // namespace

QCoro::Task<QList<ChatItem>> Forwarding::forward(QString conversation, QString itemId, QStringList targets) {
  // The node can be torn down while a send is awaited. This pointer turns null then, and each pass
  // of the sending loop tests it before it touches another member.
  QPointer<QObject> alive(_context.context());
  const ChatItem* found = _items._find(conversation, itemId);
  if (!found) throw forwardRefusal(u"Không tìm thấy tin nhắn để chuyển tiếp.");
  if (found->recalled()) throw forwardRefusal(u"Tin nhắn đã thu hồi, không chuyển tiếp được.");
  if (found->system()) throw forwardRefusal(u"Thông báo hệ thống không chuyển tiếp được.");
  // A copy, since `found` points into the stored conversation and the sends below add items and
  // give up control in between. Reading through the pointer after that could hit a moved or
  // replaced entry.
  const ChatItem item = *found;

  // What goes: the card, else the file, else the text.
  const std::optional<ContactCard> card = item.card();
  std::optional<QString> source;
  QString text;
  if (!card) {
    if (const FileInfo* file = item.file()) {
      // A file sent from here needs just a path, a received one must have reached `done`. The size
      // is compared with the file on disk as well: an item of 1000 bytes with 600 on disk is
      // refused here instead of going out cut short.
      const bool usable = file->path && !file->path->isEmpty() && (item.out() || file->state == FileState::done);
      const QFileInfo there(usable ? *file->path : QString());
      if (!usable || !there.isFile() || there.size() != file->size)
        throw forwardRefusal(u"File chưa tải xong về máy này nên chưa chuyển tiếp được.");
      source = *file->path;
    } else {
      text = item.text().value_or(QString());
      if (text.isEmpty()) throw forwardRefusal(u"Tin nhắn trống, không có gì để chuyển tiếp.");
    }
  }

  // Repeats go and the order of first mention stays: [a, b, a] becomes [a, b], so nobody gets two
  // copies.
  QStringList unique;
  for (const QString& target : targets)
    if (!unique.contains(target)) unique.append(target);
  if (unique.isEmpty()) throw forwardRefusal(u"Chưa chọn nơi nhận.");

  // Every target is checked before anything is sent.
  for (const QString& target : unique) {
    if (card) _cards.checkCardTarget(*card, target);
    // The user's own notes are neither a group nor a peer that could be blocked, so they pass
    // here; in the loop below they go through the direct sends.
    if (_selfNotes.isSelfConversation(target)) continue;
    if (const std::optional<QString> gid = models::groupIdOf(target)) {
      const Group* group = _store.group(*gid);
      if (!group || !_groups.isActiveGroup(*group)) throw forwardRefusal(u"Bạn không còn ở trong một nhóm đã chọn.");
      continue;
    }
    if (!protocol::isPeerId(target) || _reach.isBlocked(target))
      throw forwardRefusal(u"Một người nhận đã chọn không hợp lệ hoặc đã bị chặn.");
  }

  QList<ChatItem> made;
  for (const QString& target : unique) {
    if (card) {
      QCoro::Task<std::optional<ChatItem>> sending = _cards.sendContactCard(target, card->uid, true);
      const std::optional<ChatItem> sent = co_await std::move(sending);
      if (!alive) throw chat_node::Stopped();
      if (sent) made.append(*sent);
      continue;
    }
    if (const std::optional<QString> gid = models::groupIdOf(target)) {
      std::optional<ChatItem> sent;
      if (source) {
        QCoro::Task<std::optional<ChatItem>> sending = _groups.sendGroupFileItem(*gid, *source, true);
        sent = co_await std::move(sending);
      } else {
        GroupTextOptions options;
        options.forwarded = true;
        QCoro::Task<std::optional<ChatItem>> sending = _groups.sendGroupTextItem(*gid, text, options);
        sent = co_await std::move(sending);
      }
      if (!alive) throw chat_node::Stopped();
      // A group send gives back nothing when the user is no longer in the group by then. Such a
      // target is left out, so the result may be shorter than the list of targets.
      if (sent) made.append(*sent);
      continue;
    }
    if (source) {
      QCoro::Task<ChatItem> sending = _files.sendDirectFile(target, *source, std::nullopt, true);
      made.append(co_await std::move(sending));
    } else {
      QCoro::Task<ChatItem> sending = _links._sendDirectText(target, text, std::nullopt, true);
      made.append(co_await std::move(sending));
    }
    if (!alive) throw chat_node::Stopped();
  }
  co_return made;
}
