#pragma once
// The people, groups and messages the conversation tests start from: contacts 1 (Hương)
// and 2 (Đức), a stranger 3, a blocked contact 4; a group with roles (owner 1, deputy 2
// unless told otherwise), a group the user left; a few messages in each.
#include <QList>
#include <QString>
#include <QTest>
#include <initializer_list>
#include <utility>

#include "chat_scene.h"
#include "node/chat_node.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "records/groups.h"
#include "stored_item.h"

namespace chat_test {

inline const QString kGroupId = uuidOf(900);
inline const QString kLeftGroupId = uuidOf(901);

inline void onboarded(AppSettings& s) { s.onboarded = true; }

// A group "Phòng Kế toán" of Hương, Đức and Trang, with the user as a member or not; the
// owner and the deputies as given (the user's own id may be among them).
inline Group makeGroup(ChatNode& node, const QString& gid, bool member, int version = 1,
                       const QString& owner = peerIdOf(1), const QStringList& deputies = {peerIdOf(2)},
                       std::optional<QString> pic = std::nullopt) {
  const QString me = node.identity().id();
  GroupMembers members;
  if (member) members.insertOrAssign(me, QStringLiteral("Tôi"));
  members.insertOrAssign(peerIdOf(1), QStringLiteral("Nguyễn Thị Hương"));
  members.insertOrAssign(peerIdOf(2), QStringLiteral("Trần Văn Đức"));
  members.insertOrAssign(peerIdOf(5), QStringLiteral("Vũ Thu Trang"));
  GroupCreateOptions options;
  for (const QString& d : deputies) options.admins.insert(d);
  options.ownerId = owner;
  return nodetest::NodeHarness::run(
      Group::create(node.identity(), me, gid, members, QStringLiteral("Phòng Kế toán"), pic, version, options));
}

inline void seed(ChatNode& node) {
  for (const auto& [n, name] : QList<std::pair<int, QString>>{{1, QStringLiteral("Nguyễn Thị Hương")},
                                                              {2, QStringLiteral("Trần Văn Đức")},
                                                              {4, QStringLiteral("Phạm Quốc Bảo")}})
    node.addContact(peerIdOf(n), name);
  inside(node)._peer(peerIdOf(3), QStringLiteral("Người lạ Khánh"));
  node.settings().blocked = {peerIdOf(4)};
  node.store().putGroup(makeGroup(node, kGroupId, true));
  node.store().putGroup(makeGroup(node, kLeftGroupId, false));
  qint64 ts = node.clock().nowMs() - 3'600'000;
  int n = 1;
  auto add = [&](const QString& conv, bool out, const QString& text, std::optional<QString> author = std::nullopt) {
    ChatItem item(uuidOf(n++), out, conv, models::timeFromMs(ts += 60'000),
                  {.text = text, .status = out ? MessageStatus::seen : MessageStatus::delivered, .author = author});
    putItem(node, item);
    return item;
  };
  add(peerIdOf(1), false, QStringLiteral("Chị gửi lại bản hợp đồng giúp em với 🙏"));
  add(peerIdOf(1), true, QStringLiteral("Ừ, chị gửi ngay đây."));
  add(peerIdOf(3), false, QStringLiteral("Chào bạn, mình là Khánh bên phòng IT."));
  add(peerIdOf(4), false, QStringLiteral("Alo?"));
  add(QStringLiteral("g_") + kGroupId, false, QStringLiteral("Họp lúc 9 giờ nhé cả nhà"), peerIdOf(1));
  add(QStringLiteral("g_") + kGroupId, true, QStringLiteral("Dạ, em nhớ rồi"));
  add(node.identity().id(), true, QStringLiteral("Ghi chú: mật khẩu wifi phòng họp"));
  Q_EMIT node.changes();
}

}  // namespace chat_test
