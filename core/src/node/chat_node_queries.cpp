// The conversation queries of the node: the conversation list, the people, the items and
// media of one conversation, the search over every conversation, the unread marks, the
// export of a transcript and the network hints of the home page and the diagnostics.
// Also the read report that opening a direct conversation starts.
#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "files.h"
#include "lan/discovery_mdns.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "services/search.h"
#include "services/transcript.h"
#include "services/updater.h"
#include "store/app_log.h"

namespace {

const QString kSelfTitle = QStringLiteral("Cloud của tôi");

// The newest item of the list that is not a hidden marker, walking from the newest end.
const ChatItem* lastVisible(const ChatStore::ChatList* list) {
  if (!list) return nullptr;
  for (qsizetype i = list->size() - 1; i >= 0; --i) {
    const ChatItem& item = (*list)[i];
    if (!models::isHiddenMarker(item)) return &item;
  }
  return nullptr;
}

// A clock that stands still at one wall-clock time: the transcript is built away from the
// event loop, where the node's clock must not be read.
class StillClock : public timing::Clock {
 public:
  explicit StillClock(qint64 nowMs) : _now(nowMs) {}
  qint64 nowMs() const override { return _now; }
  qint64 monotonicMs() const override { return _now; }
  quint64 schedule(qint64, std::function<void()>) override { return 0; }
  void cancel(quint64) override {}

 private:
  qint64 _now;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Rows

QString Conversation::title() const {
  if (group) return group->name();
  if (peer) return peer->contact().name;
  return kSelfTitle;
}

bool Conversation::online() const { return peer && peer->online(); }

// ---------------------------------------------------------------------------------------
// The conversation list and the people

QList<Conversation> ChatNode::conversations() const {
  const QString& me = _identity.id();
  QList<Conversation> rows;
  rows.reserve(1 + _peerTable.size() + _store->groups().size());
  const auto fill = [this](Conversation& row) {
    if (const ChatItem* last = lastVisible(_store->items(row.id))) row.last = *last;
    row.unread = _unread->unread(row.id);
  };
  // Hidden rows stay while they have something to show or an unread count.
  const auto keep = [this](const Conversation& row) {
    return row.isSelf || row.unread > 0 || row.last || !isHidden(row.id);
  };

  Conversation self;
  self.id = me;
  self.isSelf = true;
  fill(self);
  rows.append(std::move(self));
  for (const auto& [id, entry] : _peerTable) {
    if (id == me || _store->isRemoved(id)) continue;
    Conversation row;
    row.id = id;
    row.peer = entry;
    fill(row);
    if (keep(row)) rows.append(std::move(row));
  }
  for (const auto& [gid, group] : _store->groups()) {
    Conversation row;
    row.id = models::groupConversationId(gid);
    row.group = group;
    fill(row);
    if (keep(row)) rows.append(std::move(row));
  }

  // Sort keys, computed once per row.
  struct Key {
    bool pinned;
    qint64 lastMs;
    bool online;
    QString title;
    qsizetype row;
  };
  std::vector<Key> keys;
  keys.reserve(static_cast<size_t>(rows.size()));
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const Conversation& row = rows[i];
    keys.push_back({isPinned(row.id), row.last ? row.last->tsMs() : 0, row.online(), row.title().toLower(), i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.lastMs != b.lastMs) return a.lastMs > b.lastMs;
    if (a.online != b.online) return a.online;
    return a.title < b.title;
  });
  QList<Conversation> sorted;
  sorted.reserve(rows.size());
  for (const Key& key : keys) sorted.append(std::move(rows[key.row]));
  return sorted;
}

QList<PeerPtr> ChatNode::peers() const {
  struct Key {
    bool online;
    qint64 lastMs;
    QString name;
    PeerPtr peer;
  };
  std::vector<Key> keys;
  keys.reserve(static_cast<size_t>(_peerTable.size()));
  for (const auto& [id, entry] : _peerTable) {
    if (_store->isRemoved(id)) continue;
    const ChatItem* last = lastVisible(_store->items(id));
    keys.push_back({entry->online(), last ? last->tsMs() : 0, entry->contact().name.toLower(), entry});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.online != b.online) return a.online;
    if (a.lastMs != b.lastMs) return a.lastMs > b.lastMs;
    return a.name < b.name;
  });
  QList<PeerPtr> out;
  out.reserve(static_cast<qsizetype>(keys.size()));
  for (Key& key : keys) out.append(std::move(key.peer));
  return out;
}

// ---------------------------------------------------------------------------------------
// One conversation

QList<ChatItem> ChatNode::messages(const QString& conversation, qsizetype newest) {
  const ChatStore::ChatList* list = _store->items(conversation);
  if (!list) return {};
  // Bringing the quotes up to date walks the whole conversation: only when the store's index
  // of its quotes names one that still shows a recalled item.
  if (!_store->staleQuotes(conversation).isEmpty())
    _store->editItems(conversation, [](ChatStore::ChatList& items) { return Replies::resolveReplies(items); });
  // Walk from the newest end, so a window of the newest items costs only its own size.
  const ChatStore::ChatList& items = *list;
  const qsizetype want = newest < 0 ? items.size() : newest;
  qsizetype first = items.size();
  qsizetype shown = 0;
  while (first > 0 && shown < want) {
    --first;
    if (!models::isHiddenMarker(items[first])) ++shown;
  }
  QList<ChatItem> out;
  out.reserve(shown);
  for (qsizetype i = first; i < items.size(); ++i) {
    const ChatItem& item = items[i];
    if (!models::isHiddenMarker(item)) out.append(item);
  }
  return out;
}

QList<MediaEntry> ChatNode::media(const QString& conversation, MediaKind kind) const {
  const ChatStore::ChatList* list = _store->items(conversation);
  if (!list) return {};
  return media::collectMedia(*list, kind);
}

// ---------------------------------------------------------------------------------------
// Search over every conversation

QList<SearchHit> ChatNode::search(const QString& query) const {
  const QString folded = search::foldVietnamese(query.trimmed());
  if (folded.size() < minSearchLength) return {};

  // The walk: the conversations in the store's order, each from its newest item to its
  // oldest; a hit's place in it breaks ties of time. The walk is cut into contiguous
  // ranges that worker threads fold and match while the loop waits for them: nothing
  // changes the items meanwhile, and the workers only read them.
  struct Part {
    const QString* conversation;
    const ChatStore::ChatList* list;
    qint64 start;  // walk position of the list's newest item
  };
  std::vector<Part> parts;
  qint64 total = 0;
  for (const auto& [key, list] : _store->conversations()) {
    parts.push_back({&key, &list, total});
    total += list.size();
  }
  struct Hit {
    qint64 ms;
    qint64 order;
    const QString* conversation;
    const ChatItem* item;
  };
  const auto newer = [](const Hit& a, const Hit& b) { return a.ms != b.ms ? a.ms > b.ms : a.order < b.order; };
  const auto keepNewest = [&newer](std::vector<Hit>& hits) {
    const size_t keep = std::min<size_t>(hits.size(), maxSearchHits);
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), newer);
    hits.resize(keep);
  };
  const QStringView needle(folded);
  const auto scan = [&](qint64 from, qint64 to, std::vector<Hit>& hits) {
    // The folded text, a blank and the folded file name, in one buffer reused for every
    // item (folding the two apart is folding them joined).
    QString text;
    for (const Part& part : parts) {
      const qint64 size = part.list->size();
      const qint64 lo = std::max(from, part.start);
      const qint64 hi = std::min(to, part.start + size);
      for (qint64 at = lo; at < hi; ++at) {
        const ChatItem& item = (*part.list)[size - 1 - (at - part.start)];
        if (item.system() || item.recalled()) continue;
        text.truncate(0);  // keeps the buffer, where clear() would free it
        if (item.text()) search::foldInto(*item.text(), text);
        text += QLatin1Char(' ');
        if (const FileInfo* file = item.file()) search::foldInto(file->name, text);
        if (QStringView(text).contains(needle)) hits.push_back({item.tsMs(), at, part.conversation, &item});
      }
    }
    keepNewest(hits);
  };

  const qint64 cores = std::max(1, QThread::idealThreadCount());
  const qint64 workers = std::clamp<qint64>(total / searchItemsPerWorker, 1, std::min<qint64>(searchMaxWorkers, cores));
  std::vector<std::vector<Hit>> found(static_cast<size_t>(workers));
  std::vector<std::exception_ptr> errors(static_cast<size_t>(workers));
  const auto run = [&](qint64 w) {
    try {
      scan(total * w / workers, total * (w + 1) / workers, found[static_cast<size_t>(w)]);
    } catch (...) {
      errors[static_cast<size_t>(w)] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (qint64 w = 1; w < workers; ++w) threads.emplace_back(run, w);
  run(0);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);

  std::vector<Hit> hits;
  for (const std::vector<Hit>& part : found) hits.insert(hits.end(), part.begin(), part.end());
  keepNewest(hits);
  QList<SearchHit> out;
  out.reserve(static_cast<qsizetype>(hits.size()));
  for (const Hit& hit : hits) out.append({*hit.conversation, *hit.item});
  return out;
}

// ---------------------------------------------------------------------------------------
// Unread marks and the read report

void ChatNode::markRead(const QString& conversation) {
  if (_unread->clearCounts(conversation)) _notify();
  if (!models::isGroupConversation(conversation) && !_selfNotes->isSelfConversation(conversation))
    _receipts->reportSeen(conversation);
}

void ChatNode::markUnread(const QString& conversation) {
  if (unread(conversation) >= 1) return;
  _unread->markUnread(conversation);
  _notify();
}

// ---------------------------------------------------------------------------------------
// Export

QString ChatNode::_exportTitle(const QString& conversation) const {
  if (const std::optional<QString> gid = models::groupIdOf(conversation)) {
    if (const Group* group = _store->group(*gid))
      return QStringLiteral("Nhóm %1 (%2 thành viên)").arg(group->name()).arg(group->members().size());
  }
  if (_selfNotes->isSelfConversation(conversation)) return kSelfTitle;
  const PeerPtr entry = peer(conversation);
  return QStringLiteral("Trò chuyện với ") + (entry ? entry->contact().name : identity::fingerprint(conversation));
}

QCoro::Task<QString> ChatNode::exportConversation(QString conversation, QString file) {
  // Everything the transcript needs is taken from the node's state here, on the event
  // loop: the items (each copied, so the store's list is never shared with the worker),
  // the sender names and the time. Building and writing run on a worker thread.
  const QString title = _exportTitle(conversation);
  QList<ChatItem> items;
  QHash<QString, QString> names;  // author (or conversation) -> shown name
  if (const ChatStore::ChatList* list = _store->items(conversation)) {
    items.reserve(list->size());
    for (const ChatItem& item : *list) {
      items.append(item);
      if (item.out() || item.system()) continue;
      const QString who = item.author().value_or(conversation);
      if (!names.contains(who)) names.insert(who, _groups->memberName(who));
    }
  }
  const QString ownName = _identity.name();
  const qint64 now = _clock.nowMs();

  async::Completion<void> written;
  QThreadPool::globalInstance()->start(
      [written, items = std::move(items), names = std::move(names), ownName, conversation, title, file, now]() mutable {
        std::exception_ptr error;
        try {
          const transcript::NameOf nameOf = [&](const ChatItem& item) {
            return item.out() ? ownName : names.value(item.author().value_or(conversation));
          };
          StillClock clock(now);
          const QByteArray bytes = transcript::buildTranscript(nameOf, items, title, clock).toUtf8();
          items.clear();
          files::makeDirs(QFileInfo(file).absolutePath());
          files::writeAtomic(file, bytes);
        } catch (...) {
          error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [written, error]() mutable {
              if (error)
                written.fail(error);
              else
                written.complete();
            },
            Qt::QueuedConnection);
      });
  co_await written.wait();
  AppLog::info(QStringLiteral("Đã xuất lịch sử ra ") + file);
  co_return file;
}

// ---------------------------------------------------------------------------------------
// Hints about the network

bool ChatNode::heardOwnAnnouncements() const {
  if (!_discovery) return false;
  if (_discovery->heardSelf()) return true;
  const MdnsDiscovery* mdns = _discovery->mdns();
  return mdns && mdns->heardSelf();
}

std::optional<QString> ChatNode::newerVersionAround() const {
  const QString running = QString::fromLatin1(updater::kCurrentVersion);
  std::optional<QString> best;
  for (const auto& [id, entry] : _peerTable) {
    if (!entry->online() || !entry->version) continue;
    const QString& candidate = *entry->version;
    if (!updater::isNewerVersion(candidate, running)) continue;
    if (!best || updater::isNewerVersion(candidate, *best)) best = candidate;
  }
  return best;
}

OrderedMap<QString, int> ChatNode::versionsAround() const {
  OrderedMap<QString, int> counts;
  for (const auto& [id, entry] : _peerTable) {
    if (!entry->online() || !entry->version || entry->version->isEmpty()) continue;
    counts.getOrInsert(*entry->version, 0) += 1;
  }
  std::vector<std::pair<QString, int>> ordered(counts.begin(), counts.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  OrderedMap<QString, int> out;
  for (auto& [version, count] : ordered) out.insertOrAssign(version, count);
  return out;
}

QString ChatNode::bridgeWhere() const { return _bridge ? _bridge->where() : QString(); }

std::optional<QString> ChatNode::storageError() const { return _store->storageError(); }

qint64 ChatNode::storedItemCount() const {
  qint64 stored = 0;
  for (const auto& entry : _store->conversations()) stored += entry.second.size();
  return stored;
}
