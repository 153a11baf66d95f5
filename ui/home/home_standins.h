#pragma once
// STAND-INS for what the home page reaches of screens and node operations that are not
// there yet. Each keeps the real name and signature; remove it when the real one lands.
//
//   node_ops::createGroup, typingIn        node operations the home page reaches this way for now
//
// The real update check (update_ui::checkForUpdates), diagnostics dialog
// (diagnostics_dialog::showDiagnostics) and settings dialog (settings_dialog::showSettings)
// are included for the screens that reach them through this header.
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
#include "settings_dialog.h"
#include "update_dialog.h"

// Node operations the home page calls that the node does not offer yet.
namespace node_ops {
// The node's group creation.
QCoro::Task<Group> createGroup(ChatNode& node, QString name, QStringList memberIds);
// Who is typing in the conversation.
QStringList typingIn(ChatNode& node, const QString& conversation);
}  // namespace node_ops
