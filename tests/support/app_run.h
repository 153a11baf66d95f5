#pragma once
// The app running in the test process on the real host and its services (the real root
// view, the real desktop shell and, unless a test gives node_starter a factory, the real
// chat node), on the temporary profile of an app_test::TempHome.
#include <QCoreApplication>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "host.h"
#include "main.h"
#include "node_starter.h"
#include "store/app_log.h"
#include "tessaro_app.h"

namespace app_test {

class AppRun {
 public:
  explicit AppRun(const QString& runnerDir) {
    host = std::make_unique<runner::Host>(runner::Host::Options{runnerDir, {}});
    host->openWindow();
    host->setExitAction([this](int code) { exitCode = code; });
    host->registerNativeServices();
    TessaroApp::setExitStepObserverForTesting([this](const QString& step) { exitSteps << step; });
    app_main::main(host.get());
  }
  ~AppRun() {
    TessaroApp::setExitStepObserverForTesting({});
    app_main::resetForTesting();
    host.reset();
    // What closing the window completed (the home page's welcome prompt) resumes.
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
    node_starter::setFactoryForTesting({});
    app_main::setEnvironmentForTesting({});
    AppLog::resetForTesting();
  }
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  QQuickItem* find(const char* name) const {
    QQuickItem* root = host->rootItem();
    if (root == nullptr) return nullptr;
    if (root->objectName() == QLatin1String(name)) return root;
    return root->findChild<QQuickItem*>(QString::fromLatin1(name));
  }

  std::unique_ptr<runner::Host> host;
  std::optional<int> exitCode;
  QStringList exitSteps;
};

}  // namespace app_test
