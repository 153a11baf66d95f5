// Tests of the Windows side of the OS seams and of the program's resources. Built with
// mingw-w64 and run under wine by run-under-wine.sh, which passes the arguments that
// processArguments() expects. No Qt here, so the checks are plain functions.
#include <windows.h>
// (windows.h first: the other system headers need its definitions)
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "com_apartment.h"
#include "dpapi_protection.h"
#include "shell.h"
#include "text.h"
#include "title_bar.h"

#ifndef WM_DWMCOLORIZATIONCOLORCHANGED
// Supplied here only when windows.h has not defined it, so themeChangeMessages() compiles with
// either set of headers.
#define WM_DWMCOLORIZATIONCOLORCHANGED 0x0320
#endif

namespace {

// Total over all cases. run() compares it before and after a case, and wmain() turns it into the
// exit code. The table-driven cases raise it directly instead of going through check().
int g_failures = 0;
// Set by run() so that check() can name the running case without every CHECK passing it along.
std::string g_case;

// A failed check is counted and printed but does not stop the case. Code that depends on a checked
// value therefore has to guard itself, as versionBlock() does when the size is 0.
void check(bool ok, const char* what, int line) {
  if (ok) return;
  ++g_failures;
  std::fprintf(stderr, "FAIL %s (line %d): %s\n", g_case.c_str(), line, what);
}
// A macro, because only that way can the text of the condition and the line of the caller reach
// the message.
#define CHECK(cond) check((cond), #cond, __LINE__)

// An exception derived from std::exception counts as one failure and ends only the case that threw
// it; the following cases still run.
void run(const char* name, const std::function<void()>& body) {
  g_case = name;
  // The verdict comes from the change in the counter, so a failure in an earlier case does not
  // mark this one as FAIL.
  const int before = g_failures;
  try {
    body();
  } catch (const std::exception& e) {
    ++g_failures;
    std::fprintf(stderr, "FAIL %s: unexpected exception: %s\n", name, e.what());
  }
  std::printf("%s %s\n", g_failures == before ? "PASS" : "FAIL", name);
}

std::wstring ownPath() {
  wchar_t buffer[MAX_PATH * 2];
  // A null module means the running executable. The returned length excludes the NUL, so it can
  // size the string directly; a failed call returns 0 and gives an empty path.
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return std::wstring(buffer, n);
}

// ---- UTF-16 to UTF-8 ----

void wideToUtf8() {
  // The text is held as separate UTF-16 units so that a row can contain half of a surrogate pair.
  struct Row {
    const char* name;
    std::vector<wchar_t> text;  // without the NUL
    std::string expected;
  };
  // 0xD83D 0xDE00 combines to U+1F600, which is the four bytes F0 9F 98 80. An unpaired or
  // reversed surrogate must empty the whole result, even when valid letters stand around it: 'a',
  // 0xD83D, 'b' gives "" and not "ab".
  const std::vector<Row> rows = {
      {"empty", {}, ""},
      {"ascii", {L'a', L'b', L'c'}, "abc"},
      {"vietnamese",
       {L'T', L'i', 0x1EBF, L'n', L'g', L' ', L'V', L'i', 0x1EC7, L't'},
       "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"},
      {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high surrogate", {0xD800}, ""},
      {"lone high surrogate inside text", {L'a', 0xD83D, L'b'}, ""},
      {"lone low surrogate", {L'a', 0xDC00}, ""},
      {"reversed pair", {0xDE00, 0xD83D}, ""},
  };
  for (const Row& row : rows) {
    std::vector<wchar_t> text = row.text;
    // The function receives only a pointer and finds the end by the NUL, which the rows leave out.
    text.push_back(L'\0');
    const std::string got = win32::wideToUtf8(text.data());
    // Compared by hand instead of with CHECK, so that the message can name the row.
    if (got != row.expected) {
      ++g_failures;
      std::fprintf(stderr, "FAIL wideToUtf8 row \"%s\": got \"%s\"\n", row.name, got.c_str());
    }
  }
  CHECK(win32::wideToUtf8(nullptr).empty());
}

void argumentsOfCommandLine() {
  struct Row {
    const char* name;
    std::wstring line;
    std::vector<std::string> expected;
  };
  // The program name is never part of the expected list. In the backslash row the raw text is
  // a\\"b c": the two backslashes before the quote become one and the quote opens a quoted part,
  // giving a\b c. An argument that cannot be converted keeps its place as an empty string, so the
  // ones after it do not shift.
  const std::vector<Row> rows = {
      {"program only", L"prog.exe", {}},
      {"quoted program path", L"\"C:\\Program Files\\Tessaro\\Tessaro.exe\" --x", {"--x"}},
      {"plain and quoted", L"prog.exe a \"b c\" d", {"a", "b c", "d"}},
      {"non-ASCII",
       L"prog.exe \x0110\x1EB7ng \x65E5\x672C \xD83D\xDE00",
       {"\xC4\x90\xE1\xBA\xB7ng", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80"}},
      {"backslashes before a quote", L"prog.exe a\\\\\"b c\"", {"a\\b c"}},
      {"empty quoted argument", L"prog.exe \"\" x", {"", "x"}},
      {"unconvertible argument becomes empty",
       std::wstring(L"prog.exe ok ") + wchar_t(0xD800) + L"x last",
       {"ok", "", "last"}},
  };
  for (const Row& row : rows) {
    const std::vector<std::string> got = win32::argumentsUtf8(row.line.c_str());
    if (got != row.expected) {
      ++g_failures;
      std::fprintf(stderr, "FAIL argumentsUtf8 row \"%s\": %zu arguments\n", row.name, got.size());
      for (const std::string& a : got) std::fprintf(stderr, "  [%s]\n", a.c_str());
    }
  }
  CHECK(win32::argumentsUtf8(nullptr).empty());
}

// The runner script starts this program with exactly these arguments.
void processArguments() {
  const std::vector<std::string> expected = {"Nguy\xE1\xBB\x85n Th\xE1\xBB\x8B \xC3\x81nh",
                                             "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x98\x80", "a b"};
  // Reads the real command line of this process, so the case fails when the program is started by
  // hand without the expected arguments.
  const std::vector<std::string> got = win32::commandLineArgumentsUtf8();
  CHECK(got == expected);
  if (got != expected) {
    std::fprintf(stderr, "  (start through tests/windows/run-under-wine.sh, which passes the arguments)\n");
    for (const std::string& a : got) std::fprintf(stderr, "  [%s]\n", a.c_str());
  }
}

// ---- DPAPI ----

void dpapiRoundTrip() {
  std::string big(64 * 1024, '\0');
  // 131 is odd, so the pattern passes through all 256 byte values, NUL included, before it
  // repeats. It starts 7, 138, 13.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  // The value with embedded NULs needs its explicit length of 5; built from the pointer alone it
  // would end after the "a".
  const std::vector<std::string> values = {std::string(),
                                           std::string("x"),
                                           std::string(32, '\x5A'),
                                           std::string("a\0b\0c", 5),
                                           std::string("m\xE1\xBA\xADt kh\xE1\xBA\xA9u"),
                                           big};
  for (const std::string& value : values) {
    const std::string wrapped = win32::dpapi::protect(value);
    CHECK(wrapped.size() > value.size());
    // Short values are left out: an empty string is found in any blob, and a single byte can turn
    // up in one by chance.
    if (value.size() >= 4) CHECK(wrapped.find(value) == std::string::npos);
    CHECK(win32::dpapi::unprotect(wrapped) == value);
  }
  // Each call wraps afresh.
  CHECK(win32::dpapi::protect("same") != win32::dpapi::protect("same"));
}

// Only DpapiError counts as a refusal. Another exception type passes through to the caller, so it
// cannot be mistaken for a proper rejection.
bool refused(const std::string& blob) {
  try {
    win32::dpapi::unprotect(blob);
    return false;
  } catch (const win32::dpapi::DpapiError&) {
    return true;
  }
}

void dpapiRefusesTampering() {
  const std::string wrapped = win32::dpapi::protect(std::string(32, '\x11'));
  // Any single changed byte of the encrypted value and its signature, which close the
  // blob. (The header names the master key and the algorithms; wine ignores some of its
  // fields, Windows fails on them while looking the key up.)
  CHECK(wrapped.size() > 64);
  // Counted and checked once after the loop, so that one run prints every accepted position.
  int accepted = 0;
  // With fewer than 64 bytes the unsigned start would wrap to a huge number and the loop would
  // test nothing, hence the size check before it.
  for (size_t i = wrapped.size() - 64; i < wrapped.size(); ++i) {
    std::string changed = wrapped;
    // Flipping the lowest bit guarantees a byte that differs from the original, whatever its
    // value.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    if (!refused(changed)) {
      ++accepted;
      std::fprintf(stderr, "  changed byte %zu of %zu was accepted\n", i, wrapped.size());
    }
  }
  CHECK(accepted == 0);
  // Next come blobs of the wrong shape: one byte short, cut in half, empty, and 200 bytes of
  // filler.
  CHECK(refused(wrapped.substr(0, wrapped.size() - 1)));
  CHECK(refused(wrapped.substr(0, wrapped.size() / 2)));
  CHECK(refused(std::string()));
  CHECK(refused(std::string(200, '\x42')));
  // The untouched blob still opens.
  CHECK(win32::dpapi::unprotect(wrapped) == std::string(32, '\x11'));
}

// ---- title bar ----

constexpr const wchar_t* kTestKey = L"Software\\Dorvik\\Tessaro Tests\\Personalize";

// Owns a scratch registry key for the length of a scope, so the user's real theme setting is not
// touched. If creation fails, key stays null, which titleBarSetting() checks.
struct TestKey {
  HKEY key = nullptr;
  TestKey() { RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr); }
  ~TestKey() {
    // The handle is closed before the tree is deleted. RegDeleteTreeW is used because the deleted
    // key has a subkey, which a plain key deletion would refuse.
    if (key != nullptr) RegCloseKey(key);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Dorvik\\Tessaro Tests");
  }
  void setDword(DWORD value) {
    RegSetValueExW(key, win32::kAppsUseLightTheme, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }
  void setText(const wchar_t* value) {
    // The size is in bytes and includes the NUL. For L"0" that is (1 + 1) * 2 = 4, the same as a
    // DWORD, so only the value type tells the two apart.
    RegSetValueExW(key, win32::kAppsUseLightTheme, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
  }
  void remove() { RegDeleteValueW(key, win32::kAppsUseLightTheme); }
};

void titleBarSetting() {
  // Clears what an interrupted run may have left, or the first check would find a key. The result
  // is ignored because the key is normally missing.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Dorvik\\Tessaro Tests");
  CHECK(!win32::readAppsUseLightTheme(HKEY_CURRENT_USER, kTestKey));  // no key at all
  {
    TestKey key;
    CHECK(key.key != nullptr);
    CHECK(!win32::readAppsUseLightTheme(HKEY_CURRENT_USER, kTestKey));  // key without the value
    // The ! asks whether the optional is empty; one holding false would still count as set. A
    // missing setting must therefore stay "unknown" and not turn into "light".
    CHECK(!win32::darkTitleBarFor(win32::readAppsUseLightTheme(HKEY_CURRENT_USER, kTestKey)));

    key.setDword(0);
    CHECK(win32::readAppsUseLightTheme(HKEY_CURRENT_USER, kTestKey) == std::optional<DWORD>(0));
    CHECK(win32::darkTitleBarFor(win32::readAppsUseLightTheme(HKEY_CURRENT_USER, kTestKey)) ==
          std::optional<bool>(true));

    key.setDword(1);
    CHECK(win32::darkTitleBarFor(win32::readAppsUseLightTheme(HKEY_CURRENT_USER, kTestKey)) ==
          std::optional<bool>(false));
    // Any nonzero number means light, not just 1.
    key.setDword(7);
    CHECK(win32::darkTitleBarFor(win32::readAppsUseLightTheme(HKEY_CURRENT_USER, kTestKey)) ==
          std::optional<bool>(false));

    key.setText(L"0");  // not a DWORD: unreadable, so no change
    CHECK(!win32::readAppsUseLightTheme(HKEY_CURRENT_USER, kTestKey));

    // Removes only the value. The key stays, so this covers a setting that disappears after it was
    // present.
    key.remove();
    CHECK(!win32::readAppsUseLightTheme(HKEY_CURRENT_USER, kTestKey));
  }
  CHECK(!win32::applyTitleBarTheme(nullptr));
}

void themeChangeMessages() {
  CHECK(win32::isThemeChangeMessage(WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0));
  // For WM_SETTINGCHANGE the lParam points to the name of the changed area, and only this name
  // concerns the theme. The pointer may be null, which is why a zero lParam is tried below.
  CHECK(win32::isThemeChangeMessage(WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet")));
  CHECK(!win32::isThemeChangeMessage(WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"intl")));
  CHECK(!win32::isThemeChangeMessage(WM_SETTINGCHANGE, 0, 0));
  CHECK(!win32::isThemeChangeMessage(WM_SIZE, 0, 0));
}

// ---- shell ----

void explorerParameters() {
  // Forward slashes must become backslashes and the path must be quoted, since it may contain
  // spaces. The leading double backslash of a network path has to survive unchanged.
  CHECK(win32::explorerSelectParameters(L"C:/Users/An/T\x1EA3i v\x1EC1/a.png") ==
        L"/select,\"C:\\Users\\An\\T\x1EA3i v\x1EC1\\a.png\"");
  CHECK(win32::explorerSelectParameters(L"C:\\a\\b.txt") == L"/select,\"C:\\a\\b.txt\"");
  CHECK(win32::explorerSelectParameters(L"\\\\server\\share\\x y") == L"/select,\"\\\\server\\share\\x y\"");
  CHECK(!win32::revealInExplorer(L""));
}

std::wstring tempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  // The returned path ends with a backslash, so callers append a file name directly.
  const DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  return std::wstring(buffer, n);
}

void startsDetached() {
  // The test starts its own executable again as the child; wmain() sees --write-marker and calls
  // writeMarker(). The process id keeps the files of parallel runs apart.
  const std::wstring marker = tempFolder() + L"tessaro-detached-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  // Process ids are reused, and a leftover file of the same name would make the wait succeed
  // without any child.
  DeleteFileW(marker.c_str());
  // The quotes keep a path with spaces as one argument. Split in two, it would give the child argc
  // 4, and the child would run the whole set of tests instead of writing the marker.
  CHECK(win32::startDetached(ownPath(), L"--write-marker \"" + marker + L"\""));
  // The child writes the marker and ends; wait for the file, not for a fixed time.
  bool seen = false;
  // At most 600 waits of 50 ms, about 30 seconds; the loop ends as soon as the file appears.
  for (int i = 0; i < 600 && !seen; ++i) {
    seen = GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!seen) Sleep(50);
  }
  CHECK(seen);
  DeleteFileW(marker.c_str());

  CHECK(!win32::startDetached(tempFolder() + L"no-such-installer.exe"));
  CHECK(!win32::startDetached(tempFolder()));  // a folder
  CHECK(!win32::startDetached(L""));
}

// ---- COM ----

void comApartment() {
  {
    win32::ComApartment com;
    CHECK(com.ok());
    // The thread is a single-threaded apartment now: asking for another kind is refused.
    const HRESULT other = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CHECK(other == RPC_E_CHANGED_MODE);
    // Each successful CoInitializeEx needs its own CoUninitialize, while a refused one must not
    // have any.
    if (SUCCEEDED(other)) CoUninitialize();
  }
  // Released: the thread may join another apartment.
  const HRESULT again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_OK, and not merely success: S_FALSE would mean that COM was still initialized on this
  // thread.
  CHECK(again == S_OK);
  if (SUCCEEDED(again)) CoUninitialize();
}

// ---- resources ----

std::wstring widen(const char* text) {
  std::wstring out;
  // Turns each byte into one wide character, which is right for ASCII only. The step through
  // unsigned char keeps bytes from 0x80 up from being sign-extended.
  for (; *text != '\0'; ++text) out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
  return out;
}

// Compares the version resource linked into this very executable with the TESSARO_VERSION and
// TESSARO_BUILD_NUMBER macros.
void versionBlock() {
  const std::wstring path = ownPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  CHECK(size > 0);
  if (size == 0) return;
  std::vector<char> data(size);
  CHECK(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));

  unsigned major = 0, minor = 0, patch = 0;
  CHECK(std::sscanf(TESSARO_VERSION, "%u.%u.%u", &major, &minor, &patch) == 3);
  // VerQueryValueW hands out pointers into data, so nothing is freed here and data must outlive
  // them.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  CHECK(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr);
  if (fixed != nullptr) {
    CHECK(fixed->dwSignature == 0xFEEF04BD);
    // Two 16-bit parts share each DWORD. Version 2.5.1 with build 7 gives 0x00020005 here and
    // 0x00010007 in the lower half.
    CHECK(fixed->dwFileVersionMS == ((major << 16) | minor));
    CHECK(fixed->dwFileVersionLS == ((patch << 16) | TESSARO_BUILD_NUMBER));
    CHECK(fixed->dwProductVersionMS == fixed->dwFileVersionMS && fixed->dwProductVersionLS == fixed->dwFileVersionLS);
    CHECK(fixed->dwFileType == VFT_APP);
  }

  WORD* translation = nullptr;
  CHECK(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  // One pair of WORDs, language and code page, 4 bytes in all. They must match the 040904E4 in the
  // string queries below, or readers that follow the translation would not find the strings.
  CHECK(translation != nullptr && length == 4 && translation[0] == 0x0409 && translation[1] == 0x04E4);

  // The text form joins version and build with a plus sign, for example "2.5.1+7".
  const std::wstring text = widen(TESSARO_VERSION) + L"+" + std::to_wstring(TESSARO_BUILD_NUMBER);
  const std::vector<std::pair<std::wstring, std::wstring>> strings = {
      {L"CompanyName", L"Dorvik"},
      {L"ProductName", L"Tessaro"},
      {L"FileDescription", L"Tessaro - nhan tin noi bo"},
      {L"FileVersion", text},
      {L"ProductVersion", text},
      {L"InternalName", L"Tessaro"},
      {L"OriginalFilename", L"Tessaro.exe"},
  };
  for (const auto& [name, expected] : strings) {
    wchar_t* value = nullptr;
    const std::wstring query = L"\\StringFileInfo\\040904E4\\" + name;
    const bool found =
        VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) && value != nullptr;
    // The order matters: value is compared only once it is known to be found and not null.
    if (!found || expected != value) {
      ++g_failures;
      std::fprintf(stderr, "FAIL version string %s\n", win32::wideToUtf8(name.c_str()).c_str());
    }
  }
}

// Returns the raw bytes of a resource in this executable. The data has no terminating NUL, so
// SizeofResource supplies the length. A failed step yields an empty string, in which the searches
// of iconAndManifest() find nothing and so fail.
std::string resourceText(const wchar_t* type, int id) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return {};
  return std::string(static_cast<const char*>(bytes), SizeofResource(nullptr, found));
}

void iconAndManifest() {
  CHECK(FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_GROUP_ICON) != nullptr);
  // Id 1 is where Windows looks for the manifest of an executable.
  const std::string manifest = resourceText(RT_MANIFEST, 1);
  // These are plain text searches, so a change of quotes or spacing in the manifest fails them
  // even if its meaning stays the same.
  CHECK(manifest.find("level=\"asInvoker\"") != std::string::npos);
  CHECK(manifest.find(">PerMonitorV2</dpiAwareness>") != std::string::npos);
  CHECK(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}") != std::string::npos);
}

// Runs in the child started by startsDetached(). The file stays empty because its existence is the
// whole signal; the return value becomes the child's exit code.
int writeMarker(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(file);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Must come before the tests, or each child would run them all and start further children. The
  // runner passes four arguments, so its argc of 5 does not match.
  if (argc == 3 && std::wcscmp(argv[1], L"--write-marker") == 0) return writeMarker(argv[2]);

  run("wideToUtf8", wideToUtf8);
  run("argumentsOfCommandLine", argumentsOfCommandLine);
  run("processArguments", processArguments);
  run("dpapiRoundTrip", dpapiRoundTrip);
  run("dpapiRefusesTampering", dpapiRefusesTampering);
  run("titleBarSetting", titleBarSetting);
  run("themeChangeMessages", themeChangeMessages);
  run("explorerParameters", explorerParameters);
  run("startsDetached", startsDetached);
  // All cases share this thread, so an earlier one that left COM initialized on it would make this
  // one fail.
  run("comApartment", comApartment);
  run("versionBlock", versionBlock);
  run("iconAndManifest", iconAndManifest);

  std::printf("%s: %d failure(s)\n", g_failures == 0 ? "PASSED" : "FAILED", g_failures);
  return g_failures == 0 ? 0 : 1;
}
