/*
 * Formats names, ids, times and sizes for display, copies files out, and loads and paints avatars.
 * AvatarSource gets a picture's path from the chat node and turns it into a URL that changes with
 * the file; AvatarPicture decodes such a URL through a shared cache and paints it in a rounded
 * shape, while AvatarGlow paints a blurred disk. AvatarViewerModel holds the viewer's state and
 * saves its picture through saveFileOut, which relies on copyInSlices. Coroutines started for a
 * view or model hold it in a QPointer and check it before use, because it may be destroyed while
 * they wait.
 */
#include "widgets.h"

#include <QBuffer>
#include <QCache>
#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QUrlQuery>
#include <QtQml/qqml.h>
#include <cmath>

#include "app_host.h"
#include "app_node.h"
#include "async.h"
#include "dialogs.h"
#include "files.h"
#include "ignore.h"
#include "node/chat_node.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "scopes.h"
#include "store/app_log.h"
#include "wire/identity.h"

namespace {

// The first user-perceived character of a non-empty text.
QString firstGrapheme(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  const qsizetype end = finder.toNextBoundary();
  return end > 0 ? text.left(end) : text.left(1);
}

// The first grapheme of the text that starts with a letter or a pictograph (an emoji, a
// flag), "" when there is none.
QString firstLetterGrapheme(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (start < text.size()) {
    finder.setPosition(start);
    qsizetype end = finder.toNextBoundary();
    // The finder gives -1 when it has no further boundary; stepping one unit then keeps the loop
    // moving forward.
    if (end <= start) end = start + 1;
    // Characters beyond the 16-bit range take two units, so the pair is joined before its category
    // is asked: D83D DE00 becomes 1F600, a pictograph, while either half alone would count as
    // neither letter nor symbol.
    const char32_t code = text.at(start).isHighSurrogate() && start + 1 < text.size()
                              ? QChar::surrogateToUcs4(text.at(start), text.at(start + 1))
                              : text.at(start).unicode();
    const QChar::Category category = QChar::category(code);
    const bool letter = QChar::isLetter(code);
    // The whole grapheme is returned, so combining marks stay with their letter and a flag keeps
    // both of its code points. Digits and punctuation are passed over: "(lab)" gives "l".
    if (letter || category == QChar::Symbol_Other) return text.mid(start, end - start);
    start = end;
  }
  return {};
}

// White space for names: Unicode white space and the byte-order mark, which
// QString::trimmed keeps.
const QRegularExpression& blankRun() {
  static const QRegularExpression re(QStringLiteral("[\\s\\x{FEFF}]+"), QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

host::UrlLauncher& launcher() {
  host::UrlLauncher* l = app_host::services().urlLauncher;
  // Throwing spares the callers a null check; defaultOpenLink calls this inside its try block and
  // so reports a missing launcher as a link that did not open.
  if (l == nullptr) throw host::ServiceError("no program opens files and links here");
  return *l;
}

// The decoded pictures of AvatarPicture, by address (the address carries a version).
QCache<QString, QImage>& pictureCache() {
  // The limit is 32 MiB of decoded pixels, not of file size. A 1000 x 1000 picture at 4 bytes a
  // pixel costs 3906, so about eight of them fit before the least recently used is dropped.
  static QCache<QString, QImage> cache(32 * 1024);  // cost in KiB
  return cache;
}

// An unset value becomes an invalid QVariant, which keeps "unknown" apart from false on the way
// through QML.
QVariant optionalBool(const std::optional<bool>& value) { return value ? QVariant(*value) : QVariant(); }

// Built outside the coroutine: GCC 12 cannot compile brace lists of QStringLiteral inside one.
QVariantMap viewerProperties(const QString& id, const QString& name, const std::optional<bool>& presence,
                             const QString& picturePath) {
  return {{QStringLiteral("peerId"), id},
          {QStringLiteral("name"), name},
          {QStringLiteral("presence"), optionalBool(presence)},
          {QStringLiteral("picturePath"), picturePath}};
}

}  // namespace

namespace widgets {

// ---- texts and colours ----

QString initials(const QString& name) {
  const QStringList parts = name.split(blankRun(), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return QStringLiteral("?");
  // Brackets, dashes and other marks are no initials: "vm (lab)" gives VL. A part without
  // a letter or a pictograph is passed over; a name with none at all keeps its first marks.
  QStringList letters;
  for (const QString& part : parts)
    if (QString g = firstLetterGrapheme(part); !g.isEmpty()) letters.append(std::move(g));
  if (letters.isEmpty())
    for (const QString& part : parts) letters.append(firstGrapheme(part));
  // Only the first and the last letter count, so a name of three parts such as "Nguyen Van An"
  // gives "NA", and a single part gives one letter.
  QString out = letters.first();
  if (letters.size() > 1) out += letters.last();
  return out.toUpper();
}

quint32 idHash(const QString& id) {
  quint32 h = 0;
  // The mask keeps 31 bits at each step, so unsigned wrap-around does no harm. "ab" gives 97 * 31
  // + 98 = 3105, which picks index 4 in a palette of 7. Changing this arithmetic would change the
  // colours people already have.
  for (const QChar c : id) h = (h * 31u + c.unicode()) & 0x7FFFFFFFu;
  return h;
}

QColor colorForIdIn(const ChatColors& colors, const QString& id) {
  const QList<QColor> palette = colors.avatarPalette();
  // Without this check an empty palette would mean a remainder by zero below.
  if (palette.isEmpty()) return colors.accent();
  return palette.at(static_cast<qsizetype>(idHash(id) % static_cast<quint32>(palette.size())));
}

QColor colorForId(const QObject* viewContext, const QString& id) {
  return colorForIdIn(ChatColors::of(viewContext), id);
}

QString _two(int n) { return n >= 0 && n < 10 ? QLatin1Char('0') + QString::number(n) : QString::number(n); }

QString formatTime(const QDateTime& time, const timing::Clock& clock) {
  const QDateTime t = time.toLocalTime();
  // The current day comes from the given clock but is compared in local time, as the message's own
  // day is. A time from today reads "09:05", one from another day "03/04 09:05", day before month
  // and without the year.
  const QDate now = QDateTime::fromMSecsSinceEpoch(clock.nowMs()).toLocalTime().date();
  const QString hm = _two(t.time().hour()) + QLatin1Char(':') + _two(t.time().minute());
  if (t.date() == now) return hm;
  return _two(t.date().day()) + QLatin1Char('/') + _two(t.date().month()) + QLatin1Char(' ') + hm;
}

QString formatTime(models::Time time, const timing::Clock& clock) {
  return formatTime(models::toLocalDateTime(time), clock);
}

QString formatSize(qint64 bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int divisions = 0;
  // Divides by 1024 until the value is below it or TB is reached, so larger values stay in TB.
  // 1536 becomes "1,5 KB" and 15728640 becomes "15 MB": one decimal below 10, none from there on.
  // Values under 1024 keep their exact byte count.
  while (v >= 1024 && divisions < 4) {
    v /= 1024;
    ++divisions;
  }
  if (divisions == 0) return QString::number(bytes) + QStringLiteral(" B");
  QString number = QString::number(v, 'f', v < 10 ? 1 : 0);
  number.replace(QLatin1Char('.'), QLatin1Char(','));
  return number + QLatin1Char(' ') + QLatin1String(units[divisions]);
}

// ---- files and links ----

QCoro::Task<void> openPath(QString path) {
  launcher().openPath(path);
  co_return;
}

QCoro::Task<void> revealPath(QString path) {
  launcher().revealPath(path);
  co_return;
}

QCoro::Task<std::optional<QString>> saveFileOut(QString path, QString suggestedName) {
  host::FileDialogs* dialogs = app_host::services().fileDialogs;
  if (dialogs == nullptr) throw host::ServiceError("no file dialogs here");
  const std::optional<QString> chosen = co_await dialogs->saveFile(
      QCoreApplication::translate("widgets", "Lưu về máy"), suggestedName, QList<host::FileDialogs::TypeGroup>());
  // A cancelled dialog is a normal outcome, not an error: the caller gets no text and so has
  // nothing to announce.
  if (!chosen || chosen->isEmpty()) co_return std::nullopt;
  const QString target = *chosen;
  // An existing file at the chosen path is replaced only once the copy is complete, so a copy that
  // fails midway leaves the old file as it was.
  co_await copyInSlices(path, target, CopyOver::replace);
  co_return QCoreApplication::translate("widgets", "Đã lưu vào ") + target;
}

QCoro::Task<bool> defaultOpenLink(QString url) {
  // Strict parsing rejects a malformed address instead of repairing it, and nothing is handed to
  // the launcher in that case.
  const QUrl parsed(url, QUrl::StrictMode);
  if (url.trimmed().isEmpty() || !parsed.isValid()) co_return false;
  bool opened = false;
  try {
    opened = launcher().openUrl(url);
  } catch (...) {
    AppLog::info(QStringLiteral("Không mở được liên kết ") + url + QStringLiteral(": ") +
                 async::describe(std::current_exception()));
    opened = false;
  }
  co_return opened;
}

// A variable rather than a function: code that opens links through it follows whatever opener is
// assigned here.
LinkOpener openLink = defaultOpenLink;

// ---- views and pictures ----

std::optional<QRectF> shareOrigin(const QQuickItem* view) {
  if (view == nullptr || view->window() == nullptr) return std::nullopt;
  if (view->width() <= 0 || view->height() <= 0) return std::nullopt;
  return QRectF(view->mapToScene(QPointF(0, 0)), QSizeF(view->width(), view->height()));
}

QCoro::Task<std::optional<QByteArray>> makeAvatarPng(QByteArray bytes) {
  QImage picture;
  {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The orientation is applied while reading, so the width and height used for the crop below
    // are those of the upright picture.
    reader.setAutoTransform(true);
    picture = reader.read();  // the first frame
  }
  if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0) co_return std::nullopt;
  const double w = picture.width(), h = picture.height();
  const double side = std::min(w, h);
  // The largest centred square is kept: a 400 x 300 picture gives side 300 starting at x = 50, y =
  // 0. It is then scaled up or down to the fixed output side.
  const QRectF source((w - side) / 2, (h - side) / 2, side, side);
  QImage canvas(kAvatarPngSide, kAvatarPngSide, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, kAvatarPngSide, kAvatarPngSide), picture, source);
  }
  // Releases the decoded picture before encoding, since only the small canvas is still needed and
  // the original may be large.
  picture = QImage();
  QByteArray png;
  {
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    // A failed encoding may have written some bytes already; clearing them turns the result into
    // "no picture" below.
    if (!canvas.save(&out, "PNG")) png.clear();
  }
  if (png.isEmpty()) co_return std::nullopt;
  co_return png;
}

// Accepts either a chat node or the app node that holds one. Null, or an object of another type,
// gives null, which the two lookups below treat as having no picture.
ChatNode* chatNodeOf(QObject* node) {
  if (node == nullptr) return nullptr;
  if (auto* chat = qobject_cast<ChatNode*>(node)) return chat;
  if (auto* app = qobject_cast<AppNode*>(node)) return app->chatNode();
  return nullptr;
}

std::optional<QString> avatarFor(QObject* node, const QString& peerId) {
  ChatNode* chat = chatNodeOf(node);
  if (chat == nullptr || chat->isStopped()) return std::nullopt;
  return chat->avatars().avatarFor(peerId);
}

std::optional<QString> groupPictureFor(QObject* node, const QString& groupId) {
  ChatNode* chat = chatNodeOf(node);
  if (chat == nullptr || chat->isStopped()) return std::nullopt;
  return chat->groups().groupPictureFor(groupId);
}

QCoro::Task<void> showAvatarViewer(QObject* context, QString id, QString name, std::optional<bool> presence,
                                   std::optional<QString> picturePath) {
  // Looks the picture up only when the caller passed none. An empty string counts as passed and
  // opens the viewer without a picture.
  if (!picturePath) picturePath = avatarFor(scopes::nodeOf(context), id);
  const QVariantMap properties = viewerProperties(id, name, presence, picturePath.value_or(QString()));
  co_await dialogs::showModal(context, QStringLiteral("AvatarViewerDialog.qml"), properties);
}

// ---- the viewer's rules ----

QString avatarFileName(const QString& name) {
  static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_\\s]+"),
                                        QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression blank(QStringLiteral("\\s"), QRegularExpression::UseUnicodePropertiesOption);
  QString kept = name;
  // Removal comes before trimming, because dropping a mark can leave a blank at either end. Then
  // each blank turns into its own underscore: "(An) Lab" gives "avatar_An_Lab.jpg", and a name
  // with nothing left gives "avatar_user.jpg".
  kept.remove(other);
  kept = kept.trimmed();
  kept.replace(blank, QStringLiteral("_"));
  if (kept.isEmpty()) kept = QStringLiteral("user");
  return QStringLiteral("avatar_") + kept + QStringLiteral(".jpg");
}

QString idLabel(const QString& id) {
  return QStringLiteral("ID: ") + (id.size() > 11 ? identity::fingerprint(id) : id);
}

// Writes a temporary file beside the target and renames it at the end, so the target's name never
// shows a half-written copy. Being in the same folder keeps the rename within one file system. A
// failure on the way removes the temporary file and reaches the caller.
QCoro::Task<void> copyInSlices(QString from, QString to, CopyOver over) {
  constexpr qint64 kCopySlice = 1 << 20;
  constexpr int kSlicesPerTurn = 4;
  // Opened outside the try block: when the source cannot be read, no temporary file exists yet
  // that would need removing.
  files::File in = files::File::open(from, files::Mode::Read);
  const QFileInfo target(to);
  const QString temp = target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".part-") +
                       QString::number(QRandomGenerator::global()->generate64(), 16);
  std::exception_ptr failure;
  try {
    files::File out = files::File::createExclusive(temp);
    int slices = 0;
    for (;;) {
      const QByteArray chunk = in.read(kCopySlice);
      if (chunk.isEmpty()) break;
      out.write(chunk);
      // Hands control back to the event loop after every fourth slice, at most 4 MiB, so a large
      // copy does not freeze the interface.
      if (++slices % kSlicesPerTurn == 0) co_await async::yieldToLoop();
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    out.fsync();
    out.close();
    if (over == CopyOver::replace) {
      files::rename(temp, to);
    } else {
      files::renameNoReplace(temp, to);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ignore::call("the failure itself goes to the caller", [&temp] { files::remove(temp); });
    std::rethrow_exception(failure);
  }
}

}  // namespace widgets

// ---- WidgetsHelper ----

QString WidgetsHelper::groupKey(const QString& id) const {
  return id.startsWith(models::kGroupPrefix) ? id.mid(models::kGroupPrefix.size()) : id;
}

void WidgetsHelper::showAvatarViewer(QObject* view, const QString& id, const QString& name, const QVariant& presence,
                                     const QVariant& picturePath) const {
  // Presence has three states, so an undefined or null value from QML has to stay unset and must
  // not turn into "offline".
  std::optional<bool> known;
  if (presence.isValid() && !presence.isNull()) known = presence.toBool();
  std::optional<QString> path;
  // An empty path is treated as none given, which makes the viewer look the picture up itself.
  if (picturePath.isValid() && !picturePath.isNull() && !picturePath.toString().isEmpty())
    path = picturePath.toString();
  QPointer<QObject> context(view);
  async::guard(QStringLiteral("mở ảnh đại diện"), [context, id, name, known, path]() -> QCoro::Task<void> {
    if (!context) co_return;
    co_await widgets::showAvatarViewer(context.data(), id, name, known, path);
  });
}

// Opening the viewer takes precedence over the callback of the enclosing scope. The result tells
// whether the tap was taken; false means that no scope wanted it either.
bool WidgetsHelper::tapAvatar(QObject* avatar, bool tapToView, const QString& id, const QString& name,
                              const QVariant& presence, const QVariant& picturePath) const {
  if (tapToView) {
    showAvatarViewer(avatar, id, name, presence, picturePath);
    return true;
  }
  // Copied first: the callback may replace the scope's callback or remove the scope.
  const PeerTapScope::Callback callback = scopes::peerTapOf(avatar);
  if (!callback) return false;
  async::guardCall(QStringLiteral("mở người gửi"), [&] { callback(id); });
  return true;
}

// ---- AvatarSource ----

AvatarSource::AvatarSource(QObject* parent) : NodeViewModel(parent) {
  connect(this, &NodeViewModel::nodeChanges, this, &AvatarSource::refresh);
}

void AvatarSource::setPeerId(const QString& id) {
  if (id == _peerId) return;
  _peerId = id;
  emit peerIdChanged();
  refresh();
}

void AvatarSource::setGroup(bool group) {
  if (group == _group) return;
  _group = group;
  emit groupChanged();
  refresh();
}

// The query carries the file's size and modification time, as in "v=2048-1700000000000". A picture
// rewritten under the same path thus gets a new address, which makes AvatarPicture reload and miss
// its old cache entry.
QUrl AvatarSource::versionedUrl(const QString& path) {
  if (path.isEmpty()) return {};
  QUrl url = QUrl::fromLocalFile(path);
  const QFileInfo info(path);
  url.setQuery(QStringLiteral("v=") + QString::number(info.size()) + QLatin1Char('-') +
               QString::number(info.lastModified().toMSecsSinceEpoch()));
  return url;
}

void AvatarSource::refresh() {
  const std::optional<QString> found =
      _group ? widgets::groupPictureFor(node(), _peerId) : widgets::avatarFor(node(), _peerId);
  const QString path = found.value_or(QString());
  const QUrl source = versionedUrl(path);
  // The path alone is not enough to detect a change, since a replaced file keeps its path and
  // differs only in the versioned address.
  if (path == _path && source == _source) return;
  _path = path;
  _source = source;
  emit pathChanged();
}

// ---- AvatarPicture ----

AvatarPicture::AvatarPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setFillColor(Qt::transparent);
}

void AvatarPicture::setSource(const QUrl& source) {
  if (source == _source) return;
  _source = source;
  emit sourceChanged();
  _reload();
}

void AvatarPicture::setBytes(const QByteArray& bytes) {
  if (bytes == _bytes) return;
  _bytes = bytes;
  emit bytesChanged();
  _reload();
}

void AvatarPicture::setCornerRadius(double radius) {
  if (radius == _cornerRadius) return;
  _cornerRadius = radius;
  emit cornerRadiusChanged();
  update();
}

void AvatarPicture::setCrop(bool crop) {
  if (crop == _crop) return;
  _crop = crop;
  emit cropChanged();
  // The painted area depends on the mode: the whole box when cropping, the fitted picture
  // otherwise.
  emit paintedRectChanged();
  update();
}

namespace {

// The first frame, turned as its orientation says; null when it cannot be decoded or
// holds more pixels than a picture here may.
QImage readPicture(QImageReader& reader) {
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // The size comes from the file's header, so an oversized picture is refused before memory is
  // spent on its pixels. The product is taken in 64 bits because two large sides could overflow an
  // int.
  if (size.isValid() && qint64(size.width()) * size.height() > AvatarPicture::kMaxPixels) return {};
  return reader.read();
}

}  // namespace

// Accepts local files only. The cache key is the full address with its version query, and failures
// are not stored, so a file that could not be read is tried again at the next load.
QImage AvatarPicture::load(const QUrl& source) {
  if (source.isEmpty() || !source.isLocalFile()) return {};
  const QString key = source.toString();
  if (QImage* cached = pictureCache().object(key)) return *cached;
  QImageReader reader(source.toLocalFile());
  const QImage image = readPicture(reader);
  if (image.isNull()) return {};
  // The cost is at least 1, so that tiny pictures do not count as free. QCache deletes at once an
  // entry that exceeds its whole limit, which is why the local image is returned and not the
  // cached pointer.
  pictureCache().insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
  return image;
}

void AvatarPicture::clearCache() { pictureCache().clear(); }

QImage AvatarPicture::decode(const QByteArray& bytes) {
  if (bytes.isEmpty()) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  return readPicture(reader);
}

// Bytes win over the address whenever they are not empty. Runs after a change of either, and
// replaces the image before any signal goes out, so handlers see the new picture.
void AvatarPicture::_reload() {
  const bool fromBytes = !_bytes.isEmpty();
  _image = fromBytes ? decode(_bytes) : load(_source);
  // The picture's own size, for views that show it at that size.
  setImplicitSize(_image.width(), _image.height());
  // Null means that nothing was asked for; Error means that bytes or an address were given but
  // yielded no image.
  const Status status = !fromBytes && _source.isEmpty() ? Null : _image.isNull() ? Error : Ready;
  if (status != _status) {
    _status = status;
    emit statusChanged();
  }
  emit paintedRectChanged();
  update();
}

QRectF AvatarPicture::paintedRect() const {
  const QRectF box(0, 0, width(), height());
  if (_crop || _image.isNull() || box.isEmpty()) return box;
  // The smaller ratio makes the whole picture fit: 200 x 100 in a box of 100 x 100 is scaled by
  // 0.5 to 100 x 50 and centred at y = 25.
  const double scale = std::min(box.width() / _image.width(), box.height() / _image.height());
  const QSizeF size(_image.width() * scale, _image.height() * scale);
  return QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

void AvatarPicture::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // The rectangle is in the item's own coordinates, so a mere move does not alter it.
  if (newGeometry.size() != oldGeometry.size()) emit paintedRectChanged();
}

void AvatarPicture::paint(QPainter* painter) {
  if (_image.isNull() || width() <= 0 || height() <= 0) return;
  const double iw = _image.width(), ih = _image.height();
  const QRectF target = paintedRect();
  QRectF source(0, 0, iw, ih);
  if (_crop) {
    // The larger ratio fills the box and the overhang is cut evenly: 200 x 100 in 50 x 50 gives
    // scale 0.5, hence a source part of 100 x 100 starting at x = 50.
    const double scale = std::max(target.width() / iw, target.height() / ih);
    const QSizeF shown(target.width() / scale, target.height() / scale);
    source = QRectF((iw - shown.width()) / 2, (ih - shown.height()) / 2, shown.width(), shown.height());
  }
  // The picture as the brush of the rounded shape: antialiased edges, unlike a clip.
  QTransform transform;
  // QTransform applies these in reverse order: the source part is moved to the origin, scaled to
  // the target's size, then moved to the target's place.
  transform.translate(target.x(), target.y());
  transform.scale(target.width() / source.width(), target.height() / source.height());
  transform.translate(-source.x(), -source.y());
  QBrush brush(_image);
  brush.setTransform(transform);
  QPainterPath shape;
  // Limited to half of the shorter side, so any large radius draws a square target as a full
  // circle.
  const double r = std::min({_cornerRadius, target.width() / 2, target.height() / 2});
  shape.addRoundedRect(target, r, r);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->setPen(Qt::NoPen);
  painter->setBrush(brush);
  painter->drawPath(shape);
}

// ---- AvatarGlow ----

namespace {
// The blur radius of a box shadow as a Gaussian's standard deviation.
double sigmaOf(double blur) { return blur > 0 ? blur * 0.57735 + 0.5 : 0; }
}  // namespace

AvatarGlow::AvatarGlow(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setFillColor(Qt::transparent);
  // The setters only emit the signal; this connection is what repaints the item.
  connect(this, &AvatarGlow::changed, this, [this] { update(); });
}

void AvatarGlow::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  emit changed();
}
void AvatarGlow::setCircleRadius(double r) {
  if (r == _circleRadius) return;
  _circleRadius = r;
  emit changed();
}
void AvatarGlow::setBlur(double blur) {
  if (blur == _blur) return;
  _blur = blur;
  emit changed();
}
void AvatarGlow::setSpread(double spread) {
  if (spread == _spread) return;
  _spread = spread;
  emit changed();
}

// Reaches three standard deviations past the edge, where hardly any alpha is left. Radius 20,
// spread 2 and blur 10 give a sigma of about 6.27 and an extent of about 40.8.
double AvatarGlow::extent() const { return _circleRadius + _spread + 3 * sigmaOf(_blur); }

void AvatarGlow::paint(QPainter* painter) {
  const double reach = extent();
  if (reach <= 0 || !_color.isValid()) return;
  const QPointF centre(width() / 2, height() / 2);
  const double edge = _circleRadius + _spread;
  // The lower bound avoids a division by zero when there is no blur, and then gives a practically
  // sharp edge.
  const double sigma = std::max(sigmaOf(_blur), 0.01);
  // The disk's edge blurred: alpha falls as the Gaussian's tail beyond the edge.
  QRadialGradient gradient(centre, reach);
  constexpr int kStops = 24;
  for (int i = 0; i <= kStops; ++i) {
    const double t = double(i) / kStops;
    const double r = t * reach;
    // Half of the colour's alpha remains exactly at the edge, about 16% one sigma outside it, and
    // nearly all of it well inside.
    const double coverage = 0.5 * std::erfc((r - edge) / (sigma * std::sqrt(2.0)));
    QColor c = _color;
    c.setAlphaF(static_cast<float>(_color.alphaF() * coverage));
    gradient.setColorAt(t, c);
  }
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(gradient);
  painter->drawEllipse(centre, reach, reach);
}

// ---- AvatarViewerModel ----

void AvatarViewerModel::setPeerId(const QString& id) {
  if (id == _peerId) return;
  _peerId = id;
  emit changed();
}

void AvatarViewerModel::setName(const QString& name) {
  if (name == _name) return;
  _name = name;
  emit changed();
}

QVariant AvatarViewerModel::presence() const { return optionalBool(_presence); }

void AvatarViewerModel::setPresence(const QVariant& presence) {
  std::optional<bool> value;
  if (presence.isValid() && !presence.isNull()) value = presence.toBool();
  // Compares the optionals, so going from unknown to offline counts as a change.
  if (value == _presence) return;
  _presence = value;
  emit changed();
}

void AvatarViewerModel::setPicturePath(const QString& path) {
  if (path == _picturePath) return;
  _picturePath = path;
  emit changed();
}

QString AvatarViewerModel::presenceText() const {
  if (!_presence) return {};
  return *_presence ? kOnline() : kOffline();
}

// Asks the file system on each call, so a picture deleted in the meantime counts as missing for
// the view and for saving.
bool AvatarViewerModel::hasPicture() const { return !_picturePath.isEmpty() && QFileInfo(_picturePath).isFile(); }

QUrl AvatarViewerModel::pictureSource() const {
  return hasPicture() ? AvatarSource::versionedUrl(_picturePath) : QUrl();
}

double AvatarViewerModel::zoomed(double scale, double factor) const {
  // Clamping the product keeps repeated zoom steps within the limits, however large the factor.
  return std::clamp(scale * factor, minScale(), maxScale());
}

void AvatarViewerModel::copyId() {
  async::guardCall(QStringLiteral("sao chép mã định danh"), [this] {
    host::Clipboard* clipboard = app_host::services().clipboard;
    if (clipboard == nullptr) throw host::ServiceError("no clipboard here");
    clipboard->setText(_peerId);
    // The id is copied in any case; only the notice depends on the viewer still being shown.
    if (shown()) showNotice(kCopiedNotice());
  });
}

void AvatarViewerModel::savePicture() {
  QPointer<AvatarViewerModel> self(this);
  async::guard(QStringLiteral("lưu ảnh đại diện"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    co_await self->savePictureTask();
  });
}

QCoro::Task<void> AvatarViewerModel::savePictureTask() {
  QPointer<AvatarViewerModel> self(this);
  if (!hasPicture()) co_return;
  // Path and file name are copied before the wait, because the model may change or be destroyed
  // while the dialog is open.
  const QString path = _picturePath;
  const QString name = suggestedFileName();
  const std::optional<QString> saved = co_await widgets::saveFileOut(path, name);
  // The pointer is tested first, since shown() needs a living model. A cancelled save has no text
  // and ends here silently.
  if (!self || !saved || !self->shown()) co_return;
  self->showNotice(*saved);
}
