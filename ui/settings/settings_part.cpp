/*
 * Gives the dialog's parts their access to the dialog's state, and gives actions that skip the
 * draft a way to edit the node's live settings.
 */
#include "settings_part.h"

#include "node/chat_node.h"
#include "settings_dialog.h"

SettingsPart::SettingsPart(SettingsDialogState& dialog) : QObject(&dialog), _dialog(dialog) {
  // Signal to signal: one part's repaint() emits on the dialog, so its sibling parts announce
  // changed too and their rows stay in step.
  connect(&dialog, &SettingsDialogState::repaint, this, &SettingsPart::changed);
}

ChatNode* SettingsPart::chatNode() const { return _dialog.chatNode(); }
AppSettings& SettingsPart::draft() const { return _dialog._draft; }
QQuickItem* SettingsPart::view() const { return _dialog.view(); }
bool SettingsPart::shown() const { return _dialog.shown(); }
void SettingsPart::toast(const QString& text) const { _dialog.showNotice(text); }
void SettingsPart::repaint() const { emit _dialog.repaint(); }

namespace settings_part {

QCoro::Task<void> applyToLive(QPointer<ChatNode> node, std::function<void(AppSettings&)> edit) {
  if (!node) co_return;
  AppSettings edited = node->settings().copy();
  edit(edited);
  QCoro::Task<void> applying = node->applySettings(std::move(edited));
  co_await std::move(applying);
}

}  // namespace settings_part
