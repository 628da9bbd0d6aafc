// RAII owners for the kernel, registry and module handles the program uses.
#pragma once

#include "platform/win.h"

#include <utility>

namespace platform {

// Owns one handle at a time; Traits supplies its type, empty value, validity test and closing
// call. Ownership can move but not be copied, so two owners never close the same handle.
template <typename Traits>
class ScopedHandle {
 public:
  using Type = typename Traits::Type;
  ScopedHandle() = default;
  explicit ScopedHandle(Type h) : h_(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& o) noexcept : h_(std::exchange(o.h_, Traits::Null())) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    // Without this test, a move onto itself would close the handle and then keep its dead value.
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, Traits::Null());
    }
    return *this;
  }
  bool IsValid() const { return Traits::IsValid(h_); }
  Type Get() const { return h_; }
  // For calls that return a handle through a pointer: the old handle is closed first, because the
  // call overwrites h_ unseen.
  Type* Receive() {
    Reset();
    return &h_;
  }
  // Gives the handle up without closing it; closing it is then up to the caller.
  Type Release() { return std::exchange(h_, Traits::Null()); }
  void Reset(Type h = Traits::Null()) {
    if (Traits::IsValid(h_)) Traits::Close(h_);
    h_ = h;
  }

 private:
  Type h_ = Traits::Null();
};

struct KernelHandleTraits {
  using Type = HANDLE;
  static Type Null() { return nullptr; }
  // Some APIs report failure with NULL, others with INVALID_HANDLE_VALUE; neither is owned.
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { ::CloseHandle(h); }
};

struct RegKeyTraits {
  using Type = HKEY;
  static Type Null() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::RegCloseKey(h); }
};

struct ModuleTraits {
  using Type = HMODULE;
  static Type Null() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::FreeLibrary(h); }
};

// DeleteObject fails while the object is selected into a device context, so select it out before
// its owner goes.
struct GdiObjectTraits {
  using Type = HGDIOBJ;
  static Type Null() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { ::DeleteObject(h); }
};

using UniqueHandle = ScopedHandle<KernelHandleTraits>;
using UniqueKey = ScopedHandle<RegKeyTraits>;
using UniqueModule = ScopedHandle<ModuleTraits>;
using UniqueGdiObject = ScopedHandle<GdiObjectTraits>;

}  // namespace platform
