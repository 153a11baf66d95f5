// The host program `Tessaro`: opens the main window with the QML engine, registers the
// native services, loads the app library from the data folder beside the program and
// runs the event loop until the app ends it.
#include <QCoreApplication>
#include <QDir>
#include <cstdio>

#include "allocator.h"
#include "host.h"
#include "version.h"

#ifdef _WIN32
#include "com_apartment.h"
#include "console.h"
#include "text.h"
#endif

int main(int argc, char** argv) {
  allocator::keepFreedMemory();
#ifdef _WIN32
  // Output goes to the command prompt that started the program (or a console of its
  // own under a debugger); COM is this thread's single-threaded apartment from before
  // the application until after it.
  win32::attachConsole();
  const win32::ComApartment com;
#endif
  // The product's names place the per-user application-support folder
  // (<data home>/Dorvik/Tessaro) where the app expects it.
  QCoreApplication::setOrganizationName(QStringLiteral("Dorvik"));
  QCoreApplication::setApplicationName(QStringLiteral("Tessaro"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(version::number));
  runner::HostApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);

  QStringList arguments;
#ifdef _WIN32
  // The UTF-16 command line, each argument as UTF-8 ("" for one that does not convert).
  for (const std::string& argument : win32::commandLineArgumentsUtf8()) arguments << QString::fromStdString(argument);
#else
  arguments = QCoreApplication::arguments();
  if (!arguments.isEmpty()) arguments.removeFirst();
#endif
  // data/ is resolved against the program's own folder, never the working directory.
  runner::Host host({QCoreApplication::applicationDirPath(), arguments});
  host.openWindow();
  QString reason;
  if (!host.loadApp(&reason)) {
    std::fprintf(stderr, "%s\n", runner::kLoadFailedMessage);
    std::fprintf(stderr, "%s\n", qPrintable(reason));
    return 1;
  }
  host.registerNativeServices();
  runner::routeTerminationSignals(&host);
  host.startApp();
  const int code = app.exec();
  host.shutDown();
  return code;
}
