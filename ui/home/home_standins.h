#pragma once
// STAND-INS for what the home page reaches of screens and node operations that are not
// there yet. Each keeps the real name and signature; remove it when the real one lands.
//
//   settings_dialog::showSettings          the settings dialog (a problem dialog)
//   SettingsSection                        the settings dialog's sections
//   node_ops::createGroup, typingIn        node operations the home page reaches this way for now
//   call_ops::startCall                    CallController::startCall
//
// The real update check (update_ui::checkForUpdates) and diagnostics dialog
// (diagnostics_dialog::showDiagnostics) are included for the screens that reach them
// through this header.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "add_person.h"
#include "chat_parts.h"
#include "diagnostics_dialog.h"
#include "member_dialogs.h"
#include "node/chat_node.h"
#include "qr_view.h"
#include "update_dialog.h"

// The seven sections of the settings dialog, in index order.
enum class SettingsSection { connection, privacy, notifications, lock, updates, profile, appearance };

namespace settings_dialog {
QCoro::Task<void> showSettings(QObject* context, ChatNode* node, SettingsSection section = SettingsSection::profile);
// Tests: the section the dialog was last opened at, and how often it was opened.
std::optional<SettingsSection> lastSectionForTesting();
int openedForTesting();
void resetForTesting();
}  // namespace settings_dialog

// Node operations the home page calls that the node does not offer yet.
namespace node_ops {
// The node's group creation.
QCoro::Task<Group> createGroup(ChatNode& node, QString name, QStringList memberIds);
// Who is typing in the conversation.
QStringList typingIn(ChatNode& node, const QString& conversation);
}  // namespace node_ops

class CallController;
namespace call_ops {
// CallController::startCall (the call controller's stand-in has none yet): does nothing.
QCoro::Task<void> startCall(CallController* controller, QString peerId, CallMedia media);
// Tests: the calls asked for ("<peer>/<audio|video>").
QStringList callsForTesting();
void resetForTesting();
}  // namespace call_ops
