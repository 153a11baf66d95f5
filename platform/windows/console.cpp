#include "console.h"

#include <windows.h>
// (windows.h first: the other system headers need its definitions)
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>

namespace win32 {

namespace {

// A standard handle that already leads somewhere (a file or a pipe the caller set up)
// is kept: only an unconnected stream is pointed at the console.
bool connected(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void reopenOnConsole(FILE* stream, int descriptor) {
  FILE* reopened = nullptr;
  if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0 || reopened == nullptr) {
    _dup2(_fileno(stdout), descriptor);
    return;
  }
  setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

void openDebugConsole() {
  if (!AllocConsole()) return;
  reopenOnConsole(stdout, 1);
  reopenOnConsole(stderr, 2);
  std::ios::sync_with_stdio();
}

void attachConsole() {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!connected(STD_OUTPUT_HANDLE)) reopenOnConsole(stdout, 1);
    if (!connected(STD_ERROR_HANDLE)) reopenOnConsole(stderr, 2);
    std::ios::sync_with_stdio();
    return;
  }
  if (IsDebuggerPresent()) openDebugConsole();
}

}  // namespace win32
