#pragma once
// The current user's data protection (CryptProtectData): small secrets wrapped so that
// only this Windows account on this machine can unwrap them. Bytes in and out as
// std::string; no other library involved.
#include <stdexcept>
#include <string>
#include <string_view>

namespace win32::dpapi {

class DpapiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Wraps value. Raises DpapiError when the system refuses.
std::string protect(std::string_view value);
// Unwraps a value made by protect(). Raises DpapiError for anything else: another
// user's or machine's blob, a changed or cut blob, bytes that are no blob at all.
std::string unprotect(std::string_view wrapped);

}  // namespace win32::dpapi
