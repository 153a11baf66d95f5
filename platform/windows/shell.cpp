#include "shell.h"

#include <windows.h>
// (windows.h first: the other system headers need its definitions)
#include <shellapi.h>

namespace win32 {

std::wstring explorerSelectParameters(std::wstring_view path) {
  std::wstring native(path);
  for (wchar_t& c : native) {
    if (c == L'/') c = L'\\';
  }
  // A Windows path never holds a double quote, so quoting it whole is enough.
  return L"/select,\"" + native + L"\"";
}

namespace {

bool shellStart(const wchar_t* file, const std::wstring& parameters, int show) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // No error boxes (the caller reports), and the call returns only once the process
  // was started, so the answer is the real one.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = file;
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = show;
  if (!ShellExecuteExW(&info)) return false;
  // Detached: nothing waits for the process.
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  return true;
}

}  // namespace

bool revealInExplorer(std::wstring_view path) {
  if (path.empty()) return false;
  return shellStart(L"explorer.exe", explorerSelectParameters(path), SW_SHOWNORMAL);
}

bool startDetached(std::wstring_view program, std::wstring_view parameters) {
  if (program.empty()) return false;
  const std::wstring file(program);
  // Only an existing file is started: the shell would otherwise look the name up on the
  // search path or treat it as a document of some other program.
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  return shellStart(file.c_str(), std::wstring(parameters), SW_SHOWNORMAL);
}

}  // namespace win32
