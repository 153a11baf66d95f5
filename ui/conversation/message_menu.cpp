/*
 * Works out which entries a message's menu shows, opens the QML pop-up and runs the chosen action
 * after it closed. menuPlan turns the item and scope into entries; _showMessageMenu wraps them in
 * a MessageMenuState, gives that to the pop-up and awaits closed(), which finish() or the state's
 * destructor completes. The value then goes to _act, which picks the branch by comparing strings,
 * so a value changed in menuPlan must change there too. The node and the bubble are held by weak
 * pointers, because either may go during a wait.
 */
#include "message_menu.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include "app_host.h"
#include "host_api.h"
#include "linkable_text.h"
#include "module_paths.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "node/chat_node_reactions.h"
#include "notices.h"
#include "privacy.h"
#include "records/reactions.h"
#include "scopes.h"
#include "store/app_log.h"
#include "widgets.h"

namespace message_list {

namespace {

// A value with this prefix carries its emoji behind it: "react:👍" makes _act toggle "👍". menuPlan
// adds no such entry.
const QString kReact = QStringLiteral("react:");
// The start of widgets::saveFileOut's answer.
QString kSavedPrefix() { return QCoreApplication::translate("widgets", "Đã lưu vào "); }

// The pointer is null once the item is destroyed, and window() is null once it left the scene. The
// answer holds only until the next co_await, so it is asked again after each wait that leads to a
// notice or a dialog.
bool stillShown(const QPointer<QQuickItem>& context) {
  return context && context->window() != nullptr && context->isVisible();
}

// A platform without a clipboard throws instead of copying nothing in silence; the error leaves
// through _act's task to whoever awaits the menu.
void putOnClipboard(const QString& text) {
  host::Clipboard* clipboard = app_host::services().clipboard;
  if (clipboard == nullptr) throw host::ServiceError("no clipboard here");
  clipboard->setText(text);
}

// Takes only the user's own reactions, not the message's totals, and puts them in a QVariantMap
// because QML can read that by emoji.
QVariantMap countsFor(const ChatItem& item, const QString& ownId) {
  QVariantMap out;
  for (const auto& [emoji, count] : item.reactions().of(ownId)) out.insert(emoji, count);
  return out;
}

}  // namespace

MenuEntry _menuEntry(const QString& value, const QString& icon, const QString& label) { return {value, icon, label}; }

// Entries appear in the order they are appended. For a recalled message from someone else, live is
// false, so reply, forward, pin, links, copy and save all drop out; delete and report stay, and
// recall shows only if the node still permits it.
MenuPlan menuPlan(ChatNode& node, const ChatItem& item, const ListScope& scope) {
  const bool live = !item.recalled();
  const QString text = item.text().value_or(QString());
  // Missing text became an empty string above, so one test covers both a message without text and
  // one with empty text.
  const bool copyable = live && !text.isEmpty();
  const bool recallable = node.canRecall(item);
  const bool pinned = scope.pinnedIds.contains(item.id());
  const QStringList links = live && item.text().has_value() ? LinkableText::extractUrls(text) : QStringList();
  const FileInfo* file = live ? item.file() : nullptr;
  // An own file needs no finished state, while a received one must be done. The order matters: the
  // path is dereferenced only after has_value(), and the disk is asked last, which drops a file
  // that has since been removed.
  const bool saveable = file != nullptr && file->path.has_value() && (item.out() || file->state == FileState::done) &&
                        QFileInfo(*file->path).isFile();

  MenuPlan plan;
  plan.reactions = live;
  QList<MenuEntry>& e = plan.entries;
  if (live && scope.actions.onReply)
    e << _menuEntry(QStringLiteral("reply"), QStringLiteral("reply"),
                    QCoreApplication::translate("message_menu", "Trả lời"));
  if (live && scope.actions.onForward)
    e << _menuEntry(QStringLiteral("forward"), QStringLiteral("forward"),
                    QCoreApplication::translate("message_menu", "Chuyển tiếp"));
  // Pinning and unpinning share the value "pin"; only icon and label follow pinnedIds. The
  // callback receives the item alone, not which of the two labels was shown.
  if (live && scope.actions.onTogglePin)
    e << _menuEntry(QStringLiteral("pin"), pinned ? QStringLiteral("push_pin") : QStringLiteral("push_pin_outlined"),
                    pinned ? QCoreApplication::translate("message_menu", "Bỏ ghim") : QStringLiteral("Ghim"));
  if (!links.isEmpty()) {
    // Both link entries act on the first link only. With two links the open label therefore names
    // the first in brackets and the copy label says it is the first; with one link neither needs
    // to.
    const bool one = links.size() == 1;
    e << _menuEntry(
        QStringLiteral("open_link"), QStringLiteral("open_in_browser"),
        one ? QCoreApplication::translate("message_menu", "Mở liên kết web")
            : QCoreApplication::translate("message_menu", "Mở liên kết (") + links.first() + QStringLiteral(")"));
    e << _menuEntry(QStringLiteral("copy_link"), QStringLiteral("link"),
                    one ? QCoreApplication::translate("message_menu", "Sao chép liên kết")
                        : QCoreApplication::translate("message_menu", "Sao chép liên kết đầu tiên"));
  }
  if (copyable)
    e << _menuEntry(QStringLiteral("copy"), QStringLiteral("content_copy"),
                    QCoreApplication::translate("message_menu", "Sao chép"));
  if (saveable) {
    e << _menuEntry(QStringLiteral("save_out"), QStringLiteral("download"),
                    QCoreApplication::translate("message_menu", "Lưu về máy"));
    e << _menuEntry(QStringLiteral("save_cloud"), QStringLiteral("cloud"),
                    QCoreApplication::translate("message_menu", "Lưu vào Cloud của tôi"));
  }
  if (recallable)
    e << _menuEntry(QStringLiteral("recall"), QStringLiteral("undo"),
                    QCoreApplication::translate("message_menu", "Thu hồi với mọi người"));
  // Added without a condition, so the plan has at least this entry.
  e << _menuEntry(QStringLiteral("delete"), QStringLiteral("delete"),
                  QCoreApplication::translate("message_menu", "Xóa ở máy này"));
  if (!item.out() && !item.system())
    e << _menuEntry(QStringLiteral("report"), QStringLiteral("flag"),
                    QCoreApplication::translate("message_menu", "Báo xấu"));
  return plan;
}

// Everything the coroutine needs later comes by value or weak pointer, since the row that asked
// may be rebuilt or destroyed while the menu is open.
QCoro::Task<void> _showMessageMenu(QPointer<QQuickItem> context, QPointF at, ChatItem item, ListScope scope) {
  if (!context || !scope.node) co_return;
  QQuickWindow* window = context->window();
  QQuickItem* top = window != nullptr ? window->contentItem() : nullptr;
  if (top == nullptr || top->width() <= 0 || top->height() <= 0) co_return;
  // The menu hangs from the window's outermost view (the root view), so it takes the
  // controls' style set there; its place is in window coordinates.
  QQuickItem* host = context.data();
  while (host->parentItem() != nullptr && host->parentItem() != top) host = host->parentItem();
  QQmlEngine* engine = qmlEngine(context);
  if (engine == nullptr) co_return;

  ChatNode& node = *scope.node;
  const MenuPlan plan = menuPlan(node, item, scope);
  // The state has no parent yet, so the failure path below must delete it by hand; after setParent
  // the menu owns it.
  auto* state = new MessageMenuState(plan, countsFor(item, node.identity().id()));
  QQmlEngine::setObjectOwnership(state, QQmlEngine::CppOwnership);
  QPointer<ChatNode> nodeRef = scope.node;
  const QString conversation = item.peer(), id = item.id();
  // Captures a weak node and two strings, so hearts fired during a long hold need neither the row
  // nor the scope. With the node gone it answers 0, as heart() does without a callback.
  state->onHeart = [nodeRef, conversation, id](const QString& emoji) {
    return nodeRef ? nodeRef->reactions().addReaction(conversation, id, emoji) : 0;
  };

  QQmlComponent component(engine, app_module::fileUrl(QStringLiteral("conversation/MessageMenu.qml")),
                          QQmlComponent::PreferSynchronous);
  QQmlContext* parentContext = qmlContext(context) != nullptr ? qmlContext(context) : engine->rootContext();
  // beginCreate stops before the object is completed, which leaves room to set owners and initial
  // properties; completeCreate then finishes it with menuState already in place.
  QObject* menu = component.isReady() ? component.beginCreate(parentContext) : nullptr;
  if (menu == nullptr) {
    AppLog::info(QStringLiteral("Không mở được trình đơn tin nhắn: ") + component.errorString());
    delete state;
    co_return;
  }
  QQmlEngine::setObjectOwnership(menu, QQmlEngine::CppOwnership);
  // The state belongs to the menu and the menu to the window's content item, so deleting either
  // owner takes the rest along and no separate delete of the state is needed.
  state->setParent(menu);
  menu->setParent(top);
  // The QObject parent set above governs lifetime; the "parent" property here is the visual one.
  // Its coordinates are relative to host: with host at (0, 40) in the window, a click at (100,
  // 200) gives x 100, y 160.
  component.setInitialProperties(menu, {{QStringLiteral("menuState"), QVariant::fromValue(state)},
                                        {QStringLiteral("parent"), QVariant::fromValue(host)},
                                        {QStringLiteral("x"), host->mapFromScene(at).x()},
                                        {QStringLiteral("y"), host->mapFromScene(at).y()}});
  component.completeCreate();
  QPointer<QObject> menuRef(menu);
  // A menu destroyed with its window before it closed counts as dismissed (the state
  // goes with it and answers nothing).
  QCoro::Task<std::optional<QString>> closing = state->closed();
  // Opening runs QML code that may close or destroy the menu, so the waiting task was taken
  // beforehand and state is not touched from here on.
  QMetaObject::invokeMethod(menu, "open");
  const std::optional<QString> value = co_await std::move(closing);
  // The wait may resume from inside finish(), called by the menu itself, so the menu is deleted
  // later rather than at once. menuRef is null if the window already took it.
  if (menuRef) menuRef->deleteLater();
  if (!value) co_return;
  QCoro::Task<void> acting = _act(context, *value, item, scope);
  co_await std::move(acting);
}

// The parameters live in the coroutine's frame, so item and the reference to scope.actions stay
// valid across the waits. A value that matches no branch does nothing.
QCoro::Task<void> _act(QPointer<QQuickItem> context, QString value, ChatItem item, ListScope scope) {
  ChatNode* node = scope.node.data();
  if (node == nullptr) co_return;
  const QString conversation = item.peer();
  if (value.startsWith(kReact)) {
    node->reactions().toggleReaction(conversation, item.id(), value.mid(kReact.size()));
    co_return;
  }
  const MessageActions& a = scope.actions;
  if (value == QLatin1String("reply")) {
    if (a.onReply) a.onReply(item);
  } else if (value == QLatin1String("forward")) {
    if (a.onForward) a.onForward(item);
  } else if (value == QLatin1String("pin")) {
    if (a.onTogglePin) a.onTogglePin(item);
  } else if (value == QLatin1String("open_link") || value == QLatin1String("copy_link")) {
    // Extracts the links again from the same copied text, so the first one is the link the menu's
    // label meant. The clipboard gets its normalized form, while opening passes it on as found.
    const QStringList links = LinkableText::extractUrls(item.text().value_or(QString()));
    if (links.isEmpty()) co_return;
    if (value == QLatin1String("copy_link")) {
      putOnClipboard(LinkableText::normalizeUrl(links.first()));
    } else {
      QCoro::Task<void> opening = LinkableText::defaultOpenUrl(links.first());
      co_await std::move(opening);
    }
  } else if (value == QLatin1String("copy")) {
    putOnClipboard(item.text().value_or(QString()));
  } else if (value == QLatin1String("save_out")) {
    // file() may be null, so it is tested before the dereference; the FileInfo is then copied into
    // the saving task.
    if (stillShown(context) && item.file()) {
      QCoro::Task<void> saving = _luuRaNgoai(context, *item.file());
      co_await std::move(saving);
    }
  } else if (value == QLatin1String("save_cloud")) {
    if (stillShown(context)) {
      QCoro::Task<void> saving = _luuVaoCloud(context, scope.node, item);
      co_await std::move(saving);
    }
  } else if (value == QLatin1String("recall")) {
    QCoro::Task<void> recalling = node->recall(conversation, item.id());
    co_await std::move(recalling);
  } else if (value == QLatin1String("delete")) {
    QCoro::Task<void> deleting = node->deleteLocally(conversation, item.id());
    co_await std::move(deleting);
  } else if (value == QLatin1String("report")) {
    // An item without an author is reported under its conversation's id.
    const QString author = item.author().value_or(item.peer());
    if (!stillShown(context)) co_return;
    QCoro::Task<void> reporting =
        privacy::reportAbuse(context.data(), node, author, node->groups().memberName(author), item.text());
    co_await std::move(reporting);
  }
}

// Catches every error itself and turns it into a notice, so a failed save does not reach _act.
QCoro::Task<void> _luuRaNgoai(QPointer<QQuickItem> context, FileInfo file) {
  const QString path = file.path.value_or(QString());
  std::optional<QString> saved;
  try {
    QCoro::Task<std::optional<QString>> saving = widgets::saveFileOut(path, file.name);
    saved = co_await std::move(saving);
  } catch (...) {
    if (stillShown(context))
      _bao(context.data(),
           QCoreApplication::translate("message_menu", "Không lưu được: ") + async::describe(std::current_exception()));
    co_return;
  }
  // An empty answer ends without a notice.
  if (!saved || !stillShown(context)) co_return;
  // "Mở thư mục" shows the copy just saved, in the folder the notice names.
  std::function<void()> reveal;
  // The path is cut out of the answer's text: "Đã lưu vào /tmp/a.pdf" gives "/tmp/a.pdf". The
  // prefix must stay the same as the one widgets writes, translation included; otherwise reveal
  // stays empty and the notice appears without its button.
  if (saved->startsWith(kSavedPrefix())) {
    const QString target = saved->mid(kSavedPrefix().size());
    reveal = [target] {
      async::guard(QStringLiteral("mở thư mục"),
                   [target]() -> QCoro::Task<void> { co_await widgets::revealPath(target); });
    };
  }
  _bao(context.data(), *saved, std::move(reveal));
}

// Saving to the cloud is a forward whose only recipient is the user's own id. Only
// ChatActionException becomes a notice here; other errors pass on to the awaiting _act.
QCoro::Task<void> _luuVaoCloud(QPointer<QQuickItem> context, QPointer<ChatNode> node, ChatItem item) {
  if (!node) co_return;
  try {
    QCoro::Task<QList<ChatItem>> forwarding =
        node->extras().forward(item.peer(), item.id(), QStringList{node->identity().id()});
    co_await std::move(forwarding);
  } catch (const ChatActionException& refused) {
    if (stillShown(context)) _bao(context.data(), refused.message());
    co_return;
  }
  if (stillShown(context))
    _bao(context.data(), QCoreApplication::translate("message_menu", "Đã lưu vào Cloud của tôi."));
}

void _bao(QObject* context, const QString& text, std::function<void()> moThuMuc) {
  auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(context));
  if (host == nullptr) return;
  // The folder's notice goes with the conversation screen that offered it.
  QObject* screen = nullptr;
  // Climbs from the bubble to the nearest ancestor named "chatView". A context that is no
  // QQuickItem, or lies outside such a screen, leaves screen null.
  for (auto* item = qobject_cast<QQuickItem*>(context); item != nullptr && screen == nullptr; item = item->parentItem())
    if (item->objectName() == QLatin1String("chatView")) screen = item;
  // An empty function tests false, which selects the timed notice.
  if (moThuMuc)
    host->showAction(text, QCoreApplication::translate("message_menu", "Mở thư mục"), std::move(moThuMuc), screen);
  else
    host->showFor(text, kNoticeMs);
}

}  // namespace message_list

// Each entry's map carries the state itself, so a QML delegate can call choose() through its own
// model data.
MessageMenuState::MessageMenuState(const message_list::MenuPlan& plan, QVariantMap counts, QObject* parent)
    : QObject(parent), _reactions(plan.reactions), _counts(std::move(counts)) {
  for (const message_list::MenuEntry& e : plan.entries)
    _entries.append(QVariantMap{{QStringLiteral("value"), e.value},
                                {QStringLiteral("icon"), e.icon},
                                {QStringLiteral("label"), e.label},
                                {QStringLiteral("state"), QVariant::fromValue(static_cast<QObject*>(this))}});
}

MessageMenuState::~MessageMenuState() { _closed.complete(std::nullopt); }

// choose() must come before this call. An empty _triggered means dismissed, so no entry may use an
// empty value.
void MessageMenuState::finish() {
  if (_triggered.isEmpty())
    _closed.complete(std::nullopt);
  else
    _closed.complete(_triggered);
}
