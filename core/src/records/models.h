#pragma once
// The records the rest of the app stores, shows and passes around: ChatItem (one message
// or system item of a conversation) with FileInfo, ReplyRef and its status, the saved
// person Contact and the signed payload Envelope, with their JSON forms.
//
// The JSON forms are those of the store's files: a conversation snapshot is an array of
// ChatItem objects, each journal line one ChatItem object, contacts.json an array of
// Contact objects. Members are written in a fixed order (ordered_json keeps it).
//
// Readers: every fromJson raises models::RecordError for a record it rejects (the store
// skips that one record); tryParse and the free functions never fail.
//
// `models`, `contact_card`, `reactions`, `groups`: the records and their JSON forms (member order kept), contact
// cards, reaction records with their merge, signed group documents and group messages
#include <QDateTime>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "json.h"
#include "records/contact_card.h"
#include "records/reactions.h"

namespace models {

// Times. In memory a time keeps microseconds; the JSON forms keep whole milliseconds
// since the epoch (fractions dropped toward the earlier time).
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// Largest distance from the epoch a stored time may have, either way.
inline constexpr qint64 kMaxTimeMs = 8'640'000'000'000'000;

inline Time timeFromMs(qint64 ms) { return Time(std::chrono::milliseconds(ms)); }
// Whole milliseconds since the epoch, rounded toward the earlier time.
inline qint64 toMs(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count(); }
inline bool isTimeMsInRange(qint64 ms) { return ms >= -kMaxTimeMs && ms <= kMaxTimeMs; }
// The same moment as a local QDateTime (millisecond resolution), for display.
inline QDateTime toLocalDateTime(Time t) { return QDateTime::fromMSecsSinceEpoch(toMs(t)); }

// Raised by the fromJson readers for a record they reject.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace models

// Delivery progress of a ChatItem. Stored by name.
enum class MessageStatus { pending, sent, delivered, seen, failed };

// State of a file transfer. Stored by name; a stored `transferring` reads back as `failed`.
enum class FileState { pending, offered, transferring, done, declined, failed };

namespace models {

QString messageStatusName(MessageStatus status);
// Compares a stored name with the five names in order; a missing value (null), a value
// that is not a string or any other name gives `delivered`.
MessageStatus readMessageStatus(const Json& value);

QString fileStateName(FileState state);
// Exactly one of the six names, or nothing.
std::optional<FileState> fileStateFromName(const QString& name);

}  // namespace models

// A file attached to a ChatItem. `state`, `transferred` and `path` change in place while
// a transfer runs; the other fields are set when the record is made.
struct FileInfo {
  QString name;                 // file name as shown
  qint64 size = 0;              // bytes
  std::optional<QString> sha;   // SHA-256 hex of the content; group file items only
  std::optional<QString> path;  // local path (sender's source or receiver's saved file)
  FileState state = FileState::pending;
  qint64 transferred = 0;  // bytes moved so far; not stored

  // {"name", "size", "path" (null when none), "state", "sha" (only when present)}.
  Json toJson() const;
  // Raises models::RecordError. `transferred` = size when done, else 0.
  static FileInfo fromJson(const Json& value);

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// The signed JSON payload of a group document or group message.
struct Envelope {
  QString body;  // the signed JSON text
  QString sig;   // Base64 of the Ed25519 signature
  QString pub;   // Base64 of the signer's Ed25519 public key

  // {"body", "sig", "pub"} in this order.
  Json toJson() const;
  // All three must be strings; raises models::RecordError otherwise.
  static Envelope fromJson(const Json& value);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The reference a reply keeps to the message it quotes.
struct ReplyRef {
  QString id;                             // the quoted message's id (lower-case UUID)
  std::optional<QString> author;          // peer id of the quoted message's author
  QString preview;                        // clipped quote; "" when the quoted message was recalled
  QString kind = QStringLiteral("text");  // "text", "file", "image" or "sticker"
  bool recalled = false;

  // Storage form: {"id", "author"?, "preview", "kind", "recalled"? (only when true)}.
  Json toJson() const;
  // Wire form: {"id", "author"?, "preview", "kind"}; never "recalled".
  Json toWire() const;
  // Same id and author, preview "", kind "text", recalled: what a reply keeps once the
  // quoted message is recalled.
  ReplyRef scrubbed() const;
  // Any JSON value; nothing unless an object with a lower-case UUID "id".
  static std::optional<ReplyRef> tryParse(const Json& value);

  friend bool operator==(const ReplyRef&, const ReplyRef&) = default;
};

// A known person as kept in contacts.json. Every field but `id` changes in place as the
// node learns more about the peer.
struct Contact {
  QString id;                            // peer id
  QString name;                          // display name
  std::optional<models::Time> lastSeen;  // last time a link to the peer existed ("seen")
  std::optional<QString> mbox;           // Base64 of the 32-byte X25519 mailbox key
  std::optional<QString> av;             // avatar hash
  bool nameVerified = false;             // name from a verified handshake profile ("nv")

  // {"id", "name", "seen"?, "mbox"?, "av"?, "nv"? (only when true)}.
  Json toJson() const;
  // Raises models::RecordError.
  static Contact fromJson(const Json& value);

  friend bool operator==(const Contact&, const Contact&) = default;
};

// The optional fields, with their defaults. In declaration order, for designated
// initialisers: ChatItem(id, true, peer, ts, {.text = "hi", .status = MessageStatus::sent}).
struct ChatItemFields {
  std::optional<QString> text;
  std::optional<FileInfo> file;
  MessageStatus status = MessageStatus::pending;
  std::optional<QString> author;     // group messages: peer id of the member who wrote it
  std::optional<Envelope> envelope;  // group messages: the signed message it came from
  bool system = false;               // a local notice or a hidden marker
  bool recalled = false;
  std::optional<Reactions> reactions;  // none: a new, empty Reactions
  std::optional<ReplyRef> replyTo;
  QStringList mentions;  // peer ids or "all"
  bool forwarded = false;
  std::optional<ContactCard> card;
};

// One message or system item of a conversation.
//
// After construction only status, recalled, the contents of reactions and the contents
// of file change; where another content is needed, a new item with the same id takes
// the old one's place.
//
// Copies share one immutable body until one of them changes (copy on write), so copying
// a whole conversation costs one reference per item and a copy can be read on another
// thread while the original is changed here. The non-const file() and reactions() hand
// out a way to change the body later: such a body is never shared again, a copy of that
// item gets a body of its own at once.
class ChatItem {
 public:
  using Fields = ChatItemFields;

  ChatItem(QString id, bool out, QString peer, models::Time ts, Fields fields = {});
  // A text of an item that a reader decodes into the item's block in the arena (inArena):
  // its UTF-16 units, and the string of the reader's Fields that is to hold it.
  struct BlockText {
    qsizetype units = 0;
    QString* into = nullptr;  // none for the id, which comes first
  };
  // For a reader that builds many items at once, inside an arena::Scope: the item with its
  // texts (the id first, then those its Fields hold: the text, a file's and a reply's
  // strings) kept in one block of the arena beside its body; decode(i, at) writes the units
  // of texts[i] at `at` and may answer false. Each text's string is set only when all are
  // written. Nothing (and `fields` untouched) without room in an arena or when decode fails.
  template <typename Decode>
  static std::optional<ChatItem> inArena(std::span<const BlockText> texts, const Decode& decode, bool out, QString peer,
                                         models::Time ts, Fields&& fields) {
    return _inArena(
        texts,
        [](const void* context, std::size_t index, char16_t* at) {
          return (*static_cast<const Decode*>(context))(index, at);
        },
        &decode, out, std::move(peer), ts, std::move(fields));
  }
  ChatItem(const ChatItem& other);
  ChatItem& operator=(const ChatItem& other);
  ChatItem(ChatItem&&) noexcept = default;
  ChatItem& operator=(ChatItem&&) noexcept = default;
  ~ChatItem() = default;

  const QString& id() const { return d->id; }
  // Conversation id: the other peer's id, "g_" + group id, or the own id (notes to self).
  const QString& peer() const { return d->peer; }
  // Written by the local user.
  bool out() const { return d->out; }
  models::Time ts() const { return d->ts; }
  qint64 tsMs() const { return models::toMs(d->ts); }
  const std::optional<QString>& text() const { return d->text; }
  // The file's contents change in place during a transfer.
  FileInfo* file() {
    if (!d.constData()->extras || !d.constData()->extras->file) return nullptr;
    Data* own = d.data();  // detaches
    own->handedOut = true;
    return &own->extras->file->value;
  }
  const FileInfo* file() const { return d->extras && d->extras->file ? &d->extras->file->value : nullptr; }
  MessageStatus status() const { return static_cast<MessageStatus>(d->status); }
  void setStatus(MessageStatus status) {
    if (d.constData()->status != static_cast<quint8>(status)) d->status = static_cast<quint8>(status);
  }
  const std::optional<QString>& author() const { return d->rest() ? d->rest()->author : none<QString>(); }
  const std::optional<Envelope>& envelope() const { return d->rest() ? d->rest()->envelope : none<Envelope>(); }
  bool system() const { return d->system; }
  bool recalled() const { return d->recalled; }
  void setRecalled(bool recalled) {
    if (d.constData()->recalled != recalled) d->recalled = recalled;
  }
  Reactions& reactions() {
    Data* own = d.data();  // detaches
    own->handedOut = true;
    if (!own->extras) own->extras = std::make_unique<Extras>();
    if (!own->extras->rest) {
      own->extras->rest = std::make_unique<Rest>();
      own->extras->rest->reactions = noReactions(own->unversionedReactions);
    }
    return own->extras->rest->reactions;
  }
  const Reactions& reactions() const { return d->rest() ? d->rest()->reactions : noReactions(d->unversionedReactions); }
  const std::optional<ReplyRef>& replyTo() const {
    return d->extras && d->extras->replyTo ? d->extras->replyTo->value : none<ReplyRef>();
  }
  const QStringList& mentions() const { return d->rest() ? d->rest()->mentions : noMentions(); }
  bool forwarded() const { return d->forwarded; }
  const std::optional<ContactCard>& card() const { return d->rest() ? d->rest()->card : none<ContactCard>(); }

  // models::isGroupConversation(peer()).
  bool isGroup() const;

  // Keys in this order, optional ones only when present: "id", "peer", "out", "ts",
  // "text", "file", "status", "author", "env", "system", "recalled", "rx", "rxc",
  // "reply", "mentions", "fwd", "card".
  Json toJson() const;
  // Raises models::RecordError for a record it rejects.
  static ChatItem fromJson(const Json& value);

 private:
  // What most items do not have, kept apart so that a plain message stays small, each part
  // in a block of its own so that an item pays only for the parts it has (a file or a
  // reply alone, in most of those that have any).
  // The parts' own blocks: in the arena where the thread has one open (a load builds many,
  // and they live as long as their items), else in the heap.
  struct InArena {
    static void* operator new(std::size_t bytes);
    static void operator delete(void* part) noexcept;
  };
  template <typename T>
  struct Part : InArena {
    explicit Part(T from) : value(std::move(from)) {}
    T value;
  };
  struct Rest : InArena {
    std::optional<QString> author;
    std::optional<Envelope> envelope;
    Reactions reactions;
    QStringList mentions;
    std::optional<ContactCard> card;
  };
  struct Extras : InArena {
    Extras() = default;
    Extras(const Extras& other);
    std::unique_ptr<Part<FileInfo>> file;
    std::unique_ptr<Part<std::optional<ReplyRef>>> replyTo;  // when it holds one
    std::unique_ptr<Rest> rest;                              // when one of its members is set
  };
  struct Data : QSharedData {
    Data() = default;
    Data(const Data& other);
    // A body from an arena keeps its id and text after it (inArena); others are the heap's.
    static void* operator new(std::size_t bytes);
    static void operator delete(void* body) noexcept;
    const Rest* rest() const { return extras ? extras->rest.get() : nullptr; }
    // Beside the reference count, before the first 8-byte member: a body of a plain message
    // stays within the next smaller heap block.
    quint8 status = static_cast<quint8>(MessageStatus::pending);
    bool out : 1 = false;
    bool system : 1 = false;
    bool recalled : 1 = false;
    bool forwarded : 1 = false;
    bool unversionedReactions : 1 = false;  // without reactions kept: the empty reactions read unversioned
    // A pointer or reference into this body was handed out: it is never shared.
    bool handedOut : 1 = false;
    QString id;
    QString peer;
    models::Time ts;
    std::optional<QString> text;
    std::unique_ptr<Extras> extras;  // none: all of them absent or empty
  };
  template <typename T>
  static const std::optional<T>& none() {
    static const std::optional<T> nothing;
    return nothing;
  }
  static const Reactions& noReactions(bool unversioned);
  static const QStringList& noMentions();
  // The body a copy of `other` may hold.
  static QSharedDataPointer<Data> _bodyFor(const QSharedDataPointer<Data>& other);
  using Decoder = bool (*)(const void* context, std::size_t index, char16_t* at);
  static std::optional<ChatItem> _inArena(std::span<const BlockText> texts, Decoder decode, const void* context,
                                          bool out, QString peer, models::Time ts, Fields&& fields);
  ChatItem(Data* body, QString id, bool out, QString peer, models::Time ts, Fields&& fields);

  QSharedDataPointer<Data> d;
};

namespace models {

// Conversation ids.
inline constexpr QStringView kGroupPrefix = u"g_";
// True exactly when the key starts with "g_" ("g_" alone included; "G_" is not).
bool isGroupConversation(const QString& conversationId);
// "g_" + group id.
QString groupConversationId(const QString& groupId);
// The group id of a group conversation id, or nothing for any other key.
std::optional<QString> groupIdOf(const QString& conversationId);

// Hidden markers: system items whose text starts with one of these prefixes followed by
// the id of the message concerned. They record control actions and are never shown.
inline constexpr QStringView kRecallMarker = u"recall:";
inline constexpr QStringView kPinMarker = u"pin:";
inline constexpr QStringView kUnpinMarker = u"unpin:";
inline constexpr QStringView kReactionMarker = u"rx:";
// prefix + message id, e.g. markerText(kPinMarker, id) == "pin:" + id.
QString markerText(QStringView prefix, const QString& messageId);
// A system item whose text ("" when none) starts with one of the four prefixes.
bool isHiddenMarker(const ChatItem& item);

// Lower-case UUID shape, 8-4-4-4-12 hex digits (the version digit is not tested).
bool isUuidLike(const QString& text);
// The same of UTF-8 text (a lower-case UUID is 36 ASCII bytes).
bool isUuidLike(std::string_view utf8);
// 40 lower-case hex digits.
bool isPeerIdLike(const QString& text);

inline constexpr int kMaxMentions = 50;
// The strings of a JSON array that are "all" or peer ids, without repeats, at most 50;
// anything that is not an array gives an empty list.
QStringList cleanMentions(const Json& value);

inline constexpr int kMaxReplyPreview = 120;  // UTF-16 code units
// White-space runs become one space, ends trimmed; longer than 120 code units: the first
// 119 code points and "…" (a text of at most 119 code points is never cut). Clipping a
// clipped text again gives the same text.
QString clipReplyPreview(const QString& text);

}  // namespace models
