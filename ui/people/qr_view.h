#pragma once
// The own QR code: the dialog "Mã QR của tôi" (MyQrDialog.qml over MyQrModel) with the QR
// code of the own peer link, the fingerprint, the full id in groups and a button that
// copies the link; and the QR view itself, QrCodeArt, drawn by QrPainter from the module
// grid that libqrencode computes.
//
// QrPainter fills white and then every dark module as one rectangle whose edges come from
// (c + 4) x side / (n + 8), with anti-aliasing off: the quiet zone is 4 modules wide on
// every side and neighbouring modules meet exactly. QrCodeArt keeps its drawing on whole
// device pixels (its canvas is moved by the fraction of a device pixel its place in the
// window would put it off by) and draws its texture without smoothing, so the code stays
// sharp at any scale. The code is black on white in every theme.
#include <QCoreApplication>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QString>
#include <QVector>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "node_view_model.h"

class ChatNode;
class QPainter;

namespace qr_view {

// Opens the own QR dialog over the window that shows `context`; completes when it closes.
QCoro::Task<void> showMyQrCode(QObject* context, ChatNode* node);

// The QR side for a window of W x H logical pixels: the smaller of W - 120 and H - 330,
// then at most 360, then at least 180.
double qrSide(double windowWidth, double windowHeight);
// The body width: the smaller of 420 and W - 80 (never below 0).
double bodyWidth(double windowWidth);

inline constexpr int kQuietZone = 4;
inline QString kTitle() { return QCoreApplication::translate("qr_view", "Mã QR của tôi"); }
inline QString kIntro() {
  return QCoreApplication::translate(
      "qr_view",
      "Người kia mở Tessaro, bấm \"Thêm người\" rồi quét mã này. Ở khác mạng thì chỉ cần chép mã bên dưới gửi cho "
      "họ qua email hay Zalo.");
}
inline QString kShortCodeSuffix() { return QCoreApplication::translate("qr_view", " · mã rút gọn để đối chiếu"); }
inline QString kFullIdLabel() { return QCoreApplication::translate("qr_view", "Mã định danh đầy đủ"); }
inline QString kCopyLabel() { return QCoreApplication::translate("qr_view", "Chép mã của tôi"); }
inline QString kCopiedNotice() { return QCoreApplication::translate("qr_view", "Đã chép mã định danh của bạn"); }
inline QString kCloseLabel() { return QCoreApplication::translate("qr_view", "Đóng"); }
inline QString kAccessibleName() {
  return QCoreApplication::translate("qr_view", "Mã QR chứa mã định danh của máy này");
}

}  // namespace qr_view

// The painter of one QR code: its data, encoded on first use (level M, the smallest
// version that holds it) and kept for the painter's life.
class QrPainter {
 public:
  explicit QrPainter(QString data) : data(std::move(data)) {}
  const QString data;

  // The number of modules on a side (4 x version + 17); 0 when the data cannot be
  // encoded (too long for any version).
  int moduleCount() const;
  int version() const;
  bool isDark(int row, int column) const;
  // The position of module edge `index` (0 .. n) along a square of that side, quiet zone
  // included: (index + 4) x side / (n + 8).
  static double edge(int index, int moduleCount, double side);
  // Paints into a canvas of that size: the square of the smaller side white, every dark
  // module black, anti-aliasing off. Nothing but white when the data cannot be encoded.
  void paint(QPainter& painter, QSizeF size) const;
  // A new painter repaints only when its data differ from the one it replaces.
  bool shouldRepaint(const QrPainter& previous) const { return previous.data != data; }

 private:
  void _encode() const;
  mutable bool _encoded = false;
  mutable int _n = 0;
  mutable int _version = 0;
  mutable QVector<bool> _image;  // row-major, n x n
};

class QrCanvas;

// The QR view: a square of side `size` (logical pixels) holding the QR code of `data`.
class QrCodeArt : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString data READ data WRITE setData NOTIFY dataChanged)
  Q_PROPERTY(double size READ size WRITE setSize NOTIFY sizeChanged)
  // The drawing's own item (for tests: where it lies in the window).
  Q_PROPERTY(QQuickItem* canvas READ canvas CONSTANT)

 public:
  explicit QrCodeArt(QQuickItem* parent = nullptr);
  QString data() const { return _data; }
  void setData(const QString& data);
  double size() const { return _size; }
  void setSize(double size);
  QQuickItem* canvas() const;
  const QrPainter* painter() const { return _painter.get(); }

 Q_SIGNALS:
  void dataChanged();
  void sizeChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void _snap();
  QString _data;
  double _size = 0;
  std::unique_ptr<QrPainter> _painter;
  QrCanvas* _canvas = nullptr;
  QMetaObject::Connection _frames;
};

// The view-model of MyQrDialog.qml: the texts of the own identity, read once when the
// dialog is built.
class MyQrModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  // The view is the dialog's own item: notices go to its nearest NoticeScope, only while
  // it is shown.
  Q_PROPERTY(QString link READ link NOTIFY changed)
  Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
  Q_PROPERTY(QString nameLine READ nameLine NOTIFY changed)
  Q_PROPERTY(QString groupedId READ groupedId NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString intro READ intro CONSTANT)
  Q_PROPERTY(QString fullIdLabel READ fullIdLabel CONSTANT)
  Q_PROPERTY(QString copyLabel READ copyLabel CONSTANT)
  Q_PROPERTY(QString closeLabel READ closeLabel CONSTANT)
  Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)

 public:
  using NodeViewModel::NodeViewModel;
  QString link() const;
  QString fingerprint() const;
  QString nameLine() const;
  QString groupedId() const;
  QString title() const { return qr_view::kTitle(); }
  QString intro() const { return qr_view::kIntro(); }
  QString fullIdLabel() const { return qr_view::kFullIdLabel(); }
  QString copyLabel() const { return qr_view::kCopyLabel(); }
  QString closeLabel() const { return qr_view::kCloseLabel(); }
  QString accessibleName() const { return qr_view::kAccessibleName(); }

  Q_INVOKABLE double qrSide(double windowWidth, double windowHeight) const {
    return qr_view::qrSide(windowWidth, windowHeight);
  }
  Q_INVOKABLE double bodyWidth(double windowWidth) const { return qr_view::bodyWidth(windowWidth); }
  // "Chép mã của tôi": the link on the clipboard, then (while the dialog is shown) the
  // notice "Đã chép mã định danh của bạn".
  Q_INVOKABLE void copyLink();

 Q_SIGNALS:
  void changed();

 protected:
  void nodeSet() override;

 private:
  QString _id;
  QString _name;
};
