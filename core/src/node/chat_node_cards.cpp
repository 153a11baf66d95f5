// ContactCards: cards sent into conversations and forwarded, what a received card offers,
// adding its person, and the people whose card may be sent.
#include "node/chat_node_cards.h"

#include <algorithm>

#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "records/contact_card.h"
#include "wire/protocol.h"

namespace {

// Checks a person's card before it is sent, forwarded or added, and throws the exception built
// here, with its user-facing Vietnamese text, when a rule fails. Sending fills the card from the
// peer table and passes it to the group or direct path. For a received card, cardAction gives the
// verdict and addFromCard acts on it, so what is offered and what is done follow the same rules.
ChatActionException refusal(const char16_t* text) { return ChatActionException(QString::fromUtf16(text)); }

}  // namespace

QString ContactCards::_nameOnCard(const QString& personId) const {
  const PeerPtr entry = _links.peer(personId);
  // With an empty name on the card, addFromCard passes no name to addContact, so a fingerprint is
  // not saved as if the person had chosen it.
  if (!entry || entry->contact().name == identity::fingerprint(personId)) return QString();
  return protocol::cleanDisplayName(entry->contact().name);
}

QCoro::Task<std::optional<ChatItem>> ContactCards::sendContactCard(QString conversation, QString personId,
                                                                   bool forwarded) {
  if (!protocol::isPeerId(personId)) throw refusal(u"Mã định danh của người này không hợp lệ.");
  if (personId == _context.identity().id())
    throw refusal(u"Đây là mã của chính bạn. Muốn gửi mã của mình thì dùng \"Mã QR của tôi\".");
  if (_reach.isBlocked(personId)) throw refusal(u"Bạn đang chặn người này nên không gửi danh thiếp của họ được.");
  const std::optional<QString> gid = models::groupIdOf(conversation);
  // A direct conversation is keyed by the peer's id, so equal ids would send people their own
  // card.
  if (!gid && !_selfNotes.isSelfConversation(conversation) && personId == conversation)
    throw refusal(u"Đây là danh thiếp của chính người bạn đang nhắn.");

  const ContactCard card{.uid = personId, .name = _nameOnCard(personId)};
  const QString notice = contact_card::contactCardNotice(card);
  if (gid) {
    GroupTextOptions options;
    options.card = card;
    options.forwarded = forwarded;
    QCoro::Task<std::optional<ChatItem>> sending = _groups.sendGroupTextItem(*gid, notice, options);
    co_return co_await std::move(sending);
  }
  // This path yields a ChatItem rather than an optional, so an empty result comes only from the
  // group path.
  QCoro::Task<ChatItem> sending = _links._sendDirectText(conversation, notice, card, forwarded);
  const ChatItem item = co_await std::move(sending);
  co_return item;
}

void ContactCards::checkCardTarget(const ContactCard& card, const QString& target) const {
  if (!protocol::isPeerId(card.uid) || card.uid == _context.identity().id())
    throw refusal(u"Danh thiếp này không chuyển tiếp được.");
  if (_reach.isBlocked(card.uid)) throw refusal(u"Bạn đang chặn người trên danh thiếp này nên không gửi đi được.");
  // The block check above has already run, so a blocked person's card is refused for groups and
  // own notes too; only the same-person test is skipped for them.
  if (models::isGroupConversation(target) || _selfNotes.isSelfConversation(target)) return;
  if (target == card.uid) throw refusal(u"Đây là danh thiếp của chính người bạn định gửi tới.");
}

ContactCardAction ContactCards::cardAction(const ContactCard& card) const {
  // The order decides overlaps: a malformed uid also counts as self, and a contact who is both
  // saved and blocked reports blocked, so addFromCard asks for an unblock first.
  if (!protocol::isPeerId(card.uid) || card.uid == _context.identity().id()) return ContactCardAction::self;
  if (_reach.isBlocked(card.uid)) return ContactCardAction::blocked;
  if (_reach.isSavedContact(card.uid)) return ContactCardAction::saved;
  return ContactCardAction::add;
}

void ContactCards::addFromCard(const ContactCard& card) {
  switch (cardAction(card)) {
    case ContactCardAction::self:
      throw refusal(u"Đây là danh thiếp của chính bạn.");
    case ContactCardAction::blocked:
      throw refusal(u"Bạn đang chặn người này. Hãy bỏ chặn trong phần cài đặt trước đã.");
    case ContactCardAction::saved:
      throw refusal(u"Người này đã có trong danh bạ của bạn.");
    case ContactCardAction::add:
      _reach.addContact(card.uid, card.name.isEmpty() ? std::nullopt : std::optional<QString>(card.name));
      return;
  }
}

QList<Contact> ContactCards::cardCandidates(const QString& exceptId) const {
  QList<Contact> out;
  for (const auto& entry : _store.contacts()) {
    const QString& id = entry.first;
    if (id == _context.identity().id() || id == exceptId || _reach.isBlocked(id)) continue;
    out.append(entry.second);
  }
  // Names compare by lower-cased code units, not by locale: "Đạt" sorts after "Zung" because đ
  // (U+0111) is above z. "An" and "an" compare equal and keep the store's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Contact& a, const Contact& b) { return a.name.toLower() < b.name.toLower(); });
  return out;
}
