#pragma once
// GroupChat: the node's group conversations without a server.
//
// The state of a group is a signed, versioned document (records/groups.h) that every member
// keeps; a change is a new version signed by the member who makes it, sent to the members
// ("ginfo") and accepted by each of them only when Group::canApply allows it. Every group
// message is signed by its author, so any member may hand it on: the author fans it out
// to the members it can reach ("gmsg", answered with "gack"), and members compare what
// they hold whenever they are linked, in full when a link opens ("ginfo" + "gsync") and
// by a short digest on the tick ("gsyncd"). Only the last 500 enveloped items of a group
// take part.
//
// What one peer can make the node do for groups is bounded per peer, so that a member or a
// stranger who floods it after a valid hello cannot take the node's time and sending from the
// others: the bytes the node sends the peer on its own account (resends, lists, documents,
// pictures) per window of the node's clock, the new groups and member entries that one person
// brings in, and the length of a "have" list. The bounds are the constants below.
//
// Group files are never pushed: the signed message carries name, size and SHA-256, and a member fetches the content
// with `GroupChat::downloadGroupFile`, which asks the author first and then the members it can contact (linked ones
// first), one at a time, through the same receiving machinery as a direct file (`FileTransfers::openIncoming`,
// chunks, `finishIncoming`). A miss ("gfile-miss"), a bad digest (checked against the signed one), the server's
// cancel, a stall or a closed link ask the next member (`nextGroupHolder`, from `failIncoming`/`finishIncoming`);
// the user's cancel asks nobody. A member serves what it holds complete with the stored digest; a newer request of the
// same peer for the same file takes the serve's place at once and the older stream stops after its current chunk.
// Because a partial file is named by the file id alone, a transfer is reused, failed or cancelled only by its own
// conversation: while another conversation's transfer holds the id, the new download or accept does not start. Group
// pictures travel whole ("gpic-get", "gpic"; one answer per peer, group and hash in 5 s; length checked before
// decoding, hash and picture checked after, the picture on a worker) and are written as `.part-<gid>-<hash>.png`,
// flushed and renamed to `group-avatars/<gid>-<hash>.png`; the group's other pictures are then removed.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <qcorotask.h>
#include <vector>

#include "node/chat_node.h"

// The named values of GroupChat::updateGroup; a missing one is taken from the current
// document.
struct GroupUpdate {
  std::optional<PeerIdSet> admins;
  std::optional<GroupInvitePolicy> invitePolicy;
  std::optional<QString> ownerId;
};

// The named values of GroupChat::sendGroupTextItem.
struct GroupTextOptions {
  std::optional<ContactCard> card;
  bool forwarded = false;
  QStringList mentions;
  std::optional<ReplyRef> reply;
};

class GroupChat : public NodePart {
 public:
  // ---- bounds against a member or a stranger who floods the node ----
  // Chosen above what honest use reaches (an organisation's LAN: tens of groups, hundreds of
  // members); what passes one is refused like the other refusals of the group kinds, without
  // an answer, and logged once rather than per message.
  //
  // A group from another member is taken in only below this many stored groups.
  static constexpr int maxGroups = 500;
  // New groups taken in during one run from one peer, counted both for the peer that sent the
  // invitation and for the member who signed it; a flood of groups from one person stops here
  // (logged once per sender). The members of a group stay bounded by the document's own 512.
  static constexpr int maxGroupsPerInviter = 50;
  // Peer-table entries that the groups taken in from one peer during a run may add for their
  // members (the table's room for peers without a verified hello is shared with discovery);
  // past it the members are still named by the document, only not entered.
  static constexpr int maxMemberEntriesPerInviter = 1'000;
  // What the node sends one peer for the groups on its own account (catch-up resends, lists,
  // documents, digests, picture requests and pictures; not the user's own new messages and
  // versions) within a window of catchUpWindowMs on the node's clock: at most this many bytes.
  // A resend that does not fit waits with its queue for the next window (the tick goes on
  // with it, later requests join it); a list, document or picture that does not fit is left
  // out (the next pass or request brings it), and the first one left out is logged once per
  // window. A fresh window lets one message through however large; a digest, request, list
  // or document of at most smallGroupSend bytes always goes and is counted (resent messages
  // never pass that way: their number is what a request multiplies).
  static constexpr qint64 catchUpBytesPerWindow = 4 * 1024 * 1024;
  static constexpr qint64 catchUpWindowMs = 60'000;
  static constexpr qint64 smallGroupSend = 1'024;
  // The enveloped items of a group that take part in catch-up. A "gsync" whose "have" lists
  // more ids than this is not one a member sends and is dropped without any work.
  static constexpr int syncWindow = 500;
  static constexpr qint64 maxPictureBytes = 524'288;
  // The longest Base64 text of a picture taken in (its decoding is checked as well).
  static constexpr qint64 maxPictureText = 699'054;
  // One picture answer per peer, group and hash within this time.
  static constexpr qint64 pictureAnswerMs = 5'000;
  // The times out of the group remembered per member.
  static constexpr int maxAwaySpans = 8;

  // What the groups use of the node; the reactions and the file transfers are made after it.
  struct Uses {
    PartContext& context;
    ConversationItems& items;
    PeerLinks& links;
    const ReachRules& reach;
    ChatStore& store;
    Replies& replies;
    UnreadCounts& counters;
    Typing& typing;
    LaterPart<ChatReactions> reactions;
    LaterPart<FileTransfers> files;
  };
  explicit GroupChat(Uses uses)
      : _context(uses.context),
        _items(uses.items),
        _links(uses.links),
        _reach(uses.reach),
        _store(uses.store),
        _replies(uses.replies),
        _counters(uses.counters),
        _typing(uses.typing),
        _reactions(uses.reactions),
        _files(uses.files) {}

  // ---- queries ----
  // The stored document of the group (id without "g_"), or none.
  std::optional<Group> group(const QString& gid) const;
  // Every stored group in the store's order.
  QList<Group> groups() const;
  // The own id is a member.
  bool isActiveGroup(const Group& group) const;
  bool ownsGroup(const Group& group) const;
  bool canManageGroup(const Group& group) const;
  bool canInviteToGroup(const Group& group) const;

  // The own display name for the own id; else the saved contact's or peer entry's name;
  // else the id's fingerprint.
  QString memberName(const QString& id) const;
  // The local file of the group's current picture: the id (with or without "g_") must be
  // a lower-case UUID naming a stored group with a picture hash, and the file must exist
  // (tested synchronously: the group avatar calls this while it builds). Else none.
  std::optional<QString> groupPictureFor(const QString& id) const;
  // "<data folder>/group-avatars/<gid>-<hash>.png".
  QString groupPictureFile(const QString& gid, const QString& hash) const;

  // ---- management ----
  // Each operation completes once the new version is applied here and its sending has
  // started. An operation whose conditions do not hold does nothing (the screens offer
  // the actions by the queries above); one that Group::create refuses (more than 512
  // members) raises that error and changes nothing.
  QCoro::Task<Group> createGroup(QString name, QStringList memberIds);
  QCoro::Task<void> renameGroup(QString gid, QString name);
  QCoro::Task<void> setGroupInvitePolicy(QString gid, GroupInvitePolicy policy);
  QCoro::Task<void> addGroupMembers(QString gid, QStringList ids);
  QCoro::Task<void> removeGroupMember(QString gid, QString id);
  QCoro::Task<void> leaveGroup(QString gid);
  QCoro::Task<void> transferGroupOwner(QString gid, QString id);
  QCoro::Task<void> promoteGroupAdmin(QString gid, QString id);
  QCoro::Task<void> demoteGroupAdmin(QString gid, QString id);
  // Raises ChatActionException with the text to show; no bytes or empty bytes remove the
  // picture.
  QCoro::Task<void> setGroupPicture(QString gid, std::optional<QByteArray> bytes);

  // ---- messages ----
  // None for a group that is not stored or that the user has left.
  QCoro::Task<std::optional<ChatItem>> sendGroupText(QString gid, QString text,
                                                     std::optional<QString> replyToId = std::nullopt,
                                                     QStringList mentions = {});
  QCoro::Task<std::optional<ChatItem>> sendGroupFile(QString gid, QString file,
                                                     std::optional<QString> replyToId = std::nullopt);
  QCoro::Task<std::optional<ChatItem>> sendGroupTextItem(QString gid, QString text, GroupTextOptions options = {});
  QCoro::Task<std::optional<ChatItem>> sendGroupFileItem(QString gid, QString file, bool forwarded = false,
                                                         std::optional<ReplyRef> reply = std::nullopt);
  // Starts sending one message to every member that can be contacted and returns at once;
  // the item becomes sent after the first successful send.
  void postGroupMessage(const Group& group, const GroupMessage& message, const ChatItem& item);

  // ---- group files ----
  // The user asks for a group file (an incoming item, offered or failed, of an active
  // group): its author first, then the other members that can be contacted, those with an
  // open link first, are asked one after another. Completes once a member has been asked
  // or none was left (the item is then failed).
  QCoro::Task<void> downloadGroupFile(QString gid, QString itemId);
  // Asks the next member on the item's list; also the step after a failed transfer of a
  // group file. With no one left the item becomes failed.
  QCoro::Task<void> nextGroupHolder(ChatItem item);
  // Serves that stream at once, per asking peer and in total (each holds a file open);
  // further requests wait their turn in arrival order.
  static constexpr int maxServesPerPeer = 4;
  static constexpr int maxServes = 32;
  // The members still to ask for the file (tests).
  QStringList fileHolders(const QString& fileId) const { return _groupFileHolders.value(fileId); }
  // The serve registered under "<peer id>:<file id>", by its number (tests); none when no
  // serve runs.
  std::optional<quint64> fileServe(const QString& key) const {
    const auto it = _groupFileServes.constFind(key);
    return it == _groupFileServes.constEnd() ? std::nullopt : std::optional<quint64>(it->serial);
  }

  // The serves streaming now, of one peer or in total (tests).
  int streamingServes(const QString& peerId) const { return _servesStreaming.value(peerId, 0); }
  int streamingServes() const { return _servesStreamingTotal; }

  // ---- for the node ----
  // Routes the group kinds "ginfo", "ginfo-req", "gsync", "gsyncd", "gmsg", "gack",
  // "gfile-get", "gfile-miss", "gpic-get" and "gpic" to their handlers.
  void addRoutes(MessageRoutes& routes) override;
  // Catch-up of the groups shared with the peer over this channel: the document and the
  // full list when `full` (or when the peer never answers digests), else a digest.
  QCoro::Task<void> syncGroupsWith(PeerPtr peer, ChannelPtr channel, bool full = false);
  // On the tick: resends that waited for their peer's next catch-up window go on.
  void resumeWaitingResends();
  // Resends sending now, not waiting for a window (tests).
  int runningResends() const {
    return int(std::count_if(_resends.begin(), _resends.end(), [](const Resend& r) { return !r.waiting; }));
  }
  // The download of a group file ended or was dropped: its holders are no longer asked.
  void forgetFileHolders(const QString& fileId) { _groupFileHolders.remove(fileId); }
  // The peer cancelled a group file this node serves ("<peer id>:<file id>").
  void endFileServe(const QString& key) { _groupFileServes.remove(key); }

  // ---- steps of management and catch-up, for the node and the tests ----
  // Signs, applies and sends the next version.
  QCoro::Task<void> updateGroup(Group group, GroupMembers members, QString name, std::optional<QString> pic,
                                GroupUpdate update = {});
  // The items of the group's conversation that carry an envelope, in conversation order,
  // that fall in the group's window (windowIds).
  QList<ChatItem> recentGroupMessages(const Group& group) const;
  // The ids of the group's window, in time order: the enveloped items of the conversation,
  // the messages the user deleted here and those dropped from a blocked author, the last
  // 500 of them. They are what this node holds as far as catch-up goes: the list and the
  // digest name them, so that peers neither send the deleted ones again nor keep finding
  // the two copies different.
  QStringList windowIds(const Group& group) const;
  // The user deleted these items of the group's conversation: they are remembered (within
  // the window) so that catch-up does not bring them back.
  void rememberDeleted(const QString& gid, const QList<ChatItem>& items);
  // Forgets what was remembered of the group (the group itself is gone).
  void forgetGroupMemory(const QString& gid);
  // The "gsyncd" object of the group.
  Json groupDigest(const Group& group) const;
  // Asks the peer for the group's picture when it has one that is not here.
  QCoro::Task<void> wantGroupPicture(Group group, ChannelPtr channel);

 private:
  // Stores an accepted document and adds the system texts of its changes.
  void _applyGroup(const Group& next, const Group* previous);
  // Sends the document to each recipient other than the own id; not awaited.
  void _broadcastGroup(const Group& group, const QStringList& recipients);
  // The item is this node's own or complete file, with its digest, and the file on disk
  // still has the declared length.
  bool _canServe(const ChatItem* item) const;
  // The system texts of a change, in the order they are added.
  QStringList _changeTexts(const Group& next, const Group* previous) const;
  // The "gsync" object of the group: its window's ids, with "req" when asked.
  Json _groupList(const Group& group, bool request) const;
  // The SHA-256 of the file's content, lower-case hex, read in slices between turns of
  // the loop. Raises the file system's error.
  QCoro::Task<QString> _hashFile(QString file);
  // Records the members a new version removes or takes back, at the version's signed time.
  void _noteAbsences(const Group& next, const Group& previous);
  // Removes the group's picture files other than the one of `keep`; temporary files of
  // pictures on their way in stay.
  void _pruneGroupPictures(const QString& gid, const std::optional<QString>& keep);
  QCoro::Task<void> _sendGroupDigest(ChannelPtr channel, Group group);
  QCoro::Task<void> _sendGroupList(ChannelPtr channel, Group group, bool request = false);
  QCoro::Task<void> _sendGroupSync(ChannelPtr channel, Group group);
  // One serve per peer and file: a newer request stops and awaits the older stream first.
  QCoro::Task<void> _serveGroupFile(PeerPtr peer, ChannelPtr channel, ChatItem item, qint64 from);
  // Streams the file while the serve `serial` is registered under `key` and the channel is
  // open; any failure answers "gfile-miss".
  QCoro::Task<void> _streamGroupFile(QString key, quint64 serial, ChannelPtr channel, ChatItem item, qint64 from);
  // The peer was out of the group at that time (ms), as far as the versions seen here show.
  bool _wasAway(const QString& gid, const QString& peerId, qint64 ms) const;
  // The message was deleted here by the user.
  bool _wasDeleted(const QString& gid, const QString& messageId) const;
  // Remembers a message dropped because its author is blocked here.
  void _withhold(const Group& group, const GroupMessage& message);
  // Runs the handler of a group request after one turn of the loop.
  QCoro::Task<void> _handleInTurn(QCoro::Task<void> (GroupChat::*handler)(PeerPtr, ChannelPtr, Json), PeerPtr peer,
                                  ChannelPtr channel, Json message);
  QCoro::Task<void> _onGroupInfo(PeerPtr peer, ChannelPtr channel, Json message);
  // An invitation from a sender past maxGroupsPerInviter: logged once per sender.
  void _refuseInviter(const QString& peerId);
  QCoro::Task<void> _onGroupInfoRequest(PeerPtr peer, ChannelPtr channel, Json message);
  // "gmsg": a signed group message, verified, checked against the group and its members,
  // taken in and answered "gack".
  QCoro::Task<void> _onGroupMsg(PeerPtr peer, ChannelPtr channel, Json message);
  // A message whose author is blocked: no answer, but held as far as catch-up goes.
  void _withholdFromBlocked(const PeerState& peer, const GroupMessage& m);
  // Takes a verified message of a member into the group's conversation, by its kind; false
  // for one that is refused (a file offer whose size or hash is not valid).
  bool _takeGroupMessage(const PeerState& peer, const SecureChannel& channel, const Group& g, const GroupMessage& m);
  void _addGroupMarker(const QString& conversation, models::Time time, const GroupMessage& m, const QString& text);
  void _takeGroupRecall(const QString& conversation, models::Time time, const GroupMessage& m, bool existing);
  void _takeGroupReaction(const QString& conversation, models::Time time, const GroupMessage& m, bool existing);
  // The file a group text offers: none for a text without one, nothing for an offer that
  // is not valid.
  static std::optional<std::optional<FileInfo>> _offeredGroupFile(const GroupMessage& m);
  bool _takeGroupText(const PeerState& peer, const SecureChannel& channel, const Group& g, models::Time time,
                      const GroupMessage& m, bool existing);
  void _onGroupAck(const Json& message);
  QCoro::Task<void> _onFileGet(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onFileMiss(ChannelPtr channel, Json message);
  QCoro::Task<void> _onPictureGet(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onPicture(PeerPtr peer, Json message);
  // Writes a received picture under a temporary name beside it, flushed, then renames it.
  void _storeGroupPicture(const QString& gid, const QString& hash, const QByteArray& bytes);
  QCoro::Task<void> _onGroupDigest(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onGroupSync(PeerPtr peer, ChannelPtr channel, Json message);
  // Sends the queued items of the resend under `key` one after another, then the own list
  // when asked; requests that arrive meanwhile add to its queue.
  QCoro::Task<void> _sendMissing(QString key, quint64 serial, ChannelPtr channel, Group group);
  // One entry of the window: an enveloped item (by its index in the conversation) or an
  // id that is held without an item.
  struct WindowEntry {
    QString id;
    qint64 ts = 0;
    qsizetype index = -1;
  };
  std::vector<WindowEntry> _window(const Group& group) const;
  // Removes a member (the own id to leave), with the successor when it is the owner.
  QCoro::Task<void> _removeMember(QString gid, QString id);
  QCoro::Task<void> _sendInfo(ChannelPtr channel, Group group);
  QCoro::Task<void> _sendInfoRequest(ChannelPtr channel, QString gid);
  // The name of a member in the texts of a change.
  QString _who(const QString& id, const Group& next, const Group* previous) const;

  struct Serve {
    quint64 serial = 0;
    async::Completion<void> done;
  };
  // The one resend of missing messages to a peer for a group ("<peer id>:<group id>").
  struct Resend {
    quint64 serial = 0;
    ChannelPtr channel;
    QList<ChatItem> queue;  // still to send
    QSet<QString> queued;   // every id this resend took on
    bool answerList = false;
    QString peerId;
    std::optional<Group> group;
    bool waiting = false;  // stopped until the peer's next catch-up window
    int sentSinceTurn = 0;
  };
  // A resend gives the loop a turn after this many messages.
  static constexpr int resendTurnEvery = 8;
  struct CatchUpBudget {
    qint64 start = 0;     // monotonic start of the window
    qint64 bytes = 0;     // sent within it
    bool logged = false;  // a send left out in this window was logged
  };
  // Takes bytes from the peer's budget; false when the window has no room left (the first
  // refusal of a window is logged). With shortGoes a message of at most smallGroupSend bytes
  // is only counted (digests, requests, short lists and documents: their number is bounded
  // by the requests the peer may send); resent messages never are, however short.
  bool _takeCatchUpBudget(const QString& peerId, qint64 bytes, bool shortGoes = false);
  // The window of the peer's budget has room for that many bytes now.
  bool _catchUpRoom(const QString& peerId, qint64 bytes) const;
  // Sends the message on the channel when the budget of its peer has room; false when it was
  // left out or the send failed (a failure is ignored: the next pass sends again).
  QCoro::Task<bool> _sendCounted(ChannelPtr channel, Json message);
  // The size of what the resend sends next (0 when nothing).
  qint64 _nextResendSize(const Resend& resend) const;
  // A message dropped because its author is blocked here: held as far as catch-up goes
  // while the author stays blocked.
  struct Withheld {
    QString id;
    qint64 ts = 0;
    QString author;
  };
  // A serve waiting for its turn to stream.
  struct ServeTurn {
    QString peerId;
    async::Completion<void> admitted;
  };
  // Waits until the peer and the node are below their serve caps; the place is held from
  // then until _endServeTurn.
  QCoro::Task<void> _takeServeTurn(QString peerId);
  void _endServeTurn(const QString& peerId);
  struct PictureAnswer {
    qint64 at = 0;  // monotonic ms
    QString hash;
  };

  PartContext& _context;
  ConversationItems& _items;
  PeerLinks& _links;
  const ReachRules& _reach;
  ChatStore& _store;
  Replies& _replies;
  UnreadCounts& _counters;
  Typing& _typing;
  LaterPart<ChatReactions> _reactions;
  LaterPart<FileTransfers> _files;
  QHash<QString, QStringList> _groupFileHolders;  // file id -> members still to ask
  QHash<QString, Serve> _groupFileServes;         // "<peer id>:<file id>"
  quint64 _lastServe = 0;
  QHash<QString, PictureAnswer> _groupPictureFetches;  // "<peer id>:<group id>"
  QHash<QString, Resend> _resends;                     // "<peer id>:<group id>"
  QList<ServeTurn> _serveLine;                         // serves waiting, in arrival order
  QHash<QString, int> _servesStreaming;                // peer id -> serves streaming
  int _servesStreamingTotal = 0;
  quint64 _lastResend = 0;
  QHash<QString, QList<Withheld>> _withheld;      // group id -> dropped messages, oldest first
  QHash<QString, int> _groupsTakenFrom;           // peer id -> new groups taken in from or signed by it
  QSet<QString> _inviterRefusalLogged;            // peer ids whose refusal over the bound was logged
  QHash<QString, QString> _groupInviters;         // group id -> the peer it was taken in from (this run)
  QHash<QString, int> _entriesMadeFor;            // peer id -> member entries its groups added
  QHash<QString, CatchUpBudget> _catchUpBudgets;  // peer id -> its current window
};
