#pragma once
// COM for the UI thread as a single-threaded apartment, for the shell and media
// interfaces that need one. Made before the application object, released after it.
#include <objbase.h>

namespace win32 {

class ComApartment {
 public:
  ComApartment() : _result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    // Every successful initialisation (S_OK and S_FALSE alike) is balanced by one release.
    if (SUCCEEDED(_result)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  bool ok() const { return SUCCEEDED(_result); }
  HRESULT result() const { return _result; }

 private:
  HRESULT _result;
};

}  // namespace win32
