#pragma once
// A clipboard of the host's services held in memory, for screen tests: what was written last,
// how often it was written, and a picture and files a test puts on it. Reading the picture
// or writing text can be made to fail as a busy or missing clipboard does.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>

#include "host_api.h"

namespace app_test {

class FakeClipboard : public host::Clipboard {
 public:
  QString text() const override { return value; }
  void setText(const QString& text) override {
    ++sets;
    if (writesFail) throw host::ServiceError("no clipboard");
    value = text;
  }
  std::optional<QByteArray> picture() const override {
    if (readsFail) throw host::ServiceError("the clipboard is held by another program");
    return pictureBytes;
  }
  void setPicture(const QImage&) override {}
  QStringList files() const override { return fileList; }

  QString value;
  int sets = 0;  // setText calls, failed ones included
  bool writesFail = false;
  bool readsFail = false;
  std::optional<QByteArray> pictureBytes;
  QStringList fileList;
};

}  // namespace app_test
