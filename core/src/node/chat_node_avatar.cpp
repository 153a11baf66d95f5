// Avatars: the own picture, the cache of peers' pictures and the three avatar kinds of
// the catalogue.
#include "node/chat_node_avatar.h"
#include "ignore.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <stdexcept>

#include "encoding.h"
#include "files.h"
#include "node/message_routes.h"
#include "services/pictures.h"
#include "wire/messages.h"
#include "wire/protocol.h"

namespace {

// A missing hash goes out as JSON null rather than being left out, so the other side reads it as
// "no picture".
Json hashValue(const std::optional<QString>& hash) { return hash ? Json(json::toStd(*hash)) : Json(nullptr); }

}  // namespace

// The 32-byte digest gives 64 hexadecimal digits, of which the first 16 are kept, so the hash
// stands for the first 8 bytes.
QString Avatars::avatarHashOf(const QByteArray& bytes) { return encoding::hexEncode(crypto::sha256(bytes)).left(16); }

std::optional<QString> Avatars::avatarFor(const QString& conversation) const {
  if (models::isGroupConversation(conversation)) return std::nullopt;
  if (conversation == _context.identity().id()) {
    const QString own = myAvatarFile();
    return files::exists(own) ? std::optional<QString>(own) : std::nullopt;
  }
  // Only a well-formed peer id ever becomes part of a file name.
  if (!protocol::isPeerId(conversation)) return std::nullopt;
  const PeerPtr peer = _links.peer(conversation);
  // Without a stored hash a picture still lying on the disk is not shown, so clearing av is enough
  // to hide it.
  if (!peer || !peer->contact().av) return std::nullopt;
  const QString cached = cachedAvatarFile(conversation);
  return files::exists(cached) ? std::optional<QString>(cached) : std::nullopt;
}

QString Avatars::myAvatarFile() const { return QDir(_store.dataDir).filePath(QStringLiteral("avatar.png")); }

QString Avatars::cachedAvatarFile(const QString& peerId) const {
  return QDir(_store.dataDir).filePath(QStringLiteral("avatars/") + peerId + QStringLiteral(".png"));
}

QCoro::Task<void> Avatars::loadOwnAvatarHash() {
  // The hash stays none until this has run, even when avatar.png exists, so it has to come before
  // the hash is announced.
  const std::optional<QByteArray> bytes = files::readIfExists(myAvatarFile());
  _ownAvatarHash = bytes ? std::optional<QString>(avatarHashOf(*bytes)) : std::nullopt;
  co_return;
}

// ---------------------------------------------------------------------------------------
// The own picture

QCoro::Task<void> Avatars::setAvatar(std::optional<QByteArray> bytes) {
  // Taken before the first wait, so that after sending it can tell whether the node still exists.
  QPointer<QObject> self(_context.context());
  if (_context.isStopped()) co_return;
  const QString file = myAvatarFile();
  if (!bytes || bytes->isEmpty()) {
    files::remove(file);
    _ownAvatarHash.reset();
  } else {
    if (bytes->size() > maxPictureBytes) co_return;
    files::makeDirs(_store.dataDir);
    // Under a temporary name first: the old picture stays whole until the new one is.
    files::writeAtomic(file, *bytes);
    // Set after the write: if writing throws, the hash still belongs to the old picture. It must
    // also precede the announcement and the notice below, which tell peers about the new state.
    _ownAvatarHash = avatarHashOf(*bytes);
  }
  _links._announceNow();

  Json notice = messages::make(messages::kind::avatarNew);
  notice["hash"] = hashValue(_ownAvatarHash);
  co_await _links._sendToConnected(std::move(notice));
  // The node may be destroyed while the notice is sent. The exception leaves the coroutine before
  // _context is touched again.
  if (!self) throw chat_node::Stopped();
  _context._notify();
}

// ---------------------------------------------------------------------------------------
// Peers' pictures

QCoro::Task<void> Avatars::syncAvatar(PeerPtr peer, ChannelPtr channel, std::optional<QString> hash) {
  if (!peer) co_return;
  const Contact& contact = peer->contact();
  if (!hash) {
    if (!contact.av) co_return;
    // The hash goes before the file, so avatarFor already gives none if removing the file fails.
    peer->changeContact([](Contact& changed) { changed.av.reset(); });
    files::remove(cachedAvatarFile(peer->id()));
    _context._notify();
    co_return;
  }
  // The contact's hash stays until the picture has arrived and matched it.
  if (*hash == contact.av && files::exists(cachedAvatarFile(peer->id()))) co_return;
  if (!channel || channel->closed()) co_return;
  const Json request = messages::make(messages::kind::avatarGet);
  // Only the request is awaited here. The picture comes back later as a message of its own and is
  // handled by _storePicture, which then stores the hash.
  co_await ignore::task("asked again at the next channel, announcement or \"avatar-new\"",
                        [&] { return channel->sendJson(request); });
}

void Avatars::addRoutes(MessageRoutes& routes) {
  routes.addSync(
      "avatars", messages::kind::avatarGet,
      [this](const PeerPtr& peer, const ChannelPtr& channel, const Json&) { _answerRequest(peer, channel); });
  routes.add("avatars", messages::kind::avatarNew,
             [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
               return syncAvatar(peer, channel, json::getString(m, "hash"));
             });
  routes.add("avatars", messages::kind::avatar,
             [this](const PeerPtr& peer, const ChannelPtr&, const Json& m) { return _storePicture(peer, m); });
}

void Avatars::_answerRequest(const PeerPtr& peer, const ChannelPtr& channel) {
  const qint64 now = _context.clock().monotonicMs();
  const QString id = peer->id();
  // With an answer at 10,000 ms, the same request at 14,999 is dropped (4,999 < 5,000) and one at
  // 15,000 is answered. A changed own hash is answered at once, whatever the time.
  if (const auto last = _avatarFetches.constFind(id);
      last != _avatarFetches.constEnd() && last->hash == _ownAvatarHash && now - last->at < answerThrottleMs)
    return;
  // Noted before reading and sending, so an answer that fails to go out counts against the time as
  // well. The insert replaces the peer's earlier entry.
  _avatarFetches.insert(id, Fetch{now, _ownAvatarHash});
  Json answer = messages::make(messages::kind::avatar);
  answer["hash"] = hashValue(_ownAvatarHash);
  // Without the file the answer carries no "png", which the receiver takes as having no picture,
  // even beside a hash.
  if (const std::optional<QByteArray> bytes = files::readIfExists(myAvatarFile()))
    answer["png"] = encoding::base64EncodeStd(*bytes);
  // Not awaited.
  _context._background(QStringLiteral("gửi ảnh đại diện"), [channel, answer]() -> QCoro::Task<void> {
    co_await ignore::task("an answer that did not go out is the peer's loss only",
                          [&] { return channel->sendJson(answer); });
  });
}

QCoro::Task<void> Avatars::_storePicture(PeerPtr peer, const Json& message) {
  const std::optional<QString> hash = json::getString(message, "hash");
  const Json* png = json::member(message, "png");
  // A hash without text under "png" counts as no picture too. The null channel passed below is
  // never used, because syncAvatar returns from its branch for no hash first.
  if (!hash || !png || !png->is_string()) {
    // The peer has no picture: the cached one goes.
    co_await syncAvatar(peer, nullptr, std::nullopt);
    co_return;
  }
  const std::string& text = png->get_ref<const std::string&>();
  // Checked before decoding, so that an overlong text costs no decoding work.
  if (qint64(text.size()) > maxPictureText) co_return;
  const std::optional<QByteArray> bytes = encoding::base64Decode(std::string_view(text));
  if (!bytes) throw std::runtime_error("avatar: invalid Base64");
  // The text limit alone is not exact: 699,052 characters without padding pass it but decode to
  // 524,289 bytes, one too many.
  if (bytes->size() > maxPictureBytes) co_return;
  // The hash compared is the one in this same message, so a picture changed since the announcement
  // is still accepted under its new hash.
  if (avatarHashOf(*bytes) != *hash) co_return;
  // Only a picture is kept: bytes that do not decode are refused as a mismatch is.
  QPointer<QObject> alive(_context.context());
  // The closure holds its own QByteArray, whose data Qt shares without copying, so the worker
  // reads neither this object nor the message.
  auto check = [picture = *bytes] { return pictures::decodes(picture); };
  const bool picture = co_await async::onWorker(check);
  // The node may have gone or stopped during the check. alive is tested first because _context
  // must not be used without it.
  if (!alive || _context.isStopped() || !picture) co_return;
  const QString file = cachedAvatarFile(peer->id());
  files::makeDirs(QFileInfo(file).absolutePath());
  // Under a temporary name first: a file cut short must never sit under the name with a
  // hash that says it is complete.
  files::writeAtomic(file, *bytes);
  // The hash follows the file: if writing fails, the contact keeps its old hash and the next
  // announcement asks again.
  peer->changeContact([&hash](Contact& changed) { changed.av = *hash; });
  _context._notify();
}
