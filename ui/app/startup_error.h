#pragma once
// The start-up error screen's texts: the headline and the advice chosen on the error text.
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace startup_error {

inline QString kHeadline() { return QCoreApplication::translate("startup_error", "Tessaro chưa mở được"); }

// The advice for an error text, chosen on its lower-cased form: a port in use, then a
// full disk, else the general advice.
QString adviceFor(const QString& errorText);

}  // namespace startup_error

// The view-model of the start-up error screen (StartupError.qml).
class StartupErrorModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString error READ error WRITE setError NOTIFY errorChanged)
  Q_PROPERTY(QString headline READ headline CONSTANT)
  Q_PROPERTY(QString advice READ advice NOTIFY errorChanged)
  Q_PROPERTY(bool showDetails READ showDetails NOTIFY errorChanged)
  Q_PROPERTY(int iconSize READ iconSize CONSTANT)
  Q_PROPERTY(int maxWidth READ maxWidth CONSTANT)
  Q_PROPERTY(double adviceLineHeight READ adviceLineHeight CONSTANT)

 public:
  using QObject::QObject;
  QString error() const { return _error; }
  void setError(const QString& error);
  QString headline() const { return startup_error::kHeadline(); }
  QString advice() const { return startup_error::adviceFor(_error); }
  // The technical details block appears only for a non-empty error text.
  bool showDetails() const { return !_error.isEmpty(); }
  int iconSize() const { return 44; }
  int maxWidth() const { return 460; }
  double adviceLineHeight() const { return 1.45; }

 Q_SIGNALS:
  void errorChanged();

 private:
  QString _error;
};
