/*
 * Runs the contact card picker and the card drawn in the message list. The picker wraps a fixed
 * candidate list in a model, hands it to a modal and awaits the chosen id, while the model filters
 * again on each read of its rows. The card's state derives its texts from the card, the mine flag
 * and the node, so a change of any of them has to end in changed(). Saving goes from add() through
 * _add() and the confirmation to the node, then to the list, then to added().
 */
#include "contact_card_views.h"

#include <QQuickItem>

#include "dialogs.h"
#include "node/chat_node.h"
#include "node/chat_node_cards.h"
#include "notices.h"
#include "peer_address.h"
#include "records/models.h"
#include "scopes.h"
#include "services/search.h"
#include "widgets.h"
#include "wire/identity.h"

namespace contact_card {

QList<Contact> filterCandidates(const QList<Contact>& candidates, const QString& query) {
  const QString trimmed = dialogs::trimText(query);
  const QString folded = search::foldVietnamese(trimmed);
  // A query of blanks trims to nothing and lists everybody. The test is on the folded text because
  // an empty needle would match each name anyway.
  if (folded.isEmpty()) return candidates;
  // Ids are matched as stored against the lower-cased query, without folding: "  AB1 " finds an id
  // containing "ab1".
  const QString lowered = trimmed.toLower();
  QList<Contact> out;
  for (const Contact& c : candidates)
    if (search::foldVietnamese(c.name).contains(folded) || c.id.contains(lowered)) out.append(c);
  return out;
}

QCoro::Task<std::optional<QString>> showContactCardPicker(QObject* context, ChatNode* node, QString conversationId) {
  if (node == nullptr) co_return std::nullopt;
  // True only for a one-to-one chat with somebody else. That person's id then goes to
  // cardCandidates; a group or the own conversation passes an empty string instead.
  const bool direct = !models::isGroupConversation(conversationId) && conversationId != node->identity().id();
  auto* model = new ContactCardPickerModel(node->cards().cardCandidates(direct ? conversationId : QString()));
  // The model has no parent, so this coroutine must dispose of it. The guard covers the case that
  // it was already destroyed while the dialog was open.
  const QPointer<ContactCardPickerModel> guard(model);
  QVariantMap properties;
  properties.insert(QStringLiteral("vm"), QVariant::fromValue(model));
  const QVariant answer =
      co_await dialogs::showModal(context, QStringLiteral("conversation/ContactCardPicker.qml"), properties);
  if (guard) guard->deleteLater();
  // A dialog closed without an answer and one answering an empty id both count as no choice, so
  // callers never get an empty id.
  if (!answer.isValid() || answer.toString().isEmpty()) co_return std::nullopt;
  co_return answer.toString();
}

QCoro::Task<bool> confirmAdd(QObject* context, ContactCard card, QString name) {
  QVariantMap properties;
  properties.insert(QStringLiteral("peerId"), card.uid);
  properties.insert(QStringLiteral("name"), name);
  properties.insert(QStringLiteral("fingerprint"), identity::fingerprint(card.uid));
  properties.insert(QStringLiteral("groupedId"), peer_address::groupedPeerId(card.uid));
  const QVariant answer =
      co_await dialogs::showModal(context, QStringLiteral("conversation/ConfirmAddContact.qml"), properties);
  // Closing the dialog gives an invalid answer, which counts as a refusal.
  co_return answer.isValid() && answer.toBool();
}

}  // namespace contact_card

// ---- ContactCardPickerModel ----

ContactCardPickerModel::ContactCardPickerModel(QList<Contact> candidates, QObject* parent)
    : QObject(parent), _candidates(std::move(candidates)) {}

void ContactCardPickerModel::setQuery(const QString& query) {
  if (_query == query) return;
  _query = query;
  emit changed();
}

QVariantList ContactCardPickerModel::rows() const {
  QVariantList out;
  for (const Contact& c : contact_card::filterCandidates(_candidates, _query))
    out.append(QVariantMap{{QStringLiteral("id"), c.id},
                           {QStringLiteral("name"), c.name},
                           {QStringLiteral("fingerprint"), identity::fingerprint(c.id)}});
  return out;
}

QString ContactCardPickerModel::emptyText() const {
  // Three outcomes: rows to show give an empty text, no candidates at all gives the nobody text,
  // and candidates that the query excludes give the not-found text with the query as typed.
  if (!contact_card::filterCandidates(_candidates, _query).isEmpty()) return {};
  if (_candidates.isEmpty()) return contact_card::kNobody();
  return tr("Không tìm thấy \"") + _query + QStringLiteral("\".");
}

// ---- ContactCardState ----

ContactCardState::ContactCardState(QObject* parent) : NodeViewModel(parent) {
  connect(this, &NodeViewModel::nodeChanges, this, &ContactCardState::changed);
}

void ContactCardState::nodeSet() { emit changed(); }

void ContactCardState::setUid(const QString& uid) {
  if (_card.uid == uid) return;
  _card.uid = uid;
  // Two signals are needed: inputsChanged covers the written properties, changed covers those
  // computed from them, such as name, fingerprint and action.
  emit inputsChanged();
  emit changed();
}

void ContactCardState::setCardName(const QString& name) {
  if (_card.name == name) return;
  _card.name = name;
  emit inputsChanged();
  emit changed();
}

void ContactCardState::setMine(bool mine) {
  if (_mine == mine) return;
  _mine = mine;
  emit inputsChanged();
  emit changed();
}

void ContactCardState::setList(QObject* list) {
  if (_list == list) return;
  _list = list;
  // No derived property reads the list, so changed() is left out here.
  emit inputsChanged();
}

QString ContactCardState::name() const { return _card.name.isEmpty() ? identity::fingerprint(_card.uid) : _card.name; }

QString ContactCardState::fingerprint() const { return identity::fingerprint(_card.uid); }

QString ContactCardState::action() const {
  ChatNode* node = chatNode();
  // Without a node the card reports "self", so the notes below take their "self" branch until one
  // is set.
  if (!node) return QStringLiteral("self");
  return contact_card::actionName(node->cards().cardAction(_card));
}

QString ContactCardState::noteIcon() const {
  const QString a = action();
  if (a == QLatin1String("blocked")) return QStringLiteral("do_not_disturb_on");
  if (a == QLatin1String("saved")) return QStringLiteral("how_to_reg");
  if (a == QLatin1String("self")) return QStringLiteral("person");
  // Whatever is left, "add" included, has no icon; noteText() is empty for the same actions.
  return {};
}

QString ContactCardState::noteText() const {
  const QString a = action();
  if (a == QLatin1String("blocked")) return tr("Bạn đang chặn người này. Bỏ chặn trong Cài đặt nếu muốn thêm.");
  if (a == QLatin1String("saved")) return tr("Đã có trong danh bạ của bạn");
  if (a == QLatin1String("self")) return tr("Đây là bạn");
  return {};
}

QString ContactCardState::noteColor() const {
  return action() == QLatin1String("blocked") ? QStringLiteral("danger") : secondary();
}

void ContactCardState::add() {
  QPointer<ContactCardState> self(this);
  async::guard(QStringLiteral("thêm người từ danh thiếp"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> adding = self->_add();
    co_await std::move(adding);
  });
}

QCoro::Task<void> ContactCardState::_add() {
  // Everything needed after the confirmation is guarded or copied up front, since the card, node
  // or list can go away or change while the dialog waits. Past the await, members are not read
  // through this.
  QPointer<ContactCardState> self(this);
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  // The notice area is the one of the card's window now, whatever happens to the card.
  QPointer<NoticeHost> notices(qobject_cast<NoticeHost*>(scopes::noticeHostOf(view())));
  QPointer<QObject> list(_list);
  const ContactCard card = _card;
  const QString shown = name();
  QCoro::Task<bool> asking = contact_card::confirmAdd(view(), card, shown);
  const bool yes = co_await std::move(asking);
  // The node is checked again because it may have been destroyed or stopped while the question was
  // open.
  if (!yes || !node || node->isStopped()) co_return;
  try {
    node->cards().addFromCard(card);
  } catch (const ChatActionException& e) {
    // The old notice is hidden first so that the failure takes its place. Returning here keeps
    // contactAdded and added() for a successful save.
    if (notices) {
      notices->hide();
      notices->show(e.message());
    }
    co_return;
  }
  // onAdded belongs to the message list: it runs even when this card's delegate went.
  if (list) QMetaObject::invokeMethod(list.data(), "contactAdded", Q_ARG(QString, shown));
  if (self) emit self->added(shown);
}
