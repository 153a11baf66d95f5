/*
 * Keeps the typed update address in a field of its own, filled from the draft on opening, and
 * lists the versions the node reports. The address has its own signal, so a dialog repaint does
 * not make the text field read again.
 */
#include "settings_updates.h"

#include "node/chat_node.h"
#include "settings_dialog.h"
#include "update_dialog.h"

void UpdateSettingsPart::opened() {
  _updateUrl = draft().updateUrl;
  emit fieldsChanged();
}

void UpdateSettingsPart::setUpdateUrl(const QString& text) {
  // Stops a value written back by the QML binding from emitting again.
  if (text == _updateUrl) return;
  _updateUrl = text;
  emit fieldsChanged();
}

QVariantList UpdateSettingsPart::versions() const {
  QVariantList rows;
  ChatNode* chat = chatNode();
  if (chat == nullptr) return rows;
  const OrderedMap<QString, int> around = chat->versionsAround();
  for (const auto& [version, count] : around)
    rows.append(QVariantMap{{QStringLiteral("text"), tr("Bản %1: %2 máy").arg(version).arg(count)},
                            {QStringLiteral("current"), version == settings_dialog::runningVersion()}});
  return rows;
}

void UpdateSettingsPart::checkNow() {
  launch<UpdateSettingsPart>(this, QStringLiteral("kiểm tra bản mới"),
                             [](UpdateSettingsPart* s) { return s->_checkNow(); });
}

QCoro::Task<void> UpdateSettingsPart::_checkNow() {
  QPointer<UpdateSettingsPart> self(this);
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  // The address is saved at once, whether or not the dialog is saved later.
  const QString address = _updateUrl.trimmed();
  // This must finish before the check starts, because checkForUpdates reads the address from the
  // live settings, not from this part.
  QCoro::Task<void> applying = settings_part::applyToLive(node, [address](AppSettings& s) { s.updateUrl = address; });
  co_await std::move(applying);
  if (!self || !self->shown() || !node) co_return;
  QCoro::Task<void> checking = update_ui::checkForUpdates(self->view(), node, false);
  co_await std::move(checking);
}
