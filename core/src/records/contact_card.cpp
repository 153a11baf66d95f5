/*
 * Converts a contact card to and from JSON and makes the texts that show it, falling back on the
 * person's id when the name is empty.
 */
#include "records/contact_card.h"

#include "wire/identity.h"
#include "wire/protocol.h"

Json ContactCard::toJson() const {
  Json out = Json::object();
  out["uid"] = json::toStd(uid);
  out["name"] = json::toStd(name);
  return out;
}

std::optional<ContactCard> ContactCard::tryParse(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* uid = json::member(value, "uid");
  if (!uid || !protocol::isPeerId(*uid)) return std::nullopt;
  const Json* name = json::member(value, "name");
  // A missing name is passed on as null, so it goes through the same cleaning as a bad one.
  return ContactCard{json::toQString(uid->get<std::string>()), protocol::cleanDisplayName(name ? *name : Json())};
}

namespace contact_card {

QString contactCardPreview(const ContactCard& card) {
  // Only the preview shortens the id to a fingerprint; contactCardNotice spells it out in full,
  // with or without a name.
  return QStringLiteral("Danh thiếp: ") + (card.name.isEmpty() ? identity::fingerprint(card.uid) : card.name);
}

QString contactCardNotice(const ContactCard& card) {
  if (card.name.isEmpty()) return QStringLiteral("Danh thiếp · Mã định danh: ") + card.uid;
  return QStringLiteral("Danh thiếp của ") + card.name + QStringLiteral(" · Mã định danh: ") + card.uid;
}

QString actionName(ContactCardAction action) {
  switch (action) {
    case ContactCardAction::self:
      return QStringLiteral("self");
    case ContactCardAction::blocked:
      return QStringLiteral("blocked");
    case ContactCardAction::saved:
      return QStringLiteral("saved");
    case ContactCardAction::add:
      return QStringLiteral("add");
  }
  // Reached only by a value outside the enumeration.
  return QString();
}

}  // namespace contact_card
