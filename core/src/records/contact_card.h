#pragma once
// Contact cards: a person passed on inside a conversation (peer id and display name).
// A card travels as the "card" key of a text message and is stored as the "card" key
// of a ChatItem, in the same JSON form.
#include <QString>
#include <optional>

#include "json.h"

struct ContactCard {
  QString uid;   // peer id of the person on the card (40 lower-case hex characters)
  QString name;  // display name, may be empty

  // {"uid", "name"} in this order.
  Json toJson() const;
  // Needs an object whose "uid" is a peer id; the name is cleaned as a display name (a
  // missing or bad name gives ""). Nothing otherwise; never fails.
  static std::optional<ContactCard> tryParse(const Json& value);

  friend bool operator==(const ContactCard& a, const ContactCard& b) { return a.uid == b.uid && a.name == b.name; }
};

// What the user interface offers for a received card. Never stored.
enum class ContactCardAction {
  self,     // the card shows the own id, or an id that is not a valid peer id
  blocked,  // the person is blocked
  saved,    // the person is already a saved contact
  add,      // the person can be added
};

namespace contact_card {

// "Danh thiếp: " + name, or + the fingerprint of uid when the name is empty. Used in
// reply quotes and conversation lists.
QString contactCardPreview(const ContactCard& card);

// The message text of a card message:
// "Danh thiếp của <name> · Mã định danh: <uid>", or without a name
// "Danh thiếp · Mã định danh: <uid>".
QString contactCardNotice(const ContactCard& card);

// The enumeration's name ("self", "blocked", "saved", "add").
QString actionName(ContactCardAction action);

}  // namespace contact_card
