// The app library's exported entry point, called by the host program after it loaded us.
#include <QtGlobal>

#include "host_api.h"
#include "main.h"

extern "C" Q_DECL_EXPORT void tessaro_app_main(host::Host* host) { app_main::main(host); }
