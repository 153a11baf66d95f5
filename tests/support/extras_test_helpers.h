#pragma once
// Small helpers of the node tests of replies, pins, forwarding and cards: a signed group of
// the given members (the owner's version 1), and the refusal text of an action (a
// ChatActionException's message, "" when the action went through).
#include <QList>
#include <QString>
#include <functional>

#include "node/chat_node.h"
#include "node_harness.h"
#include "records/groups.h"
#include "test_ids.h"

namespace nodetest {

inline Group makeGroup(const Identity& owner, const QList<QString>& members) {
  GroupMembers list;
  for (const QString& id : members) list.insertOrAssign(id, QStringLiteral("Thành viên"));
  return NodeHarness::run(Group::create(owner, owner.id(), newId(), list, QStringLiteral("Nhóm thử"), std::nullopt, 1));
}

template <typename T>
QString refusalOf(QCoro::Task<T> task) {
  try {
    NodeHarness::run(std::move(task));
  } catch (const ChatActionException& e) {
    return e.message();
  }
  return {};
}

inline QString refusalOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const ChatActionException& e) {
    return e.message();
  }
  return {};
}

}  // namespace nodetest
