/*
 * Each direction checks the size, lends the caller's bytes to the system call and passes the
 * result through take(), which empties the system's buffer.
 */
#include "dpapi_protection.h"

#include <windows.h>
// (windows.h first: the other system headers need its definitions)
#include <dpapi.h>

namespace win32::dpapi {

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
  // Borrows the view's memory, so the bytes must outlive the blob; the const_cast only satisfies
  // the struct's non-const pointer.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Copies the system's output and wipes and frees its buffer.
std::string take(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  if (blob.pbData != nullptr) {
    // An ordinary memset just before the free could be optimised away.
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
  blob = DATA_BLOB{};
  return bytes;
}

// Call it directly after the failing function, before another system call replaces the thread's
// last error.
std::string failure(const char* call) { return std::string(call) + " failed, error " + std::to_string(GetLastError()); }

}  // namespace

std::string protect(std::string_view value) {
  // DATA_BLOB counts in a DWORD, so a larger size would be cut by the cast in blobOf.
  if (value.size() > MAXDWORD) throw DpapiError("the value is too large to protect");
  DATA_BLOB in = blobOf(value);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    throw DpapiError(failure("CryptProtectData"));
  }
  return take(out);
}

std::string unprotect(std::string_view wrapped) {
  if (wrapped.empty()) throw DpapiError("the protected value is empty");
  if (wrapped.size() > MAXDWORD) throw DpapiError("the protected value is too large");
  DATA_BLOB in = blobOf(wrapped);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    throw DpapiError(failure("CryptUnprotectData"));
  }
  return take(out);
}

}  // namespace win32::dpapi
