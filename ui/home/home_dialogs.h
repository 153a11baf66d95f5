#pragma once
// The dialogs the home page and its panes open: the update check
// (update_ui::checkForUpdates), diagnostics (diagnostics_dialog::showDiagnostics), settings
// (settings_dialog::showSettings), adding a person, the group members and the own QR code.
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
