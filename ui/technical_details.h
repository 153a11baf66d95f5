#pragma once
// The view-model of the collapsible technical-details block (TechnicalDetails.qml): the
// text it shows and copies, its fixed labels, and the copy action.
#include <QObject>
#include <QPointer>
#include <QString>

class TechnicalDetailsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString details READ details WRITE setDetails NOTIFY detailsChanged)
  // The block's own item: notices go to its nearest NoticeScope, and only while it is shown.
  Q_PROPERTY(QObject* view READ view WRITE setView NOTIFY viewChanged)
  Q_PROPERTY(QString header READ header CONSTANT)
  Q_PROPERTY(QString copyLabel READ copyLabel CONSTANT)
  Q_PROPERTY(double detailsFontSize READ detailsFontSize CONSTANT)
  Q_PROPERTY(double detailsLineHeight READ detailsLineHeight CONSTANT)
  Q_PROPERTY(int copyIconSize READ copyIconSize CONSTANT)

 public:
  static inline const QString kCopiedNotice = QStringLiteral("Đã chép chi tiết kỹ thuật");

  using QObject::QObject;
  QString details() const { return _details; }
  void setDetails(const QString& details);
  QObject* view() const { return _view; }
  void setView(QObject* view);
  QString header() const { return QStringLiteral("Chi tiết kỹ thuật"); }
  QString copyLabel() const { return QStringLiteral("Chép chi tiết"); }
  double detailsFontSize() const { return 11.5; }
  double detailsLineHeight() const { return 1.4; }
  int copyIconSize() const { return 16; }

  // Puts the whole text on the clipboard as plain text, then, while the block is still
  // shown, the notice "Đã chép chi tiết kỹ thuật".
  Q_INVOKABLE void copy();

 Q_SIGNALS:
  void detailsChanged();
  void viewChanged();

 private:
  QString _details;
  QPointer<QObject> _view;
};
