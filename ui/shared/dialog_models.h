#pragma once
// The view-models of the shared dialogs' QML files:
//   Dialogs            (singleton) the fixed texts and measures, the problem report's width
//   PromptDialogModel  the text prompt's submit rule and its error text
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class DialogTexts : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Dialogs)
  QML_SINGLETON
  Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
  Q_PROPERTY(QString problemButton READ problemButton CONSTANT)
  Q_PROPERTY(QString pictureTitle READ pictureTitle CONSTANT)
  Q_PROPERTY(QString pictureAction READ pictureAction CONSTANT)
  Q_PROPERTY(int promptMaxLength READ promptMaxLength CONSTANT)
  Q_PROPERTY(double promptMessageGap READ promptMessageGap CONSTANT)
  Q_PROPERTY(double problemDetailsGap READ problemDetailsGap CONSTANT)
  Q_PROPERTY(double pictureRadius READ pictureRadius CONSTANT)
  Q_PROPERTY(double pictureGap READ pictureGap CONSTANT)

 public:
  using QObject::QObject;
  QString cancelLabel() const;
  QString problemButton() const;
  QString pictureTitle() const;
  QString pictureAction() const;
  int promptMaxLength() const;
  double promptMessageGap() const;
  double problemDetailsGap() const;
  double pictureRadius() const;
  double pictureGap() const;
  // min(420, windowWidth - 80), never below 0.
  Q_INVOKABLE double problemBodyWidth(double windowWidth) const;
  // dialogs::pictureScale.
  Q_INVOKABLE double pictureScale(double pictureWidth, double pictureHeight, double layerWidth, double layerHeight,
                                  double margin, double padding) const;
  // The prompt's character count, "<length>/60".
  Q_INVOKABLE QString promptCounter(int length) const;
};

// The state of one text prompt: the action label and the error text (empty: none).
class PromptDialogModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString action READ action WRITE setAction NOTIFY actionChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)

 public:
  using QObject::QObject;
  QString action() const { return _action; }
  void setAction(const QString& action);
  QString error() const { return _error; }
  bool hasError() const { return !_error.isEmpty(); }

  // The trimmed text when it is not empty (the dialog closes with it); otherwise an
  // invalid QVariant and the error "Chưa nhập gì. Hãy gõ nội dung rồi bấm \"<action>\"."
  Q_INVOKABLE QVariant submit(const QString& text);
  // Every change of the field's text clears an error that is shown.
  Q_INVOKABLE void textEdited();

 Q_SIGNALS:
  void actionChanged();
  void errorChanged();

 private:
  QString _action;
  QString _error;
};
