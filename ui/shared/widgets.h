#pragma once
// What many screens share: the peer avatar (PeerAvatar.qml) with its presence dot and its
// full-size viewer (AvatarViewerDialog.qml), the group avatar (GroupAvatar.qml), and small
// helpers for initials, avatar colours, times, sizes, opening and revealing files, saving
// a copy of a file, opening links, the on-screen rectangle of a view and the square PNG
// of a new avatar picture. Everything runs on the UI thread.
//
// The scopes that hand the node (NodeScope) and the avatar-tap callback (PeerTapScope)
// down the view tree live in scopes.h.
//
// QML side (module "Tessaro"):
//   Widgets            singleton: initials, colours, the viewer
//   AvatarSource       the picture file of a peer or a group, kept current with the node
//   AvatarPicture     a picture from a file, cropped or fitted, with rounded corners
//   AvatarGlow         the soft glow around the viewer's initials circle
//   AvatarViewerModel  the viewer dialog's texts and actions
//
// `widgets` (`ui/shared/widgets.*`, `PeerAvatar.qml`, `GroupAvatar.qml`, `AvatarViewerDialog.qml`) holds what many
// screens share: initials by grapheme cluster, avatar colours from the id's hash, time and size texts (the "now" from
// the injectable clock), opening and revealing files and links through the host's `UrlLauncher` (`widgets::openLink`
// is a replaceable hook), saving a copy (copied in slices under a temporary name beside the target, renamed over it
// when complete) and the 256 x 256 avatar PNG (nothing for a picture that cannot be decoded). Avatars find their
// picture through `AvatarSource`, which asks the node of the nearest `NodeScope` (`Avatars::avatarFor`,
// `GroupChat::groupPictureFor`) again after every change of the node and gives a file address with a version, so a
// picture replaced under the same name is drawn anew; `AvatarPicture` draws it with rounded corners and refuses
// pictures above 4096 x 4096 pixels. A tap on a `PeerAvatar` (`Widgets.tapAvatar`) opens the viewer (a `ModalDialog`)
// when the avatar asks for it, else runs the callback of the nearest `PeerTapScope`.
#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcorotask.h>

#include "node_view_model.h"
#include "records/models.h"
#include "theme.h"
#include "timing.h"

class ChatNode;
class QQuickItem;

namespace widgets {

// ---- texts and colours ----

// The first grapheme of the first word and of the last word (one word: its first
// grapheme), upper-cased; "?" for a blank name.
QString initials(const QString& name);
// h = (h * 31 + u) & 0x7FFFFFFF over the UTF-16 code units of the id.
quint32 idHash(const QString& id);
// Entry idHash(id) % 7 of the avatar palette of the theme in effect at the view.
QColor colorForId(const QObject* viewContext, const QString& id);
QColor colorForIdIn(const ChatColors& colors, const QString& id);
// The number as at least two digits, zero-padded.
QString _two(int n);
// "HH:mm" on the current date (same year, month and day as now), else "dd/MM HH:mm".
// "Now" comes from the clock.
QString formatTime(const QDateTime& time, const timing::Clock& clock = timing::defaultClock());
QString formatTime(models::Time time, const timing::Clock& clock = timing::defaultClock());
// "0 B" .. "1023 B", then one decimal below 10 ("1,5 KB"), none from 10 ("10 KB"), in
// KB, MB, GB, TB (at most four divisions by 1024).
QString formatSize(qint64 bytes);

// ---- files and links (through the host's services) ----

// Opens the file with the system's default program. The launcher's answer is ignored;
// its errors (and a missing launcher) reach the caller.
QCoro::Task<void> openPath(QString path);
// Shows the file in the desktop's file manager (its folder when none answers). Errors
// reach the caller.
QCoro::Task<void> revealPath(QString path);
// Asks where to save a copy (the save dialog with the suggested name); none when the
// user cancels. Otherwise copies the file there (under a temporary name in the chosen
// folder, renamed over the target when complete, so a failed copy leaves no half file)
// and returns "Đã lưu vào <chosen path>". A failed copy raises.
QCoro::Task<std::optional<QString>> saveFileOut(QString path, QString suggestedName);
// Opens the address in another program and returns its answer; false for a text that
// is not an address. Never raises: a failure of the launcher is logged with
// AppLog::info ("Không mở được liên kết <url>: <error>") and gives false.
QCoro::Task<bool> defaultOpenLink(QString url);
// The replaceable link opener of the app; initially defaultOpenLink.
using LinkOpener = std::function<QCoro::Task<bool>(QString url)>;
extern LinkOpener openLink;

// ---- views and pictures ----

// The view's box in window coordinates; none without a view, a window or a size yet.
std::optional<QRectF> shareOrigin(const QQuickItem* view);
// The 256 x 256 PNG of a new avatar: the first frame, its centred square scaled with
// smooth filtering. None when the bytes are no picture this build can decode (or too
// large to decode), or when encoding gives nothing.
QCoro::Task<std::optional<QByteArray>> makeAvatarPng(QByteArray bytes);
inline constexpr int kAvatarPngSide = 256;

// The node behind a NodeScope value: a ChatNode, or the AppNode seam around one; null
// for anything else (the stand-in node without messaging among them).
ChatNode* chatNodeOf(QObject* node);
// Avatars::avatarFor / GroupChat::groupPictureFor of that node; none without a chat node.
std::optional<QString> avatarFor(QObject* node, const QString& peerId);
std::optional<QString> groupPictureFor(QObject* node, const QString& groupId);

// Opens the avatar viewer over the window that shows `context` and completes when it
// closes. Without a picture path, the picture is Avatars::avatarFor of the id from the
// node of the nearest NodeScope.
QCoro::Task<void> showAvatarViewer(QObject* context, QString id, QString name, std::optional<bool> presence,
                                   std::optional<QString> picturePath);

// ---- the viewer's rules ----
// "avatar_" + the name without runs of characters other than ASCII letters, digits,
// "_" and white space, trimmed, blanks as "_" ("user" when nothing is left) + ".jpg".
QString avatarFileName(const QString& name);
// "ID: " + the id's fingerprint when the id is longer than 11 characters, else the id.
QString idLabel(const QString& id);

// ---- copying files ----
enum class CopyOver { replace, never };
// Copies in slices that let the event loop run, under a hidden temporary name beside the
// target, flushed to disk, then renamed into place: over an existing file (replace) or
// never over one (never: raises when the name is taken by then). On failure the
// temporary file is removed and the target is left as it was.
QCoro::Task<void> copyInSlices(QString from, QString to, CopyOver over);

}  // namespace widgets

// The singleton `Widgets` of QML: the helpers the avatar views bind to.
class WidgetsHelper : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Widgets)
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE QString initials(const QString& name) const { return widgets::initials(name); }
  Q_INVOKABLE QColor colorForId(const ChatColors& colors, const QString& id) const {
    return widgets::colorForIdIn(colors, id);
  }
  // The id of a group without its leading "g_".
  Q_INVOKABLE QString groupKey(const QString& id) const;
  Q_INVOKABLE QColor avatarInkOn(const QColor& color) const { return theme::avatarInkOn(color); }
  // Opens the viewer (not awaited; a failure is logged). presence: null, true or false;
  // picturePath: "" or null for none.
  Q_INVOKABLE void showAvatarViewer(QObject* view, const QString& id, const QString& name, const QVariant& presence,
                                    const QVariant& picturePath) const;
  // A tap on a peer's avatar: the viewer when the avatar opens it (tapToView), else the
  // callback of the nearest PeerTapScope with the id. False when neither is there.
  Q_INVOKABLE bool tapAvatar(QObject* avatar, bool tapToView, const QString& id, const QString& name,
                             const QVariant& presence, const QVariant& picturePath) const;
};

// The picture file of a peer (Avatars::avatarFor) or of a group (GroupChat::groupPictureFor)
// on the node of a NodeScope, looked up again after every change of the node (no view).
class AvatarSource : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peerId READ peerId WRITE setPeerId NOTIFY peerIdChanged)
  Q_PROPERTY(bool group READ group WRITE setGroup NOTIFY groupChanged)
  // The file, "" for none.
  Q_PROPERTY(QString path READ path NOTIFY pathChanged)
  // The file as an address that changes when the file's content does, so a picture
  // replaced under the same name is loaded anew.
  Q_PROPERTY(QUrl source READ source NOTIFY pathChanged)

 public:
  explicit AvatarSource(QObject* parent = nullptr);
  QString peerId() const { return _peerId; }
  void setPeerId(const QString& id);
  bool group() const { return _group; }
  void setGroup(bool group);
  QString path() const { return _path; }
  QUrl source() const { return _source; }

  // The address of a file for AvatarPicture, with a version from its size and time.
  static QUrl versionedUrl(const QString& path);

 Q_SIGNALS:
  void peerIdChanged();
  void groupChanged();
  void pathChanged();

 protected:
  void nodeSet() override { refresh(); }

 private Q_SLOTS:
  void refresh();

 private:
  QString _peerId;
  bool _group = false;
  QString _path;
  QUrl _source;
};

// A picture from a local file drawn into the item's box with rounded corners: cropped to
// fill (the centre kept) or fitted inside. `status` is ready once the picture is drawn
// and error when the file is missing or cannot be decoded (the views then show what lies
// below). Decoded pictures are shared through a small cache.
class AvatarPicture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  // An encoded picture in memory, drawn instead of `source` when set.
  Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY bytesChanged)
  Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY cornerRadiusChanged)
  Q_PROPERTY(bool crop READ crop WRITE setCrop NOTIFY cropChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  // The rectangle the picture takes inside the item (the whole box when cropped).
  Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY paintedRectChanged)

 public:
  enum Status { Null, Ready, Error };
  Q_ENUM(Status)
  // Pictures of more pixels than this are refused (a small file can hold a huge one).
  static constexpr qint64 kMaxPixels = 4096LL * 4096;

  explicit AvatarPicture(QQuickItem* parent = nullptr);
  QUrl source() const { return _source; }
  void setSource(const QUrl& source);
  QByteArray bytes() const { return _bytes; }
  void setBytes(const QByteArray& bytes);
  double cornerRadius() const { return _cornerRadius; }
  void setCornerRadius(double radius);
  bool crop() const { return _crop; }
  void setCrop(bool crop);
  Status status() const { return _status; }
  QRectF paintedRect() const;
  void paint(QPainter* painter) override;

  // The decoded picture of a file (first frame), or a null image; cached by address.
  static QImage load(const QUrl& source);
  // Forgets every decoded picture (after a picture changed, so every avatar reads anew).
  static void clearCache();
  // The decoded picture of encoded bytes (first frame), or a null image.
  static QImage decode(const QByteArray& bytes);

 Q_SIGNALS:
  void sourceChanged();
  void bytesChanged();
  void cornerRadiusChanged();
  void cropChanged();
  void statusChanged();
  void paintedRectChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void _reload();
  QUrl _source;
  QByteArray _bytes;
  QImage _image;
  double _cornerRadius = 0;
  bool _crop = true;
  Status _status = Null;
};

// A blurred, spread disk behind a circle, as a box shadow of that colour would draw it.
class AvatarGlow : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(double circleRadius READ circleRadius WRITE setCircleRadius NOTIFY changed)
  Q_PROPERTY(double blur READ blur WRITE setBlur NOTIFY changed)
  Q_PROPERTY(double spread READ spread WRITE setSpread NOTIFY changed)
  // How far the glow reaches beyond the circle's centre.
  Q_PROPERTY(double extent READ extent NOTIFY changed)

 public:
  explicit AvatarGlow(QQuickItem* parent = nullptr);
  QColor color() const { return _color; }
  void setColor(const QColor& color);
  double circleRadius() const { return _circleRadius; }
  void setCircleRadius(double r);
  double blur() const { return _blur; }
  void setBlur(double blur);
  double spread() const { return _spread; }
  void setSpread(double spread);
  double extent() const;
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  QColor _color;
  double _circleRadius = 90, _blur = 24, _spread = 4;
};

// The view-model of AvatarViewerDialog.qml: the peer's id, name, presence and picture. The
// view is the dialog's own item: notices go to its nearest NoticeScope, only while it is shown.
class AvatarViewerModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peerId READ peerId WRITE setPeerId NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  // null (unknown), true or false.
  Q_PROPERTY(QVariant presence READ presence WRITE setPresence NOTIFY changed)
  Q_PROPERTY(QString picturePath READ picturePath WRITE setPicturePath NOTIFY changed)

  Q_PROPERTY(bool presenceKnown READ presenceKnown NOTIFY changed)
  Q_PROPERTY(QString presenceText READ presenceText NOTIFY changed)
  Q_PROPERTY(bool hasPicture READ hasPicture NOTIFY changed)
  Q_PROPERTY(QUrl pictureSource READ pictureSource NOTIFY changed)
  Q_PROPERTY(QString initials READ initials NOTIFY changed)
  Q_PROPERTY(QString idText READ idText NOTIFY changed)
  Q_PROPERTY(QString idTooltip READ idTooltip NOTIFY changed)
  Q_PROPERTY(QString closeTooltip READ closeTooltip CONSTANT)
  Q_PROPERTY(QString copyTooltip READ copyTooltip CONSTANT)
  Q_PROPERTY(QString saveLabel READ saveLabel CONSTANT)
  Q_PROPERTY(QColor onlineColor READ onlineColor CONSTANT)
  Q_PROPERTY(double minScale READ minScale CONSTANT)
  Q_PROPERTY(double maxScale READ maxScale CONSTANT)

 public:
  static QString kOnline() { return tr("Đang trực tuyến"); }
  static QString kOffline() { return tr("Ngoại tuyến"); }
  static QString kCopiedNotice() { return tr("Đã sao chép mã định danh"); }

  using NodeViewModel::NodeViewModel;
  QString peerId() const { return _peerId; }
  void setPeerId(const QString& id);
  QString name() const { return _name; }
  void setName(const QString& name);
  QVariant presence() const;
  void setPresence(const QVariant& presence);
  QString picturePath() const { return _picturePath; }
  void setPicturePath(const QString& path);

  bool presenceKnown() const { return _presence.has_value(); }
  QString presenceText() const;
  // The picture path is set and the file exists.
  bool hasPicture() const;
  QUrl pictureSource() const;
  QString initials() const { return widgets::initials(_name); }
  QString idText() const { return widgets::idLabel(_peerId); }
  QString idTooltip() const { return tr("Mã định danh của ") + _name; }
  QString closeTooltip() const { return tr("Đóng"); }
  QString copyTooltip() const { return tr("Sao chép ID"); }
  QString saveLabel() const { return tr("Lưu ảnh"); }
  QColor onlineColor() const { return QColor::fromRgba(0xFF5CC3BF); }
  double minScale() const { return 0.8; }
  double maxScale() const { return 4.0; }
  QString suggestedFileName() const { return widgets::avatarFileName(_name); }

  // The scale after zooming by `factor`, kept within minScale..maxScale.
  Q_INVOKABLE double zoomed(double scale, double factor) const;
  // Puts the full id on the clipboard, then (while the dialog is shown) the notice
  // "Đã sao chép mã định danh".
  Q_INVOKABLE void copyId();
  // "Lưu ảnh": saveFileOut with the picture and the suggested name, then (while the
  // dialog is shown) a notice with its text. Not awaited; a failure is logged.
  Q_INVOKABLE void savePicture();
  QCoro::Task<void> savePictureTask();

 Q_SIGNALS:
  void changed();

 protected:
  void viewSet() override { emit changed(); }

 private:
  QString _peerId;
  QString _name;
  std::optional<bool> _presence;
  QString _picturePath;
};
