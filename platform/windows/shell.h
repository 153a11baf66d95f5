#pragma once
// Starting other programs through the Windows shell.
#include <string>
#include <string_view>

namespace win32 {

// The parameters that make Explorer open the folder of path with path selected:
// /select,"<path>" with forward slashes turned into backslashes (Explorer takes no others).
std::wstring explorerSelectParameters(std::wstring_view path);

// Opens Explorer with path selected; false when Explorer could not be started.
bool revealInExplorer(std::wstring_view path);

// Starts program as a detached process (parameters usually empty: the downloaded
// installer gets none). Goes through the shell, so an installer that asks for
// elevation shows the consent prompt instead of failing. False when nothing started.
bool startDetached(std::wstring_view program, std::wstring_view parameters = {});

}  // namespace win32
