#pragma once
// The diagnostics dialog "Chẩn đoán": a plain-text summary of this installation (version,
// identity, port, network cards, peers, groups, relay, folders, log file) followed by the
// newest lines of the log, for the user to copy and send to an administrator. It holds no
// message content.
//
// The summary is computed from the live node on every repaint and again by "Chép"; the
// dialog does not follow node changes. The list of network cards is read once, off the
// event loop, when the dialog opens.
//
// The diagnostics dialog (`DiagnosticsState` under `DiagnosticsDialog.qml`) computes its summary from the live node on
// every repaint and again for "Chép"; the network cards are read once on a worker thread (`QNetworkInterface`;
// `setInterfaceSourceForTesting`), IPv4 only, loopback and link-local left out.
#include <QCoreApplication>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcorotask.h>

#include "node_view_model.h"

class ChatNode;

namespace diagnostics_dialog {

// Shows the dialog for the node over the window that shows the context; completes when
// it closes.
QCoro::Task<void> showDiagnostics(QObject* context, ChatNode* node);

// One network interface with its addresses, as the system lists them.
struct NetInterface {
  QString name;
  QList<QHostAddress> addresses;
};
// "<name>: <address>" for every IPv4 address of every interface in order, loopback and
// link-local addresses left out.
QStringList interfaceLines(const QList<NetInterface>& interfaces);

// The summary: eleven lines, an empty line, the newest 60 log lines newest first; joined
// by line feeds.
QString summary(ChatNode& node, const QStringList& interfaces);

inline constexpr int kLogLines = 60;
inline QString kTitle() { return QCoreApplication::translate("diagnostics_dialog", "Chẩn đoán"); }
inline QString kIntro() {
  return QCoreApplication::translate(
      "diagnostics_dialog", "Gửi thông tin này cho người quản trị khi cần hỗ trợ. Không có nội dung tin nhắn ở đây.");
}
inline QString kOpenFolderLabel() { return QCoreApplication::translate("diagnostics_dialog", "Mở thư mục dữ liệu"); }
inline QString kCopyLabel() { return QCoreApplication::translate("diagnostics_dialog", "Chép"); }
inline QString kCloseLabel() { return QCoreApplication::translate("diagnostics_dialog", "Đóng"); }
inline QString kCopiedNotice() {
  return QCoreApplication::translate("diagnostics_dialog", "Đã chép thông tin chẩn đoán");
}
inline QString kNoLogFile() { return QCoreApplication::translate("diagnostics_dialog", "chưa ghi"); }
inline QString kNoRelay() { return QCoreApplication::translate("diagnostics_dialog", "không dùng"); }
inline QString kCallAdvice() {
  return QCoreApplication::translate(
      "diagnostics_dialog",
      "Nếu không gọi được: kiểm tra Settings > Privacy > Microphone/Camera đã bật cho ứng dụng máy tính.");
}

// Where the dialog reads the interfaces from (the system's, off the loop, by default).
using InterfaceSource = std::function<QCoro::Task<QList<NetInterface>>()>;
void setInterfaceSourceForTesting(InterfaceSource source);

}  // namespace diagnostics_dialog

// The view-model of DiagnosticsDialog.qml.
// The view: the dialog's own item (the interface list and notices only while it is shown).
class DiagnosticsState : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString summary READ summary NOTIFY repaint)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString intro READ intro CONSTANT)
  Q_PROPERTY(QString openFolderLabel READ openFolderLabel CONSTANT)
  Q_PROPERTY(QString copyLabel READ copyLabel CONSTANT)
  Q_PROPERTY(QString closeLabel READ closeLabel CONSTANT)

 public:
  using NodeViewModel::NodeViewModel;
  // Computed afresh on every read.
  QString summary() const;
  QString title() const { return diagnostics_dialog::kTitle(); }
  QString intro() const { return diagnostics_dialog::kIntro(); }
  QString openFolderLabel() const { return diagnostics_dialog::kOpenFolderLabel(); }
  QString copyLabel() const { return diagnostics_dialog::kCopyLabel(); }
  QString closeLabel() const { return diagnostics_dialog::kCloseLabel(); }
  const QStringList& interfaces() const { return _interfaces; }

  // The content's size for a window of that size: min(640, W - 64) x min(480, H - 220).
  Q_INVOKABLE static double contentWidth(double windowWidth);
  Q_INVOKABLE static double contentHeight(double windowHeight);
  // "Mở thư mục dữ liệu": the profile's data folder in the file manager.
  Q_INVOKABLE void openDataFolder();
  // "Chép": the summary computed now on the clipboard, then (while shown) the notice.
  Q_INVOKABLE void copy();
  // Gives every line of a TextEdit's document (its textDocument) that line height.
  Q_INVOKABLE void spaceLines(QObject* textDocument, double factor) const;

 Q_SIGNALS:
  void repaint();

 protected:
  void nodeSet() override;

 private:
  QCoro::Task<void> _load();

  QStringList _interfaces;
  bool _loadStarted = false;
};
