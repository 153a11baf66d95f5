#pragma once
// The message menu: the actions that fit one message (quick reactions, reply, forward,
// pin, links, copy, saving the file, recall, local delete, abuse report).
//
// It opens on a secondary click or a long press on a bubble, from the "Thao tác khác"
// hover button and from a picture of a picture grid. The item is copied when the menu
// opens; the chosen action runs after the menu closed, on that copy, and every action
// that needs the screen afterwards first checks that the bubble is still shown.
//
// The menu (MessageMenu.qml) is a pop-up of the window's own scene, kept inside the
// window; the task awaits its closing and reads the value it stored (no nested event
// loop). Like every menu of the app it lies below the call overlay's reach: the overlay
// closes open pop-ups when it appears, and so does the lock.
//
// The message menu (`message_list::_showMessageMenu`) copies the item when it opens, builds its entries in C++
// (`message_list::menuPlan`), creates `MessageMenu.qml` as a pop-up of the window's scene hung from the root view
// (kept inside the window, `margins: 0`), and awaits the menu state's completion, which `closed` sets with the value
// the chosen entry stored (a state destroyed first answers "dismissed"); the action then runs on the copy, re-checking
// after each wait that the bubble is still shown. Its entries carry no check or arrow indicator (Qt 6.4's Material
// menu items leak their indicator pictures). Menus lie below the call overlay: the overlay's `PopupGuard` closes the
// window's pop-ups when a call card or stage appears, and locking closes them too. The screen hands the list its
// `MessageActions` on every rebuild, with no reply callback while the user may not write. A held quick reaction puts a
// `HeartBurst` into the window's overlay (`Overlay.overlay`) at a high z, above every pop-up, taking no input; each
// heart adds one reaction. The burst reads the desktop's animation setting (the portal's `org.gnome.desktop.interface`
// `enable-animations`, through `system_appearance::portalSetting`): reduced, it draws nothing and fires every 120 ms
// on the injectable clock. Its numbers come from our own seed-7 splitmix64 with a 53-bit [0, 1) conversion, so every
// platform draws the same hearts. Notices may name their time (`NoticeHost::showFor`, 6 s for the menu's) or carry an
// action (`showAction`: "Hoàn tác", "Mở thư mục") that stays until used or closed; "Mở thư mục" after "Lưu về máy"
// shows the saved copy.
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcorotask.h>

#include "async.h"
#include "records/models.h"

class ChatNode;

// The reply, forward and pin callbacks of the conversation screen; each may be absent
// (no reply where the user cannot write).
struct MessageActions {
  std::function<void(const ChatItem&)> onReply;
  std::function<void(const ChatItem&)> onForward;
  std::function<void(const ChatItem&)> onTogglePin;
};

// What a row hands the menu: the node, the callbacks and the pinned ids.
struct ListScope {
  QPointer<ChatNode> node;
  MessageActions actions;
  QSet<QString> pinnedIds;
};

namespace message_list {

// One entry: its value (a text key), a Material icon name ("_outlined" at its end: the
// glyph drawn as an outline) and the label.
struct MenuEntry {
  QString value;
  QString icon;
  QString label;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
MenuEntry _menuEntry(const QString& value, const QString& icon, const QString& label);

// What the menu shows for the item: the quick reactions row (live items) and the entries
// in their order, each under its condition.
struct MenuPlan {
  bool reactions = false;
  QList<MenuEntry> entries;
};
MenuPlan menuPlan(ChatNode& node, const ChatItem& item, const ListScope& scope);

// Opens the menu at that window position and carries out the chosen action; ends when
// both are done. Nothing when the context's window has no laid-out content.
QCoro::Task<void> _showMessageMenu(QPointer<QQuickItem> context, QPointF at, ChatItem item, ListScope scope);
// Runs the chosen value's action (the second half of _showMessageMenu).
QCoro::Task<void> _act(QPointer<QQuickItem> context, QString value, ChatItem item, ListScope scope);
// "Lưu về máy": a copy where the user chooses; the notice offers to show the copy.
QCoro::Task<void> _luuRaNgoai(QPointer<QQuickItem> context, FileInfo file);
// "Lưu vào Cloud của tôi": a forwarded copy into the own notes.
QCoro::Task<void> _luuVaoCloud(QPointer<QQuickItem> context, QPointer<ChatNode> node, ChatItem item);
// The notice at the bottom of the window for 6 s, or with "Mở thư mục" until used or
// dismissed.
inline constexpr qint64 kNoticeMs = 6000;
void _bao(QObject* context, const QString& text, std::function<void()> moThuMuc = {});

}  // namespace message_list

// The open menu's state, handed to MessageMenu.qml: its entries (value, icon, label and
// this state, which the entry tells when chosen), the quick reactions' own counts and the
// value it closed with.
class MessageMenuState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the message menu")
  Q_PROPERTY(QVariantList entries READ entries CONSTANT)
  Q_PROPERTY(bool reactions READ reactions CONSTANT)
  Q_PROPERTY(QVariantMap counts READ counts CONSTANT)

 public:
  MessageMenuState(const message_list::MenuPlan& plan, QVariantMap counts, QObject* parent = nullptr);
  // Gone before the menu told how it closed: dismissed.
  ~MessageMenuState() override;
  QVariantList entries() const { return _entries; }
  bool reactions() const { return _reactions; }
  QVariantMap counts() const { return _counts; }
  // An entry was chosen: the value the menu closes with (the last choice counts).
  Q_INVOKABLE void choose(const QString& value) { _triggered = value; }
  // The menu closed, with the value chosen, or dismissed when there was none.
  Q_INVOKABLE void finish();
  // One more reaction during a hold (the row's onHeart).
  Q_INVOKABLE int heart(const QString& emoji) { return onHeart ? onHeart(emoji) : 0; }
  QCoro::Task<std::optional<QString>> closed() const { return _closed.wait(); }

  std::function<int(const QString&)> onHeart;

 private:
  QVariantList _entries;
  bool _reactions = false;
  QVariantMap _counts;
  QString _triggered;
  async::Completion<std::optional<QString>> _closed;
};
