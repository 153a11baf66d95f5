#pragma once
// STAND-INS for what the home page reaches of screens and node operations that are not
// there yet. Each keeps the real name and signature; remove it when the real one lands.
//
//   settings_dialog::showSettings          the settings dialog (a problem dialog)
//   SettingsSection                        the settings dialog's sections
//   ChatViewController                     the trigger of the conversation screen's search
//   home/ChatViewStandin.qml               the conversation screen (ChatView)
//   node_ops::createGroup, typingIn        node operations the home page reaches this way for now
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

// The home page's trigger of the embedded conversation screen's search.
class ChatViewController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home page")
 public:
  using QObject::QObject;
  void openSearch() {
    ++_searches;
    emit searchRequested();
  }
  int searchesForTesting() const { return _searches; }

 Q_SIGNALS:
  void searchRequested();

 private:
  int _searches = 0;
};

// Node operations the home page calls that the node does not offer yet.
namespace node_ops {
// The node's group creation.
QCoro::Task<Group> createGroup(ChatNode& node, QString name, QStringList memberIds);
// Who is typing in the conversation.
QStringList typingIn(ChatNode& node, const QString& conversation);
}  // namespace node_ops

// The conversation screen stand-in's back button (the route above the home page goes).
class ChatViewStandinHelper : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ChatViewStandinHelper)
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE void back(QObject* view) const;
};
