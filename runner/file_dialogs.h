#pragma once
// The host's file dialogs: the desktop's own dialog where the platform offers one (a
// desktop portal, the desktop's theme); otherwise Qt's dialog, drawn in the app's colours,
// speaking Vietnamese (Qt's translation when one is installed, else the host's own texts
// of the dialog), matching file types in either case without showing the patterns, and
// opening in the user's Pictures folder for pictures, Downloads for saving, home else.
#include <QFileDialog>
#include <QPalette>
#include <QString>
#include <QTranslator>
#include <memory>

#include "host_api.h"

namespace runner {

// The name filter of one type group: "<label> (*.png *.jpg ...)" with the extensions in
// lower case (the dialog matches them in either case and shows the label alone);
// "<label> (*)" for a group of every file.
QString nameFilterOf(const host::FileDialogs::TypeGroup& group);

// The folder a dialog opens in: Pictures when every group lists only picture types,
// Downloads for a save, else the home folder (a folder that does not exist falls back to
// home).
QString startFolderOf(bool save, const QList<host::FileDialogs::TypeGroup>& groups);

// The palette of the app's look.
QPalette paletteOf(const host::FileDialogs::Look& look);

// Vietnamese texts of Qt's own file dialog (and of its buttons and questions), for when Qt
// ships no Vietnamese translation.
class DialogTranslator : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;
};

// Installs the Vietnamese texts of Qt's dialogs once per process (Qt's own when present).
void installDialogTexts();

// Qt's file dialogs, opened window-modal without a nested event loop.
class FileDialogService : public host::FileDialogs {
 public:
  QCoro::Task<QStringList> openFiles(QString title, QList<TypeGroup> groups, bool multiple) override;
  QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName, QList<TypeGroup> groups) override;
  QCoro::Task<std::optional<QString>> chooseFolder(QString title) override;
  void setLook(const Look& look) override { _look = look; }

  // The dialogs as they open (tests look at them before they run).
  std::unique_ptr<QFileDialog> makeOpenDialog(const QString& title, const QList<TypeGroup>& groups,
                                              bool multiple) const;
  std::unique_ptr<QFileDialog> makeSaveDialog(const QString& title, const QString& suggestedName,
                                              const QList<TypeGroup>& groups) const;

 private:
  std::unique_ptr<QFileDialog> _make(const QString& title, bool save, const QList<TypeGroup>& groups) const;
  std::optional<Look> _look;
};

}  // namespace runner
