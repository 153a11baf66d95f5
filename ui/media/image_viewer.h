#pragma once
// The picture viewer: the pictures of one conversation full-window on black, one at a time,
// with paging (swipe, Left and Right), zoom (double click, pinch, scroll), a caption, a
// counter, "save a copy" and "open in the system's program". It only reads the files the
// node keeps; a picture that is not on this computer is explained, not fetched.
//
//   image_viewer::showImageViewer   opens the viewer (media/ImageViewer.qml) in the dialog
//                                   layer, above every page and dialog already open
//   ImageViewerState                the viewer: the list, the page shown, zoomed, the bars
//   PicturePageState                one page's zoom: scale and offset, the double-click toggle
//   ViewerPicture                   a picture file decoded on a worker thread, drawn fitted
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "node_view_model.h"
#include "records/models.h"

class ChatNode;

namespace image_viewer {

// The decoded width of a picture: available width x device pixel ratio x 2, rounded,
// within these bounds.
inline constexpr int kMinDecodeWidth = 640;
inline constexpr int kMaxDecodeWidth = 4096;
inline constexpr double kMinScale = 1.0;
inline constexpr double kMaxScale = 6.0;
// The double click's scale, and the scale above which a page counts as zoomed.
inline constexpr double kToggleScale = 2.5;
inline constexpr double kZoomedAbove = 1.01;
// Released beyond this share of the viewer's height, a drag downwards closes it.
inline constexpr double kCloseDragShare = 0.18;

// Opens the pictures of the item's conversation full-window at the item (the item alone
// when it is not among them); completes when the viewer is closed.
QCoro::Task<void> showImageViewer(QObject* context, ChatNode* node, ChatItem item);

// The conversation's picture messages, oldest first, downloaded or not.
QList<ChatItem> conversationPictures(ChatNode& node, const QString& conversationId);

// Why the item's picture cannot be shown, or none when its file is on this computer.
std::optional<QString> _missingNote(const ChatItem& item);

int decodeWidth(double availableWidth, double devicePixelRatio);

// Where a double click takes a page: fitted again from above kZoomedAbove, else
// kToggleScale with the offset that keeps `tap` where it is.
struct Transform {
  double scale = 1;
  QPointF offset;
  friend bool operator==(const Transform&, const Transform&) = default;
};
Transform toggleTarget(const Transform& current, QPointF tap);

// The transform after zooming by `factor` around `point` (scale within kMinScale ..
// kMaxScale), the picture kept covering a page of that size.
Transform zoomedAround(const Transform& current, double factor, QPointF point, QSizeF page);
// The transform moved by `delta`, kept covering the page.
Transform pannedBy(const Transform& current, QPointF delta, QSizeF page);

// A drag downwards of `distance` released in a viewer of that height closes it.
bool closesOnRelease(double distance, double height);

}  // namespace image_viewer

// The viewer (ImageViewer.qml): `items` (a QList<ChatItem>, never empty, oldest first) and
// `initialIndex` are set once, before the component completes.
class ImageViewerState : public NodeViewModel, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QVariant items READ items WRITE setItems NOTIFY itemsChanged)
  Q_PROPERTY(int initialIndex READ initialIndex WRITE setInitialIndex NOTIFY changed)
  // The view's notice host shows the save's outcome; its visibility tells whether the
  // viewer is still shown.
  Q_PROPERTY(int count READ count NOTIFY itemsChanged)
  // What each page shows, as pageAt gives it.
  Q_PROPERTY(QVariantList pages READ pages NOTIFY itemsChanged)
  Q_PROPERTY(int index READ index WRITE setIndex NOTIFY indexChanged)
  Q_PROPERTY(bool zoomed READ zoomed NOTIFY zoomedChanged)
  Q_PROPERTY(QString counterText READ counterText NOTIFY indexChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY indexChanged)
  Q_PROPERTY(QString captionName READ captionName NOTIFY indexChanged)
  Q_PROPERTY(QString captionDetail READ captionDetail NOTIFY indexChanged)
  Q_PROPERTY(QString closeTooltip READ closeTooltip CONSTANT)
  Q_PROPERTY(QString saveTooltip READ saveTooltip CONSTANT)
  Q_PROPERTY(QString openTooltip READ openTooltip CONSTANT)

 public:
  explicit ImageViewerState(QObject* parent = nullptr);

  QVariant items() const;
  void setItems(const QVariant& items);
  void setItemList(const QList<ChatItem>& items);
  int initialIndex() const { return _initialIndex; }
  void setInitialIndex(int index);

  int count() const { return static_cast<int>(_items.size()); }
  int index() const { return _index; }
  // The page shown changed (a swipe or the end of a paging animation): zoomed is cleared.
  void setIndex(int index);
  bool zoomed() const { return _zoomed; }
  QString counterText() const;
  bool ready() const { return _readyPath().has_value(); }
  QString captionName() const;
  QString captionDetail() const;
  QString closeTooltip() const { return tr("Đóng (Esc)"); }
  QString saveTooltip() const { return tr("Lưu về máy"); }
  QString openTooltip() const { return tr("Mở bằng ứng dụng của hệ thống"); }

  // What page `i` shows: {"note": missing note or "", "source": file URL, "name": file name}.
  QVariantMap pageAt(int i) const;
  QVariantList pages() const;
  // The page Left (-1) or Right (+1) goes to, or -1 when it does nothing (zoomed, or
  // outside the list).
  Q_INVOKABLE int go(int delta) const;
  // A page's zoom report: taken only from the page shown and only when it differs.
  Q_INVOKABLE void takeZoom(int page, bool zoomed);
  Q_INVOKABLE static bool closesOnRelease(double distance, double height);

  // "Lưu về máy" for a ready picture: the save dialog and the copy, then (while the viewer
  // is shown) the outcome in a notice. Started, not awaited; errors reach the guard.
  Q_INVOKABLE void saveCopy();
  QCoro::Task<void> saveCopyTask();
  // Opens the ready picture with the system's program.
  Q_INVOKABLE void openOutside();

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void changed();
  void itemsChanged();
  void indexChanged();
  void zoomedChanged();

 protected:
  void nodeSet() override { emit changed(); }
  void viewSet() override { emit changed(); }

 private:
  std::optional<QString> _readyPath() const;
  void _toast(const QString& text);
  QList<ChatItem> _items;
  int _initialIndex = 0;
  int _index = 0;
  bool _zoomed = false;
};

// One page's zoom (the transform of its zoomable view). Every change reports the zoomed
// state (scale above 1.01) through zoomReported when it differs from the last report.
class PicturePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double scale READ scale WRITE setScale NOTIFY transformChanged)
  Q_PROPERTY(double offsetX READ offsetX WRITE setOffsetX NOTIFY transformChanged)
  Q_PROPERTY(double offsetY READ offsetY WRITE setOffsetY NOTIFY transformChanged)
  Q_PROPERTY(bool zoomed READ zoomed NOTIFY zoomReported)

 public:
  explicit PicturePageState(QObject* parent = nullptr);

  double scale() const { return _transform.scale; }
  void setScale(double scale);
  double offsetX() const { return _transform.offset.x(); }
  void setOffsetX(double x);
  double offsetY() const { return _transform.offset.y(); }
  void setOffsetY(double y);
  bool zoomed() const { return _zoomed; }

  // Where the last double click went down.
  Q_INVOKABLE void setTapPosition(double x, double y) { _tapPosition = QPointF(x, y); }
  // The double click: animateTo with the target (fitted again, or 2.5x around the tap).
  Q_INVOKABLE void toggleZoom();
  Q_INVOKABLE void zoomBy(double factor, double x, double y, double width, double height);
  Q_INVOKABLE void panBy(double dx, double dy, double width, double height);
  Q_INVOKABLE static int decodeWidth(double availableWidth, double devicePixelRatio) {
    return image_viewer::decodeWidth(availableWidth, devicePixelRatio);
  }
  // No transform at once (the page stopped being the one shown).
  Q_INVOKABLE void reset();

 Q_SIGNALS:
  void transformChanged();
  void zoomReported(bool zoomed);
  // To the view: move the transform to this one over 180 ms with an ease-out curve.
  void animateTo(double scale, double x, double y);

 private:
  void _set(const image_viewer::Transform& t);
  void _reportZoom();
  image_viewer::Transform _transform;
  QPointF _tapPosition;
  bool _zoomed = false;
};

// A picture file decoded on a worker thread to at most `decodeWidth` pixels wide (never
// enlarged) and drawn fitted inside the item, centred. `status` is loading until the
// decoded picture arrives, then ready, or error when the file cannot be decoded.
class ViewerPicture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  // 0: not decoded yet (the page has no width).
  Q_PROPERTY(int decodeWidth READ decodeWidth WRITE setDecodeWidth NOTIFY decodeWidthChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)

 public:
  enum Status { Null, Loading, Ready, Error };
  Q_ENUM(Status)

  explicit ViewerPicture(QQuickItem* parent = nullptr);
  QUrl source() const { return _source; }
  void setSource(const QUrl& source);
  int decodeWidth() const { return _decodeWidth; }
  void setDecodeWidth(int width);
  Status status() const { return _status; }
  void paint(QPainter* painter) override;

  // The first frame of the file, turned as its orientation says, scaled down to `width`
  // pixels wide when wider; null when it cannot be decoded. Safe on any thread.
  static QImage decodeFile(const QString& path, int width);

 Q_SIGNALS:
  void sourceChanged();
  void decodeWidthChanged();
  void statusChanged();

 private:
  void _reload();
  void _setStatus(Status status);
  QUrl _source;
  int _decodeWidth = 0;
  QImage _image;
  Status _status = Null;
  quint64 _generation = 0;
};
