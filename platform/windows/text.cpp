/*
 * Conversion runs in two passes, one to measure and one to write, and the command line is split
 * first and then converted piece by piece.
 */
#include "text.h"

#include <windows.h>
// (windows.h first: the other system headers need its definitions)
#include <shellapi.h>

namespace win32 {

std::string wideToUtf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // -1: the length includes the terminating NUL, which is dropped below.
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  // 0 is a failed conversion, 1 a lone NUL.
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), size, nullptr, nullptr) != size) {
    return {};
  }
  // For L"ab" size is 3 and two bytes remain.
  out.resize(static_cast<size_t>(size) - 1);
  return out;
}

std::vector<std::string> argumentsUtf8(const wchar_t* commandLine) {
  std::vector<std::string> arguments;
  if (commandLine == nullptr) return arguments;
  int count = 0;
  wchar_t** list = CommandLineToArgvW(commandLine, &count);
  if (list == nullptr) return arguments;
  // Index 0 is the program's name. A failed conversion still adds an entry, so later arguments
  // keep their positions.
  for (int i = 1; i < count; ++i) arguments.push_back(wideToUtf8(list[i]));
  // The array and its strings are one block.
  LocalFree(list);
  return arguments;
}

std::vector<std::string> commandLineArgumentsUtf8() { return argumentsUtf8(GetCommandLineW()); }

}  // namespace win32
