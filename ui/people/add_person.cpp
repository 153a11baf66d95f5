/*
 * Turns typed or pasted text into a saved contact. Edits and pastes end in _refresh(), which
 * parses the text and rebuilds the preview; submitTask() parses it again and shows the problem,
 * saves a full id directly, or hands a short code to _submitShort(), which wants exactly one match
 * and a confirmation. These coroutines can outlive the dialog, so they hold the model in a
 * QPointer and check it, with dialogOpen(), before they announce the added person.
 */
#include "add_person.h"

#include <QCoreApplication>
#include <QHash>
#include <QQuickItem>

#include "app_host.h"
#include "async.h"
#include "dialogs.h"
#include "host_api.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "qr_view.h"
#include "wire/identity.h"

namespace add_person {

QString manyMatches(qsizetype n) {
  return QCoreApplication::translate(
             "add_person", "Có %1 người cùng mã rút gọn này, chuyện rất hiếm. Hãy dùng mã đầy đủ 40 ký tự cho chắc.")
      .arg(n);
}

QCoro::Task<std::optional<QString>> showAddPerson(QObject* context, ChatNode* node) {
  QVariantMap properties;
  properties.insert(QStringLiteral("node"), QVariant::fromValue<QObject*>(node));
  const QVariant answer =
      co_await dialogs::showModal(context, QStringLiteral("people/AddPersonDialog.qml"), properties);
  // The type is checked first because toString() would also convert other answers: a bool false
  // would become the text "false" and pass for an id.
  if (answer.metaType() != QMetaType::fromType<QString>() || answer.toString().isEmpty()) co_return std::nullopt;
  co_return answer.toString();
}

// The id and name are taken by value, so the coroutine keeps its own copies. A null node completes
// without saving anything.
QCoro::Task<void> addKnownPerson(ChatNode* node, QString id, std::optional<QString> name) {
  if (node == nullptr) co_return;
  node->addContact(id, name);
  co_return;
}

Recognition recognise(ChatNode& node, const QString& id) {
  const QString fingerprint = identity::fingerprint(id);
  const QString name = peer_address::trimWhiteSpace(node.groups().memberName(id));
  const bool known = !name.isEmpty() && name.compare(id, Qt::CaseInsensitive) != 0 &&
                     name.compare(fingerprint, Qt::CaseInsensitive) != 0;
  if (known) return {true, name, fingerprint};
  return {false, kUnknownName(), kUnknownNameLine() + fingerprint};
}

}  // namespace add_person

using namespace add_person;

// Marks the model busy for the life of the mark (a submit in progress: a second one is
// ignored); the mark outlives the model without harm.
class AddPersonModel::BusyMark {
 public:
  explicit BusyMark(AddPersonModel* model) : _model(model) { _set(true); }
  ~BusyMark() { _set(false); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  void _set(bool on) {
    // Marks must not overlap: a second one changes nothing when made, but its end would clear the
    // flag while the first is still alive.
    if (!_model || _model->_busy == on) return;
    _model->_busy = on;
    Q_EMIT _model->changed();
  }
  QPointer<AddPersonModel> _model;
};

void AddPersonModel::setNickname(const QString& nickname) {
  if (nickname == _nickname) return;
  _nickname = nickname;
  Q_EMIT nicknameChanged();
}

peer_address::PeerAddress AddPersonModel::parsed() const {
  ChatNode* chat = liveChatNode();
  return peer_address::parsePeerAddress(_text, chat != nullptr ? chat->identity().id() : QString());
}

QString AddPersonModel::texts(const QString& key) const {
  // Filled on the first call and kept, so the texts stay in the language in force at that moment.
  // An unknown key gives an empty string.
  static const QHash<QString, QString> table = {
      {QStringLiteral("title"), kTitle()},
      {QStringLiteral("intro"), kIntro()},
      {QStringLiteral("idLabel"), kIdLabel()},
      {QStringLiteral("idHint"), kIdHint()},
      {QStringLiteral("pasteTooltip"), kPasteTooltip()},
      {QStringLiteral("nicknameLabel"), kNicknameLabel()},
      {QStringLiteral("nicknameHelp"), kNicknameHelp()},
      {QStringLiteral("nicknameHint"), kNicknameHint()},
      {QStringLiteral("scan"), kScanLabel()},
      {QStringLiteral("myQr"), kMyQrLabel()},
      {QStringLiteral("cancel"), kCancelLabel()},
      {QStringLiteral("add"), kAddLabel()},
  };
  return table.value(key);
}

void AddPersonModel::_setError(std::optional<QString> error) {
  if (error == _error) return;
  _error = std::move(error);
  Q_EMIT changed();
}

void AddPersonModel::textEdited(const QString& text) {
  // The same text is still let through while an error shows, so that the error can be cleared.
  if (text == _text && !_error) return;
  _text = text;
  // Reset directly rather than through _setError(), since _refresh() emits changed() once for
  // everything.
  _error.reset();
  _refresh();
}

void AddPersonModel::_refresh() {
  // Everything is cleared first, so a text that does not parse leaves an empty preview. The
  // parser's problem text is shown only on submit.
  _previewKind = QStringLiteral("none");
  _previewTitle.clear();
  _previewSubtitle.clear();
  _warning.clear();
  ChatNode* chat = liveChatNode();
  if (chat != nullptr) {
    const peer_address::PeerAddress address = parsed();
    std::optional<QString> person;
    if (const auto* found = std::get_if<peer_address::PeerAddressFound>(&address)) {
      person = found->id;
    } else if (const auto* code = std::get_if<peer_address::PeerAddressShort>(&address)) {
      // One match is previewed like a full id and none leaves the preview at "none". With 3
      // matches the kind becomes "warning" and the text carries the number 3.
      const QStringList candidates = chat->peersMatchingShortCode(code->code);
      if (candidates.size() == 1) {
        person = candidates.first();
      } else if (candidates.size() > 1) {
        _previewKind = QStringLiteral("warning");
        _warning = manyMatches(candidates.size());
      }
    }
    if (person) {
      const Recognition r = recognise(*chat, *person);
      _previewKind = QStringLiteral("person");
      _previewTitle = r.title;
      _previewSubtitle = r.subtitle;
    }
  }
  Q_EMIT changed();
}

void AddPersonModel::paste() {
  QPointer<AddPersonModel> self(this);
  async::guard(QStringLiteral("dán mã định danh"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    co_await self->pasteTask();
  });
}

QCoro::Task<void> AddPersonModel::pasteTask() {
  QPointer<AddPersonModel> self(this);
  // The host's clipboard answers at once; the checks after it stand for a slower one.
  host::Clipboard* clipboard = app_host::services().clipboard;
  const QString value = clipboard != nullptr ? clipboard->text() : QString();
  if (!self || !self->dialogOpen()) co_return;
  const QString trimmed = peer_address::trimWhiteSpace(value);
  if (!trimmed.isEmpty()) {
    self->_text = trimmed;
    self->_error.reset();
    // The text was set here and not by typing, so the QML field has to be told to show it.
    Q_EMIT self->textReplaced(trimmed);
    self->_refresh();
  } else {
    // The field keeps its text; _refresh() announces the error and rebuilds the same preview.
    self->_error = kEmptyClipboard();
    self->_refresh();
  }
}

std::optional<QString> AddPersonModel::_nicknameOrNothing() const {
  const QString nickname = peer_address::trimWhiteSpace(_nickname);
  if (nickname.isEmpty()) return std::nullopt;
  return nickname;
}

void AddPersonModel::submit() {
  if (_busy) return;
  QPointer<AddPersonModel> self(this);
  async::guard(QStringLiteral("thêm người"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    co_await self->submitTask();
  });
}

QCoro::Task<void> AddPersonModel::submitTask() {
  QPointer<AddPersonModel> self(this);
  ChatNode* chat = liveChatNode();
  // Checked here as well as in submit(), because this task is public and may also start after
  // another submit has set the flag.
  if (chat == nullptr || _busy) co_return;
  const peer_address::PeerAddress address = parsed();
  if (const auto* problem = std::get_if<peer_address::PeerAddressProblem>(&address)) {
    _setError(problem->message);
    co_return;
  }
  if (const auto* code = std::get_if<peer_address::PeerAddressShort>(&address)) {
    co_await _submitShort(code->code);
    co_return;
  }
  // The problem and the short code are handled above, so only a found address is left; std::get
  // throws for anything else. The reference points into the local address, which lives in the
  // coroutine frame across the wait.
  const auto& found = std::get<peer_address::PeerAddressFound>(address);
  // The nickname wins over the name that came with the link.
  std::optional<QString> name = _nicknameOrNothing();
  if (!name) name = found.name;
  const BusyMark busy(this);
  co_await addKnownPerson(chat, found.id, name);
  // If the dialog closed during the save, the person stays saved and only the signal is dropped.
  if (self && self->dialogOpen()) Q_EMIT self->added(found.id);
}

QCoro::Task<void> AddPersonModel::_submitShort(QString code) {
  QPointer<AddPersonModel> self(this);
  ChatNode* chat = liveChatNode();
  if (chat == nullptr) co_return;
  // Looked up afresh, since the peers may have changed since the preview was built.
  const QStringList candidates = chat->peersMatchingShortCode(code);
  if (candidates.isEmpty()) {
    _setError(kNoMatch());
    co_return;
  }
  if (candidates.size() > 1) {
    _setError(manyMatches(candidates.size()));
    co_return;
  }
  const QString id = candidates.first();
  QVariantMap properties;
  properties.insert(QStringLiteral("name"), chat->groups().memberName(id));
  properties.insert(QStringLiteral("fullId"), kConfirmFullId() + peer_address::groupedPeerId(id));
  bool yes = false;
  {
    // This mark ends with the block, before the next one is made, so the two never overlap.
    const BusyMark busy(this);
    const QVariant answer =
        co_await dialogs::showModal(view(), QStringLiteral("people/ConfirmPersonDialog.qml"), properties);
    // Only a real bool true confirms; a dialog dismissed with no answer counts as no.
    yes = answer.metaType() == QMetaType::fromType<bool>() && answer.toBool();
  }
  if (!self || !yes || !self->dialogOpen()) co_return;
  // The node is fetched again because the pointer from before the dialog may no longer be the live
  // one.
  ChatNode* now = self->liveChatNode();
  if (now == nullptr) co_return;
  // Read after the confirmation, so it is the nickname as it stands now. A short code brings no
  // name of its own, so without a nickname none is passed.
  const std::optional<QString> nickname = self->_nicknameOrNothing();
  const BusyMark busy(self.data());
  co_await addKnownPerson(now, id, nickname);
  if (self && self->dialogOpen()) Q_EMIT self->added(id);
}

void AddPersonModel::scan() {
  if (!_scanner) _scanner.emplace();
  // Only the view is held, not the model: the message needs nothing else, and it is skipped if the
  // view is gone when the task starts.
  QPointer<QObject> view(this->view());
  async::guard(QStringLiteral("quét mã QR"), [view]() -> QCoro::Task<void> {
    if (!view) co_return;
    co_await dialogs::showProblem(view.data(), kScanMessage(), kScanTitle());
  });
}

void AddPersonModel::showMyQr() {
  QPointer<QObject> view(this->view());
  QPointer<ChatNode> node(liveChatNode());
  async::guard(QStringLiteral("mở mã QR của tôi"), [view, node]() -> QCoro::Task<void> {
    if (!view || !node) co_return;
    co_await qr_view::showMyQrCode(view.data(), node.data());
  });
}
