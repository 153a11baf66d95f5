/*
 * The registry value is read, turned into a dark, light or unknown answer and handed to the window
 * manager; a separate test picks the messages that call for doing so again.
 */
#include "title_bar.h"

#include <dwmapi.h>

#include <cwchar>

#ifndef WM_DWMCOLORIZATIONCOLORCHANGED
#define WM_DWMCOLORIZATIONCOLORCHANGED 0x0320
#endif

namespace win32 {

std::optional<DWORD> readAppsUseLightTheme(HKEY root, const wchar_t* subkey) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  // The type flag makes a value of another type fail instead of being misread.
  if (RegGetValueW(root, subkey, kAppsUseLightTheme, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::optional<bool> darkTitleBarFor(std::optional<DWORD> appsUseLightTheme) {
  if (!appsUseLightTheme) return std::nullopt;
  return *appsUseLightTheme == 0;
}

bool applyTitleBarTheme(HWND window) {
  const std::optional<bool> dark = darkTitleBarFor(readAppsUseLightTheme());
  if (!dark || window == nullptr) return false;
  // The attribute takes a four-byte BOOL, not a C++ bool.
  const BOOL value = *dark ? TRUE : FALSE;
  return SUCCEEDED(DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &value, sizeof(value)));
}

bool isThemeChangeMessage(UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_DWMCOLORIZATIONCOLORCHANGED) return true;
  // Zero must be excluded before lParam is read as a string.
  if (message != WM_SETTINGCHANGE || lParam == 0) return false;
  return std::wcscmp(reinterpret_cast<const wchar_t*>(lParam), L"ImmersiveColorSet") == 0;
}

}  // namespace win32
