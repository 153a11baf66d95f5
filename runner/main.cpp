// The host program `Tessaro`: opens the main window with the QML engine, registers the
// native services, loads the app library from the data folder beside the program and
// runs the event loop until the app ends it.
#include <QCoreApplication>
#include <QDir>
#include <cstdio>

#include "allocator.h"
#include "host.h"
#include "version.h"

int main(int argc, char** argv) {
  allocator::keepFreedMemory();
  // The product's names place the per-user application-support folder
  // (<data home>/Dorvik/Tessaro) where the app expects it.
  QCoreApplication::setOrganizationName(QStringLiteral("Dorvik"));
  QCoreApplication::setApplicationName(QStringLiteral("Tessaro"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(version::number));
  runner::HostApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);

  QStringList arguments = QCoreApplication::arguments();
  if (!arguments.isEmpty()) arguments.removeFirst();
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
