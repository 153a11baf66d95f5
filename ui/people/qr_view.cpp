/*
 * Encodes text as a QR module grid, draws it aligned to the screen's pixels and supplies the texts
 * around it. QrCodeArt::setData replaces the QrPainter and schedules its child QrCanvas, whose
 * paint asks for the current painter; the encoding runs only when a painter is first used.
 * Position is handled apart from content: _snap shifts the canvas without repainting it. MyQrModel
 * takes id and name from the node and derives its identity texts from these two.
 */
#include "qr_view.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <cmath>
#include <qrencode.h>

#include "app_host.h"
#include "async.h"
#include "dialogs.h"
#include "host_api.h"
#include "node/chat_node.h"
#include "notices.h"
#include "peer_address.h"
#include "scopes.h"
#include "widgets.h"
#include "wire/identity.h"

namespace qr_view {

// The lower limit is applied last and wins over the window: 500 x 400 gives min(380, 70) = 70 and
// so 180, while 700 x 600 gives 270.
double qrSide(double windowWidth, double windowHeight) {
  return std::max(180.0, std::min(360.0, std::min(windowWidth - 120, windowHeight - 330)));
}

double bodyWidth(double windowWidth) { return std::max(0.0, std::min(420.0, windowWidth - 80)); }

QCoro::Task<void> showMyQrCode(QObject* context, ChatNode* node) {
  QVariantMap properties;
  properties.insert(QStringLiteral("node"), QVariant::fromValue<QObject*>(node));
  co_await dialogs::showModal(context, QStringLiteral("people/MyQrDialog.qml"), properties);
}

}  // namespace qr_view

// ---- QrPainter ----

void QrPainter::_encode() const {
  if (_encoded) return;
  // Set before the attempt, so a failure is not retried. It leaves _n at 0, which the readers take
  // as an empty grid.
  _encoded = true;
  const QByteArray utf8 = data.toUtf8();
  // Version 0: the smallest that holds the data; case-sensitive, so the encoder picks
  // numeric, alphanumeric or byte segments as the characters allow.
  QRcode* code = QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return;
  _n = code->width;
  _version = code->version;
  _image.resize(qsizetype(_n) * _n);
  // Only the lowest bit of a libqrencode module byte is its colour; the higher bits describe the
  // module's role and must be masked off.
  for (int i = 0; i < _n * _n; ++i) _image[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
}

int QrPainter::moduleCount() const {
  _encode();
  return _n;
}

int QrPainter::version() const {
  _encode();
  return _version;
}

bool QrPainter::isDark(int row, int column) const {
  _encode();
  if (row < 0 || column < 0 || row >= _n || column >= _n) return false;
  return _image[qsizetype(row) * _n + column];
}

// With 21 modules and a side of 290, each module takes 290 / 29 = 10: edge 0 lies at 40 and edge
// 21 at 250, leaving 40 on both sides.
double QrPainter::edge(int index, int moduleCount, double side) {
  return (index + qr_view::kQuietZone) * side / (moduleCount + 2 * qr_view::kQuietZone);
}

void QrPainter::paint(QPainter& painter, QSizeF size) const {
  _encode();
  const double side = std::min(size.width(), size.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  painter.fillRect(QRectF(0, 0, side, side), Qt::white);
  if (_n > 0) {
    // One path of every dark module: an aliased fill covers the pixels whose centres lie
    // inside, so two modules that share an edge share it exactly, with no seam or overlap.
    QPainterPath dark;
    dark.setFillRule(Qt::WindingFill);
    for (int r = 0; r < _n; ++r) {
      const double top = edge(r, _n, side);
      const double bottom = edge(r + 1, _n, side);
      for (int c = 0; c < _n; ++c) {
        if (!_image[qsizetype(r) * _n + c]) continue;
        const double left = edge(c, _n, side);
        // Computed by the same call as the next module's left edge, not as left plus a width, so
        // both get the identical number.
        const double right = edge(c + 1, _n, side);
        dark.addRect(QRectF(QPointF(left, top), QPointF(right, bottom)));
      }
    }
    painter.setBrush(Qt::black);
    painter.drawPath(dark);
  }
  painter.restore();
}

// ---- QrCodeArt ----

// The drawing of a QrCodeArt, as a texture of its own device pixels.
class QrCanvas : public QQuickPaintedItem {
 public:
  QrCanvas(QrCodeArt* art) : QQuickPaintedItem(art), _art(art) {
    setAntialiasing(false);
    setSmooth(false);
    setMipmap(false);
    setOpaquePainting(true);
    setFillColor(Qt::white);
  }
  void paint(QPainter* painter) override {
    // Before the first setData there is no painter, and the white fill colour is all that shows.
    if (const QrPainter* p = _art->painter()) p->paint(*painter, size());
  }

 private:
  QrCodeArt* _art;
};

QrCodeArt::QrCodeArt(QQuickItem* parent) : QQuickItem(parent), _canvas(new QrCanvas(this)) {
  setFlag(ItemHasContents, false);
  // _snap can push the canvas up to half a device pixel past this item, and clipping would cut
  // that strip off.
  setClip(false);
}

QQuickItem* QrCodeArt::canvas() const { return _canvas; }

void QrCodeArt::setData(const QString& data) {
  // The test for a painter lets a first call with empty data through, although _data is already
  // empty.
  if (_painter && _painter->data == data) return;
  auto next = std::make_unique<QrPainter>(data);
  const bool repaint = !_painter || next->shouldRepaint(*_painter);
  _painter = std::move(next);
  _data = data;
  if (repaint) _canvas->update();
  Q_EMIT dataChanged();
}

void QrCodeArt::setSize(double size) {
  if (size == _size) return;
  _size = size;
  setImplicitSize(size, size);
  setWidth(size);
  setHeight(size);
  // The canvas does not follow its parent's size by itself, and it needs a repaint because the
  // module edges depend on the side.
  _canvas->setSize(QSizeF(size, size));
  _canvas->update();
  _snap();
  Q_EMIT sizeChanged();
}

void QrCodeArt::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange) {
    // Drops the old window's connection first, so frames of a window this item has left no longer
    // call _snap.
    QObject::disconnect(_frames);
    if (value.window != nullptr) {
      // Before every frame: wherever the layout put this item, the drawing stays on whole
      // device pixels.
      _frames = connect(value.window, &QQuickWindow::afterAnimating, this, &QrCodeArt::_snap);
      _snap();
    }
  } else if (change == ItemDevicePixelRatioHasChanged) {
    _snap();
  }
}

void QrCodeArt::_snap() {
  QQuickWindow* w = window();
  if (w == nullptr) return;
  const double ratio = w->effectiveDevicePixelRatio();
  // Measured on this item, not on the canvas, so earlier shifts do not add up. At ratio 1.5 an
  // origin of 10.5 is device pixel 15.75; rounding to 16 gives a shift of 0.25 / 1.5, about 0.167.
  // The tolerance below keeps rounding noise from moving the canvas on every frame.
  const QPointF origin = mapToScene(QPointF(0, 0));
  auto offset = [ratio](double at) { return (std::round(at * ratio) - at * ratio) / ratio; };
  const QPointF place(offset(origin.x()), offset(origin.y()));
  if (std::abs(place.x() - _canvas->x()) > 1e-9 || std::abs(place.y() - _canvas->y()) > 1e-9)
    _canvas->setPosition(place);
}

// ---- MyQrModel ----

void MyQrModel::nodeSet() {
  // Cleared first, so that without a node the old identity does not linger; changed is emitted in
  // both cases.
  _id.clear();
  _name.clear();
  if (ChatNode* chat = chatNode()) {
    _id = chat->identity().id();
    _name = chat->identity().name();
  }
  Q_EMIT changed();
}

QString MyQrModel::link() const { return peer_address::peerLink(_id); }
QString MyQrModel::fingerprint() const { return identity::fingerprint(_id); }
QString MyQrModel::nameLine() const { return _name + qr_view::kShortCodeSuffix(); }
QString MyQrModel::groupedId() const { return peer_address::groupedPeerId(_id); }

void MyQrModel::copyLink() {
  async::guardCall(QStringLiteral("chép mã của tôi"), [this] {
    host::Clipboard* clipboard = app_host::services().clipboard;
    // Throwing leaves the lambda before the notice, so copying is announced only after setText has
    // returned.
    if (clipboard == nullptr) throw host::ServiceError("no clipboard here");
    clipboard->setText(link());
    if (shown()) showNotice(qr_view::kCopiedNotice());
  });
}
