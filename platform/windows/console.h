#pragma once
// The console of a GUI program: Windows gives it none, so output written before this
// is lost.

namespace win32 {

// Attaches to the console of the program that started this one (a command prompt);
// when there is none and a debugger is attached, opens a console of its own. Standard
// output and error that were not redirected then write to that console.
void attachConsole();

// Opens a new console and points standard output and error at it. Nothing happens when
// no console can be allocated.
void openDebugConsole();

}  // namespace win32
