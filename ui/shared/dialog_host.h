#pragma once
// The machinery behind dialogs::showModal: finding the dialog layer of a context, making
// the dialog item in it, and waiting for its answer.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <qcorotask.h>

#include "async.h"

class QQuickItem;
class QQuickWindow;

namespace dialogs {

// One open dialog. open() makes the dialog in the layer of the context's window and
// watches it; answer() completes (queued, on the event loop) with the answer of its
// `finished` signal, or with an invalid QVariant as soon as the dialog, the layer or the
// window is destroyed or the dialog leaves its window. Destroying the session removes
// the dialog when it is still there and gives the focus back.
class DialogSession : public QObject {
  Q_OBJECT

 public:
  // Null when no dialog could be shown (reported as a UI error).
  // `qmlFile` is a file of the app's module (app_module::fileUrl, the folder "shared" by
  // default); `url` any address of a QML file.
  static std::unique_ptr<DialogSession> open(QObject* context, const QString& qmlFile, const QVariantMap& properties);
  static std::unique_ptr<DialogSession> open(QObject* context, const QUrl& url, const QVariantMap& properties);
  ~DialogSession() override;

  QCoro::Task<QVariant> answer() const { return _done.wait(); }
  // Removes the dialog (when still there) and gives the focus back to the item that had
  // it before, unless another dialog holds the focus now.
  void close();

  QQuickItem* dialog() const { return _dialog; }

 private Q_SLOTS:
  void onFinished(const QVariant& answer);

 private:
  DialogSession() = default;
  void _end(const QVariant& answer);

  async::Completion<QVariant> _done;
  QPointer<QQuickItem> _dialog;
  QPointer<QQuickItem> _layer;
  QPointer<QQuickWindow> _window;
  QPointer<QQuickItem> _previousFocus;
  bool _closed = false;
};

// The dialog layer that showModal uses for this context, or null.
QQuickItem* dialogLayerFor(QObject* context);

// A dialog's answer as a plain QVariant: JavaScript undefined and null become an invalid
// QVariant, other JavaScript values their QVariant form.
QVariant plainAnswer(const QVariant& value);

}  // namespace dialogs
