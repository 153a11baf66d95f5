#pragma once
// The view-model of the collapsible technical-details block (TechnicalDetails.qml): the
// text it shows and copies, its fixed labels and measures, and the copy action. The view is
// the block's own item: notices go to its nearest NoticeScope, and only while it is shown.
#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "color_scheme.h"
#include "node_view_model.h"

#include <QQuickTextDocument>

class TechnicalDetailsModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString details READ details WRITE setDetails NOTIFY detailsChanged)
  Q_PROPERTY(QString header READ header CONSTANT)
  Q_PROPERTY(QString copyLabel READ copyLabel CONSTANT)
  Q_PROPERTY(double detailsFontSize READ detailsFontSize CONSTANT)
  Q_PROPERTY(double detailsLineHeight READ detailsLineHeight CONSTANT)
  Q_PROPERTY(int copyIconSize READ copyIconSize CONSTANT)

 public:
  static QString kCopiedNotice() { return tr("Đã chép chi tiết kỹ thuật"); }

  using NodeViewModel::NodeViewModel;
  QString details() const { return _details; }
  void setDetails(const QString& details);
  QString header() const { return tr("Chi tiết kỹ thuật"); }
  QString copyLabel() const { return tr("Chép chi tiết"); }
  double detailsFontSize() const { return 11.5; }
  // A multiple of the font size.
  double detailsLineHeight() const { return 1.4; }
  int copyIconSize() const { return 16; }

  // The header's colour: the scheme's secondary text colour (on-surface-variant), or
  // on-surface when the scheme has none.
  Q_INVOKABLE QColor headerColor(const ColorScheme& scheme) const;
  // The details' font: the family at 11.5 px. (A pixel size is a whole number, so the
  // size is given in points of the screen's logical resolution.)
  Q_INVOKABLE QFont detailsFont(const QString& family) const;
  // Gives every line of the details text its height (font size × line height); the
  // selectable text item has no line-height setting of its own.
  Q_INVOKABLE void formatText(QQuickTextDocument* document);

  // Puts the whole text on the clipboard as plain text; when that call has completed and
  // the block is still shown, the notice "Đã chép chi tiết kỹ thuật" (nothing without a
  // place for notices). A failing clipboard is logged ("Lỗi khi chép chi tiết kỹ thuật:
  // ...") and shows no notice.
  Q_INVOKABLE void copy();

 Q_SIGNALS:
  void detailsChanged();

 private:
  QString _details;
  bool _formatting = false;
};
