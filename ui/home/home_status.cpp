/*
 * Turns the node's current state into the texts and flags of the status region. A refresh copies
 * identity, unread total and storage error, derives the other banners and the status line from
 * them and the node, and signals once after the last field is set, so a reader woken by it sees
 * one consistent set. The badges are not stored but formatted from the unread total on each read.
 */
#include "home_status.h"

#include <QCoreApplication>

#include "conversation_list.h"
#include "home_page.h"
#include "node/chat_node.h"

namespace home_status {

StatusLine statusLine(std::optional<BridgeState> state) {
  // No state, as refresh() passes for a node without a bridge, reads as off.
  switch (state.value_or(BridgeState::off)) {
    case BridgeState::off:
      return {QCoreApplication::translate("home_status", "Đang dùng mạng nội bộ"), QStringLiteral("lan"), false};
    case BridgeState::connecting:
      return {QCoreApplication::translate("home_status", "Đang kết nối Internet…"), QStringLiteral("lan"), false};
    case BridgeState::online:
      return {QCoreApplication::translate("home_status", "Sẵn sàng kết nối qua Internet"), QStringLiteral("cloud_done"),
              false};
    case BridgeState::failed:
      return {QCoreApplication::translate("home_status", "Kết nối Internet cần kiểm tra"), QStringLiteral("lan"), true};
  }
  return {};
}

}  // namespace home_status

QString HomeStatus::railBadge() const { return conversation_list::badgeText(_totalUnread, true); }
QString HomeStatus::barBadge() const { return conversation_list::badgeText(_totalUnread, false); }

void HomeStatus::refresh(ChatNode& node) {
  _ownId = node.identity().id();
  _ownName = node.identity().name();
  _totalUnread = node.totalUnread();
  _storageBanner = node.storageError().value_or(QString());
  _nameBanner = conversation_list::namedAfterMachine(_ownName, home_page::machineName())
                    ? tr("Đồng nghiệp đang thấy bạn là \"") + _ownName + tr("\". Bấm để đặt tên thật.")
                    : QString();
  // With "0.31.0" from the node the banner names 0.31.0 and the running 0.30.2; without a value
  // this refresh clears it.
  const std::optional<QString> newer = node.newerVersionAround();
  _versionBanner = newer ? tr("Máy khác đang chạy bản ") + *newer + tr(". Bạn đang dùng ") +
                               home_page::kRunningVersion + QStringLiteral(".")
                         : QString();
  const BridgeClient* bridge = node.bridge();
  _status = home_status::statusLine(bridge != nullptr ? std::optional<BridgeState>(bridge->state()) : std::nullopt);
  emit changed();
}
