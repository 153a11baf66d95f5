#pragma once
// UTF-16 text of the Windows interfaces turned into the UTF-8 the rest of the program uses.
#include <string>
#include <vector>

namespace win32 {

// UTF-8 form of a NUL-terminated UTF-16 text. Empty for no text, an empty text and for
// anything that is not valid UTF-16 (a lone surrogate), never a replacement character.
std::string wideToUtf8(const wchar_t* text);

// The arguments of a command line after the program's name, split by the shell's rules,
// each as UTF-8 (an argument that does not convert becomes ""). Empty when the line
// cannot be split.
std::vector<std::string> argumentsUtf8(const wchar_t* commandLine);

// The same for this process's own command line.
std::vector<std::string> commandLineArgumentsUtf8();

}  // namespace win32
