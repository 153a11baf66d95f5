#pragma once
// The base of the settings dialog's parts (SettingsDialogState.connection, .sounds, .lock,
// .updates, .profile): what a part reaches of the dialog it belongs to (the node, the
// draft, the dialog's item), the dialog's one repaint as every part's `changed`, and the
// two moments of the draft: taken when the dialog opens, written into the settings that
// "Lưu" hands to the node.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcorotask.h>

#include "async.h"
#include "store/settings.h"

class ChatNode;
class SettingsDialogState;

class SettingsPart : public QObject {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  // Made by the dialog, which it lives in.
  explicit SettingsPart(SettingsDialogState& dialog);

  // The draft was taken from the live settings.
  virtual void opened() {}
  // What the part edits outside the draft goes into the settings to save.
  virtual void fill(AppSettings& edited) const { Q_UNUSED(edited); }

 Q_SIGNALS:
  // Every row of the dialog reads anew.
  void changed();

 protected:
  ChatNode* chatNode() const;
  AppSettings& draft() const;
  QQuickItem* view() const;
  bool shown() const;
  void toast(const QString& text) const;
  // The dialog's repaint: every part's `changed`.
  void repaint() const;
  // Runs the part's work guarded (logged as "Lỗi khi <what>: ..."), unless the part is
  // gone by the time it starts.
  template <typename Part>
  static void launch(Part* part, const QString& what, std::function<QCoro::Task<void>(Part*)> work) {
    QPointer<Part> self(part);
    async::guard(what, [self, work]() -> QCoro::Task<void> {
      if (!self) co_return;
      QCoro::Task<void> running = work(self.data());
      co_await std::move(running);
    });
  }

 private:
  SettingsDialogState& _dialog;
};

namespace settings_part {
// The at-once actions: an edit of a fresh copy of the LIVE settings (never the draft),
// applied through the node.
QCoro::Task<void> applyToLive(QPointer<ChatNode> node, std::function<void(AppSettings&)> edit);
}  // namespace settings_part
