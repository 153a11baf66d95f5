#pragma once
// The app's entry and start-up: the guarded start-up body, the error hooks, the profile,
// identity, store, log, settings and node, the single running copy, and the root view.
//
// The module is `main`; its namespace is `app_main`, because a namespace named `main`
// cannot live beside the program's own main function.
#include <QPointer>
#include <QString>
#include <QUrl>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "guarded.h"
#include "host_api.h"
#include "machine_name.h"

class AppNode;
class SingleInstance;
class TheoDoiLoi;
class TessaroApp;

namespace app_main {

// The error watcher once its start has completed, else null.
TheoDoiLoi* errorWatcher();
// The single-instance guard returned by claiming, or null.
SingleInstance* singleInstance();
// The node that start-up started (also when a later step of start-up failed), or null.
AppNode* startedNode();
// The root view's state, once it runs.
TessaroApp* rootView();

// Program entry: returns at once after starting the start-up body inside the error guard.
void main(host::Host* host);

// Builds and starts the node of the profile; raises whatever one of its steps raises.
QCoro::Task<std::unique_ptr<AppNode>> _startNode();
// TESSARO_PROFILE, or "" when it is not set; used unchanged.
QString _profile();
// The per-user application-support folder (<data home>/Dorvik/Tessaro). Raises when the
// system gives none.
QString supportFolder();

// ---- tests ----
struct Environment {
  std::function<QString()> hostName;      // the local host name
  std::function<QString()> downloadsDir;  // "" or a throw: none
  QUrl errorReportEndpoint;               // empty: the product web service's
};
void setEnvironmentForTesting(Environment environment);
// Forgets the module's state (root view, node, guard, watcher, hooks) after a run.
void resetForTesting();

}  // namespace app_main
