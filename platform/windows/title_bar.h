#pragma once
// The window's title bar follows the user's light or dark app setting.
#include <windows.h>

#include <optional>

namespace win32 {

// Where Windows keeps the app colour setting (under the current user).
inline constexpr const wchar_t* kPersonalizeKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const wchar_t* kAppsUseLightTheme = L"AppsUseLightTheme";
// The window manager's immersive-dark-mode attribute.
inline constexpr DWORD kDwmUseImmersiveDarkMode = 20;

// The DWORD AppsUseLightTheme under root\subkey; none when it is missing or not a DWORD.
std::optional<DWORD> readAppsUseLightTheme(HKEY root = HKEY_CURRENT_USER, const wchar_t* subkey = kPersonalizeKey);

// Whether the title bar is to be dark: true for 0, false for any other value, none
// (leave the title bar alone) when the setting cannot be read.
std::optional<bool> darkTitleBarFor(std::optional<DWORD> appsUseLightTheme);

// Reads the setting and applies it to the window; false when nothing was applied.
bool applyTitleBarTheme(HWND window);

// Messages after which the setting is read again: the colorisation change, and the
// setting change Windows broadcasts when the light or dark mode is switched.
bool isThemeChangeMessage(UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace win32
