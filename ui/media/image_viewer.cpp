/*
 * Opens a conversation's pictures in a modal page and keeps the state behind it. showImageViewer
 * gathers the list and start index and hands them to the page as properties; ImageViewerState then
 * tracks the page shown, its caption and whether it is zoomed. PicturePageState holds one page's
 * scale and offset, computed by the pure transform functions, and reports crossings of the zoom
 * threshold, which takeZoom accepts for the current page. ViewerPicture decodes off the calling
 * thread and drops results that a newer source or width has overtaken.
 */
#include "image_viewer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QQuickItem>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <exception>

#include "async.h"
#include "dialogs.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "scopes.h"
#include "services/media.h"
#include "widgets.h"

namespace image_viewer {

namespace {
const QString kViewerPage = QStringLiteral("media/ImageViewer.qml");

// The offset of a page of that size kept where the scaled picture still covers it.
QPointF keptCovering(QPointF offset, double scale, QSizeF page) {
  // The scaled picture spans offset to offset + scale * size, so the offset must lie between (1 -
  // scale) * size and 0. A page 400 wide at scale 2.5 allows -600 to 0; at scale 1 only 0 is left.
  // The inner min keeps the lower bound from passing 0 at a scale below 1, where std::clamp would
  // be undefined.
  const double minX = (1 - scale) * page.width();
  const double minY = (1 - scale) * page.height();
  return {std::clamp(offset.x(), std::min(minX, 0.0), 0.0), std::clamp(offset.y(), std::min(minY, 0.0), 0.0)};
}
}  // namespace

QList<ChatItem> conversationPictures(ChatNode& node, const QString& conversationId) {
  const QList<MediaEntry> newestFirst = node.media(conversationId, MediaKind::image);
  QList<ChatItem> out;
  out.reserve(newestFirst.size());
  // The node lists newest first; walking backwards makes a higher index a later picture.
  for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it) out.append(it->item);
  return out;
}

QCoro::Task<void> showImageViewer(QObject* context, ChatNode* node, ChatItem item) {
  QList<ChatItem> pictures;
  // Without a running node the list stays empty and the item is shown alone by the fallback below.
  if (node != nullptr && !node->isStopped()) pictures = conversationPictures(*node, item.peer());
  const auto at =
      std::find_if(pictures.cbegin(), pictures.cend(), [&](const ChatItem& p) { return p.id() == item.id(); });
  // Computed while `at` is still valid: the assignment below replaces the list it points into.
  // When nothing matches, this is the list's size until the fallback sets 0.
  int index = static_cast<int>(at - pictures.cbegin());
  if (at == pictures.cend()) {
    pictures = {item};
    index = 0;
  }
  const QVariantMap properties{{QStringLiteral("node"), QVariant::fromValue<QObject*>(node)},
                               {QStringLiteral("items"), QVariant::fromValue(pictures)},
                               {QStringLiteral("initialIndex"), index}};
  co_await dialogs::showModal(context, kViewerPage, properties);
}

std::optional<QString> _missingNote(const ChatItem& item) {
  const FileInfo* f = item.file();
  if (f == nullptr) return QCoreApplication::translate("image_viewer", "Tin nhắn này không kèm ảnh.");
  // A file on disk counts whatever its transfer state, so an outgoing picture still waiting to be
  // sent can be viewed. The state only chooses between the notes for a missing file.
  if (f->path && !f->path->isEmpty() && QFileInfo(*f->path).isFile()) return std::nullopt;
  if (f->state == FileState::done)
    return QCoreApplication::translate("image_viewer",
                                       "Ảnh không còn trên máy này, có thể đã bị xóa khỏi thư mục tải về.");
  return QCoreApplication::translate("image_viewer", "Ảnh chưa tải về máy này.");
}

int decodeWidth(double availableWidth, double devicePixelRatio) {
  const double wanted = std::round(availableWidth * devicePixelRatio * 2);
  // Must precede the cast: std::clamp passes NaN through, and converting that to int is undefined.
  // An 800 wide page at ratio 1.5 wants 2400; 200 at ratio 1 wants 400 and gets 640.
  if (!std::isfinite(wanted)) return kMinDecodeWidth;
  return static_cast<int>(std::clamp(wanted, double(kMinDecodeWidth), double(kMaxDecodeWidth)));
}

Transform toggleTarget(const Transform& current, QPointF tap) {
  if (current.scale > kZoomedAbove) return {};
  // A point p lands at p * scale + offset, so the tap stays put when the offset is -1.5 * tap: x =
  // 100 gives -150, and 100 * 2.5 - 150 = 100. For a tap inside the page this offset already
  // covers it, so no clamping follows.
  return {kToggleScale, -(kToggleScale - 1) * tap};
}

Transform zoomedAround(const Transform& current, double factor, QPointF point, QSizeF page) {
  if (!std::isfinite(factor) || factor <= 0) return current;
  // Clamped before the offset is derived, so that the offset matches the scale really reached: 4
  // times 2 stops at 6. From scale 1 without offset, factor 2 at (100, 50) gives the offset (-100,
  // -50).
  const double scale = std::clamp(current.scale * factor, kMinScale, kMaxScale);
  // The content point under `point` stays under it.
  const QPointF content = (point - current.offset) / current.scale;
  // Covering wins over the fixed point: near an edge, or when zooming back out to 1, the content
  // may slide under `point`.
  return {scale, keptCovering(point - content * scale, scale, page)};
}

Transform pannedBy(const Transform& current, QPointF delta, QSizeF page) {
  // At scale 1 the only covering offset is zero, so a fitted picture does not move.
  return {current.scale, keptCovering(current.offset + delta, current.scale, page)};
}

// In a viewer 1000 high the drag must exceed 180. A height of 0 would let the smallest drag close
// it, hence the first test.
bool closesOnRelease(double distance, double height) { return height > 0 && distance > kCloseDragShare * height; }

}  // namespace image_viewer

// ---- ImageViewerState ----

ImageViewerState::ImageViewerState(QObject* parent) : NodeViewModel(parent) {}

QVariant ImageViewerState::items() const { return QVariant::fromValue(_items); }

// A variant that does not hold such a list yields an empty one.
void ImageViewerState::setItems(const QVariant& items) { setItemList(items.value<QList<ChatItem>>()); }

void ImageViewerState::setItemList(const QList<ChatItem>& items) {
  _items = items;
  // The inner max keeps the upper bound at 0 for an empty list, as std::clamp needs ordered
  // bounds. List and index are both updated before either signal, so listeners see a matching
  // pair.
  _index = std::clamp(_initialIndex, 0, std::max(0, count() - 1));
  emit itemsChanged();
  emit indexChanged();
}

void ImageViewerState::setInitialIndex(int index) {
  // Only stored; the page shown follows in componentComplete or the next setItemList.
  _initialIndex = index;
  emit changed();
}

void ImageViewerState::componentComplete() {
  // Repeated here because QML may assign `items` before `initialIndex`, in which case setItemList
  // clamped the old start value.
  _index = std::clamp(_initialIndex, 0, std::max(0, count() - 1));
  emit indexChanged();
}

void ImageViewerState::setIndex(int index) {
  if (index < 0 || index >= count() || index == _index) return;
  _index = index;
  emit indexChanged();
  // The zoom belonged to the page just left; if it stayed set, go would refuse to page on.
  if (_zoomed) {
    _zoomed = false;
    emit zoomedChanged();
  }
}

QString ImageViewerState::counterText() const {
  // A single picture needs no counter. Index 2 of 7 reads "3/7".
  if (count() < 2) return {};
  return QString::number(_index + 1) + QLatin1Char('/') + QString::number(count());
}

std::optional<QString> ImageViewerState::_readyPath() const {
  if (_index < 0 || _index >= count()) return std::nullopt;
  const ChatItem& item = _items[_index];
  if (image_viewer::_missingNote(item)) return std::nullopt;
  // Both dereferences hold because _missingNote returns none only for an item with a file and a
  // non-empty path.
  return *item.file()->path;
}

QString ImageViewerState::captionName() const {
  if (_index < 0 || _index >= count()) return {};
  const FileInfo* f = _items[_index].file();
  return f != nullptr ? f->name : tr("Ảnh");
}

QString ImageViewerState::captionDetail() const {
  if (_index < 0 || _index >= count()) return {};
  const ChatItem& item = _items[_index];
  QStringList parts;
  if (const FileInfo* f = item.file()) parts << widgets::formatSize(f->size);
  if (item.out())
    parts << tr("Bạn");
  else if (ChatNode* node = liveChatNode())
    parts << node->groups().memberName(item.author().value_or(item.peer()));
  parts << widgets::formatTime(item.ts());
  return parts.join(QStringLiteral(" · "));
}

QVariantMap ImageViewerState::pageAt(int i) const {
  if (i < 0 || i >= count()) return {};
  const ChatItem& item = _items[i];
  const std::optional<QString> note = image_viewer::_missingNote(item);
  const FileInfo* f = item.file();
  // Exactly one of note and source is filled: a note leaves the URL empty, and no note implies a
  // file with a path.
  return {{QStringLiteral("note"), note.value_or(QString())},
          {QStringLiteral("source"), note ? QUrl() : QUrl::fromLocalFile(*f->path)},
          {QStringLiteral("name"), f != nullptr ? f->name : QString()}};
}

QVariantList ImageViewerState::pages() const {
  QVariantList out;
  for (int i = 0; i < count(); ++i) out.append(pageAt(i));
  return out;
}

// Only computes the target and changes nothing; the page shown moves through setIndex.
int ImageViewerState::go(int delta) const {
  const int target = _index + delta;
  if (_zoomed || target < 0 || target >= count()) return -1;
  return target;
}

void ImageViewerState::takeZoom(int page, bool zoomed) {
  // A page other than the one shown may still report, for instance when it is reset after a swipe,
  // and must not alter the current page's flag.
  if (page != _index || zoomed == _zoomed) return;
  _zoomed = zoomed;
  emit zoomedChanged();
}

bool ImageViewerState::closesOnRelease(double distance, double height) {
  return image_viewer::closesOnRelease(distance, height);
}

void ImageViewerState::_toast(const QString& text) {
  // Without a notice host the text is dropped. Hiding first clears the notice on display before
  // the new one is shown.
  if (auto* notices = qobject_cast<NoticeHost*>(scopes::noticeHostOf(view()))) {
    notices->hide();
    notices->show(text);
  }
}

void ImageViewerState::saveCopy() {
  QPointer<ImageViewerState> self(this);
  async::guard(QStringLiteral("lưu ảnh"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    co_await self->saveCopyTask();
  });
}

QCoro::Task<void> ImageViewerState::saveCopyTask() {
  QPointer<ImageViewerState> self(this);
  // Path and name are fixed before the first suspension, so paging on while the save is under way
  // does not change which picture is copied.
  const std::optional<QString> path = _readyPath();
  if (!path) co_return;
  const QString name = captionName();
  std::optional<QString> saved;
  QString failure;
  try {
    saved = co_await widgets::saveFileOut(*path, name);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
    // An empty `failure` means success below, so an exception without a message needs a text of
    // its own.
    if (failure.isEmpty()) failure = tr("lỗi không rõ");
  }
  // The viewer may have been closed or destroyed during the await, so members are used only after
  // this test. When `saved` is empty and nothing failed, no notice appears.
  if (!self || !self->shown()) co_return;
  if (!failure.isEmpty())
    self->_toast(tr("Không lưu được ảnh: ") + failure);
  else if (saved)
    self->_toast(*saved);
}

void ImageViewerState::openOutside() {
  const std::optional<QString> path = _readyPath();
  if (!path) return;
  // The task captures a plain string, so it does not depend on the viewer staying alive.
  const QString p = *path;
  async::guard(QStringLiteral("mở ảnh bằng ứng dụng khác"),
               [p]() -> QCoro::Task<void> { co_await widgets::openPath(p); });
}

// ---- PicturePageState ----

PicturePageState::PicturePageState(QObject* parent) : QObject(parent) {}

void PicturePageState::_set(const image_viewer::Transform& t) {
  // An unchanged transform emits nothing, so a view writing back what it just read starts no
  // further round. The transform is stored before the signals, and zoomReported follows
  // transformChanged.
  if (t == _transform) return;
  _transform = t;
  emit transformChanged();
  _reportZoom();
}

// The property setters store a value as given; scale limits and covering are applied in zoomBy and
// panBy.
void PicturePageState::setScale(double scale) { _set({scale, _transform.offset}); }
void PicturePageState::setOffsetX(double x) { _set({_transform.scale, QPointF(x, _transform.offset.y())}); }
void PicturePageState::setOffsetY(double y) { _set({_transform.scale, QPointF(_transform.offset.x(), y)}); }

void PicturePageState::_reportZoom() {
  // The margin above 1 lets tiny rounding leftovers count as fitted: 1.005 is not zoomed, 1.02 is.
  const bool now = _transform.scale > image_viewer::kZoomedAbove;
  if (now == _zoomed) return;
  _zoomed = now;
  emit zoomReported(now);
}

void PicturePageState::toggleZoom() {
  // Uses the position from setTapPosition, which must be called first. The transform itself is
  // untouched here: the view animates and writes the values back through the setters.
  const image_viewer::Transform t = image_viewer::toggleTarget(_transform, _tapPosition);
  emit animateTo(t.scale, t.offset.x(), t.offset.y());
}

void PicturePageState::zoomBy(double factor, double x, double y, double width, double height) {
  _set(image_viewer::zoomedAround(_transform, factor, QPointF(x, y), QSizeF(width, height)));
}

void PicturePageState::panBy(double dx, double dy, double width, double height) {
  if (!_zoomed) return;
  _set(image_viewer::pannedBy(_transform, QPointF(dx, dy), QSizeF(width, height)));
}

// Goes through _set, so a zoomed page also reports that it no longer is.
void PicturePageState::reset() { _set({}); }

// ---- ViewerPicture ----

ViewerPicture::ViewerPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void ViewerPicture::setSource(const QUrl& source) {
  if (source == _source) return;
  _source = source;
  emit sourceChanged();
  // Setting source and width in turn starts two reloads; the generation count makes the later one
  // win.
  _reload();
}

void ViewerPicture::setDecodeWidth(int width) {
  if (width == _decodeWidth) return;
  _decodeWidth = width;
  emit decodeWidthChanged();
  _reload();
}

void ViewerPicture::_setStatus(Status status) {
  if (status == _status) return;
  _status = status;
  emit statusChanged();
}

QImage ViewerPicture::decodeFile(const QString& path, int width) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  // The size is that of the stored picture, before any turn. A format that cannot tell it is read
  // at full size.
  const QSize size = reader.size();
  if (size.isValid() && width > 0 && size.width() > width) {
    // The turned picture's width is what is fitted; a quarter turn swaps the sides.
    const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    const QSize shown = turned ? size.transposed() : size;
    const int height = std::max(1, int(std::lround(double(shown.height()) * width / shown.width())));
    // Scaling is applied before the turn, so the sides go in swapped. A stored 4000 x 3000 with a
    // quarter turn shows as 3000 x 4000; for width 1500 the height is 2000, and the reader is
    // given 2000 x 1500.
    reader.setScaledSize(turned ? QSize(height, width) : QSize(width, height));
  }
  return reader.read();
}

void ViewerPicture::_reload() {
  // Raised before the early return too, so that clearing the source also discards a decode still
  // running.
  const quint64 generation = ++_generation;
  _image = QImage();
  update();
  if (_source.isEmpty() || !_source.isLocalFile() || _decodeWidth <= 0) {
    // A local file without a width yet stays Loading, since setDecodeWidth will start the decode.
    // A source that is not a local file is an Error.
    _setStatus(_source.isEmpty() ? Null : _source.isLocalFile() ? Loading : Error);
    return;
  }
  _setStatus(Loading);
  const QString path = _source.toLocalFile();
  const int width = _decodeWidth;
  // The worker touches only this shared image and copied values, not the item, which may be
  // destroyed meanwhile.
  auto decoded = std::make_shared<QImage>();
  QPointer<ViewerPicture> self(this);
  async::onWorkerThen([decoded, path, width] { *decoded = decodeFile(path, width); },
                      [self, decoded, generation] {
                        // If source A starts as generation 1 and B as 2, A's late result finds 2
                        // and is dropped, so it cannot replace B's picture.
                        if (!self || self->_generation != generation) return;
                        // Stored before the status changes, so whoever reacts to Ready finds the
                        // picture in place.
                        self->_image = *decoded;
                        self->_setStatus(self->_image.isNull() ? Error : Ready);
                        self->update();
                      });
}

void ViewerPicture::paint(QPainter* painter) {
  if (_image.isNull() || width() <= 0 || height() <= 0) return;
  // Fits by the tighter side and centres the rest: 2000 x 1000 in an item of 800 x 600 is drawn
  // 800 x 400, 100 from the top. The early return keeps empty images and sizes out of this
  // arithmetic.
  const QSizeF fitted = QSizeF(_image.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
  const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(target, _image);
}
