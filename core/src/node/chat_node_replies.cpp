// Replies: quotes made here and quotes received.
#include "node/chat_node_replies.h"

#include <QSet>

#include "records/contact_card.h"
#include "services/media.h"

// Turns chat items into the quotes that replies carry, and settles received quotes against what is
// stored locally. For a reply made here, replyRefFor looks the item up and replyRefOf fills the
// quote. A received one goes through incomingReply to settledReply, which rebuilds it with the
// same replyRefOf when the quoted item is found, so the sender's own preview counts only without a
// usable local copy. resolveReplies blanks quotes of recalled items across a list, and wireExtras
// writes the quote for sending.
std::optional<ReplyRef> Replies::replyRefFor(const QString& conversation, const std::optional<QString>& itemId) {
  if (!itemId) return std::nullopt;
  const ChatItem* item = _items._find(conversation, *itemId);
  if (!item || item->system() || item->recalled()) return std::nullopt;
  return replyRefOf(*item);
}

// Does not check for recalled or system items: replyRefFor turns them away first, and settledReply
// scrubs the result for a recalled one.
ReplyRef Replies::replyRefOf(const ChatItem& item) const {
  ReplyRef ref;
  ref.id = item.id();
  if (item.out())
    ref.author = _context.identity().id();
  else
    ref.author = item.author() ? *item.author() : item.peer();
  // File comes before card and card before text, so a file item that also has text is quoted by
  // its file name.
  if (const FileInfo* file = item.file()) {
    ref.preview = models::clipReplyPreview(file->name);
    ref.kind =
        media::kindForFileName(file->name) == MediaKind::image ? QStringLiteral("image") : QStringLiteral("file");
  } else if (item.card()) {
    ref.preview = models::clipReplyPreview(contact_card::contactCardPreview(*item.card()));
    ref.kind = QStringLiteral("text");
  } else {
    const QString text = item.text().value_or(QString());
    ref.preview = models::clipReplyPreview(text);
    ref.kind = text.startsWith(QLatin1String("sticker:")) ? QStringLiteral("sticker") : QStringLiteral("text");
  }
  ref.recalled = false;
  return ref;
}

std::optional<ReplyRef> Replies::incomingReply(const QString& conversation, const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  Json copy = raw;
  copy.erase("recalled");  // a sender cannot mark a quote recalled
  const std::optional<ReplyRef> ref = ReplyRef::tryParse(copy);
  if (!ref) return std::nullopt;
  return settledReply(conversation, *ref);
}

ReplyRef Replies::settledReply(const QString& conversation, const ReplyRef& ref, const Group* group) {
  // The local copy of the quoted item wins; a recalled one keeps only its own author.
  if (const ChatItem* local = _items._find(conversation, ref.id)) {
    if (local->recalled()) return replyRefOf(*local).scrubbed();
    // A system item is not quotable, so it falls through and the received quote is settled as if
    // no copy existed.
    if (!local->system()) return replyRefOf(*local);
  }
  // An author the conversation cannot vouch for is dropped.
  const bool authorStands =
      !ref.author ||
      (group ? group->hasMember(*ref.author) : *ref.author == conversation || *ref.author == _context.identity().id());
  ReplyRef vouched = ref;
  if (!authorStands) {
    vouched.author.reset();
    vouched.recalled = false;
  }
  // The id can be known as recalled even without a quotable local item; the received preview must
  // not survive then.
  if (_items._wasRecalled(conversation, ref.id)) return vouched.scrubbed();
  return vouched;
}

bool Replies::resolveReplies(QList<ChatItem>& items) {
  bool anyLive = false;
  for (const ChatItem& item : items)
    if (item.replyTo() && !item.replyTo()->recalled) {
      anyLive = true;
      break;
    }
  if (!anyLive) return false;
  // Recalled ids are gathered before any quote is changed, so a reply is caught wherever it stands
  // in the list. A marker's text is kRecallMarker followed by the id: the marker plus "a1" yields
  // "a1".
  QSet<QString> recalled;
  for (const ChatItem& item : items) {
    if (item.recalled()) recalled.insert(item.id());
    const QString text = item.text().value_or(QString());
    if (item.system() && text.startsWith(models::kRecallMarker))
      recalled.insert(text.mid(models::kRecallMarker.size()));
  }
  if (recalled.isEmpty()) return false;
  bool changed = false;
  for (ChatItem& item : items) {
    if (!item.replyTo() || item.replyTo()->recalled || !recalled.contains(item.replyTo()->id)) continue;
    // The item keeps everything but its quote, which loses its preview.
    Json form = item.toJson();
    form["reply"] = item.replyTo()->scrubbed().toJson();
    item = ChatItem::fromJson(form);
    changed = true;
  }
  return changed;
}

Json Replies::wireExtras(const ChatItem& item) {
  Json extras = Json::object();
  if (item.replyTo()) {
    const ReplyRef& ref = *item.replyTo();
    // Scrubbed before sending, so the preview of a recalled item does not go out with the reply.
    extras["reply"] = ref.recalled ? ref.scrubbed().toWire() : ref.toWire();
  }
  if (!item.mentions().isEmpty()) {
    Json list = Json::array();
    for (const QString& m : item.mentions()) list.push_back(json::toStd(m));
    extras["mentions"] = std::move(list);
  }
  if (item.forwarded()) extras["fwd"] = true;
  if (item.card()) extras["card"] = item.card()->toJson();
  return extras;
}
