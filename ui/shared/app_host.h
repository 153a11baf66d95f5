#pragma once
// The host the app runs in, for the views and models that call a native service.
#include "host_api.h"

namespace app_host {

// The host given to the app's entry point; null before it (and in tests without one).
host::Host* current();
void set(host::Host* host);
// The native services of the host, or empty ones without a host.
const host::NativeServices& services();

}  // namespace app_host
