/*
 * Keeps a plain pointer to the host and hands out empty native services while there is none.
 */
#include "app_host.h"

namespace {
host::Host* g_host = nullptr;
}

namespace app_host {

host::Host* current() { return g_host; }
void set(host::Host* host) { g_host = host; }

const host::NativeServices& services() {
  static const host::NativeServices none;
  return g_host != nullptr ? g_host->services() : none;
}

}  // namespace app_host
