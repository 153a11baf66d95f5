#pragma once
// Where an error goes that escaped a task or a function run by async::guard(),
// async::guardCall() or async::post() with the default sink, after it was logged: the
// app's error watcher. A caller that gives its own sink handles its errors itself and is
// not reported here. Without a handler such errors are only logged.
#include <QString>
#include <exception>
#include <functional>

namespace async {

using UncaughtHandler = std::function<void(const QString& what, std::exception_ptr error)>;
void setUncaughtHandler(UncaughtHandler handler);

}  // namespace async
