#pragma once
// Avatars: the own profile picture (avatar.png) and the cache of peers' pictures
// (avatars/<peer id>.png), named by a 16-digit hash.
//
// Peers learn each other's hash from every hello, from LAN announcements and from
// "avatar-new"; a peer whose hash differs from the stored one (or whose cached file is
// gone) is asked with "avatar-get" and answers with "avatar". A received picture is kept
// only when its size and hash match; until then the old picture stays in place. Both
// kinds of file are written under a temporary name and renamed into place, so a file cut
// short by a crash never sits under a name whose hash it seems to match.
//
// Avatars (`chat_node_avatar.cpp`): the own `avatar.png` and the cache `avatars/<peer>.png` are written with
// `files::writeAtomic`, so a file cut short never sits under the name whose hash says it is complete; a received
// picture is kept only when its strict Base64 decodes to at most 524,288 bytes that hash to the announced value and
// decode as a picture (`pictures::decodes`, on a worker thread), and until then the old picture and the contact's `av`
// stay. Answers to "avatar-get" are throttled per peer to one per 5
// s for the same own hash.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>
#include <qcorotask.h>

#include "node/chat_node.h"

class Avatars : public NodePart {
 public:
  static constexpr qint64 maxPictureBytes = 524'288;
  // The Base64 text of a picture of maxPictureBytes.
  static constexpr qint64 maxPictureText = 699'054;
  // A peer asking again for the same own picture within this time gets no answer.
  static constexpr qint64 answerThrottleMs = 5'000;

  Avatars(PartContext& context, PeerLinks& links, const ChatStore& store)
      : _context(context), _links(links), _store(store) {}

  // ---- for the user interface ----
  // Replaces the own picture with the PNG bytes (already cropped and scaled), or removes
  // it with none or no bytes; then announces the new hash on the LAN and sends
  // "avatar-new" over every open channel. More than maxPictureBytes changes nothing at
  // all. A file error reaches the caller (the old picture then stays as it was).
  QCoro::Task<void> setAvatar(std::optional<QByteArray> bytes);
  // The first 16 lower-case hexadecimal digits of the SHA-256 of the bytes.
  static QString avatarHashOf(const QByteArray& bytes);
  // The picture to show for a conversation key: the own id gives avatar.png, a peer id
  // its cached picture while the peer is in the peer table, its contact has a picture
  // hash and the file exists; a group key (and anything else) gives none. The files are
  // tested synchronously: the views call this while they build.
  std::optional<QString> avatarFor(const QString& conversation) const;
  // The hash of the own picture (announced and sent in the hello), or none without one.
  const std::optional<QString>& ownAvatarHash() const { return _ownAvatarHash; }
  QString myAvatarFile() const;
  QString cachedAvatarFile(const QString& peerId) const;

  // ---- for the node ----
  // Sets ownAvatarHash from avatar.png, or none without it.
  QCoro::Task<void> loadOwnAvatarHash();
  // Brings the cached picture of the peer in line with the hash it announced: none drops
  // the cached picture and the contact's hash; a hash that differs from the contact's (or
  // a missing cached file) sends "avatar-get" on the channel.
  QCoro::Task<void> syncAvatar(PeerPtr peer, ChannelPtr channel, std::optional<QString> hash);
  // Routes "avatar-get" (answered with the own picture), "avatar-new" (syncAvatar with its
  // "hash") and "avatar" (the picture asked for; raises when its Base64 text is not valid).
  void addRoutes(MessageRoutes& routes) override;

  // The last answer sent to each peer: monotonic time and the own hash it carried.
  struct Fetch {
    qint64 at = 0;
    std::optional<QString> hash;
  };
  const QHash<QString, Fetch>& avatarFetches() const { return _avatarFetches; }

 private:
  void _answerRequest(const PeerPtr& peer, const ChannelPtr& channel);
  QCoro::Task<void> _storePicture(PeerPtr peer, const Json& message);

  PartContext& _context;
  PeerLinks& _links;
  const ChatStore& _store;
  std::optional<QString> _ownAvatarHash;
  QHash<QString, Fetch> _avatarFetches;
};
