/*
 * Keeps one process-wide module handle as the source of texts and looks up string-table entries
 * and raw data in loaded modules. The one-argument LoadResString goes through the installed
 * module, while FindRcData falls back to the program itself when given null.
 */
#include "platform/resources.h"

namespace platform {

namespace {
HMODULE g_resourceModule = nullptr;
}

HMODULE ProgramModule() { return ::GetModuleHandleW(nullptr); }

HMODULE ResourceModule() { return g_resourceModule != nullptr ? g_resourceModule : ProgramModule(); }

void SetResourceModule(HMODULE module) {
  HMODULE previous = g_resourceModule;
  // Null stands for the program's own module, so that handle never reaches FreeLibrary.
  g_resourceModule = module == ProgramModule() ? nullptr : module;
  // Installing the module that is already current must not unload it, hence the second comparison.
  if (previous != nullptr && previous != g_resourceModule) ::FreeLibrary(previous);
}

std::wstring LoadResString(UINT id) { return LoadResString(ResourceModule(), id); }

std::wstring LoadResString(HMODULE module, UINT id) {
  // A string table block holds 16 counted strings; reading the block directly avoids the
  // truncation of a fixed buffer and works the same on a module loaded as a data file.
  HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(id / 16 + 1), MAKEINTRESOURCEW(6));
  if (info == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(module, info);
  const auto* p = static_cast<const wchar_t*>(::LockResource(loaded));
  if (p == nullptr) return {};
  const wchar_t* end = p + ::SizeofResource(module, info) / sizeof(wchar_t);
  // Each string is a length followed by that many characters, so id 37 means skipping five entries
  // in block 3.
  for (UINT i = 0; i < id % 16; ++i) {
    if (p >= end) return {};
    p += 1 + *p;
  }
  if (p >= end) return {};
  size_t n = *p;
  if (p + 1 + n > end) return {};
  return std::wstring(p + 1, n);
}

bool FindRcData(HMODULE module, const std::wstring& name, std::string& data) {
  if (module == nullptr) module = ProgramModule();
  HRSRC info = ::FindResourceW(module, name.c_str(), MAKEINTRESOURCEW(10));
  if (info == nullptr) return false;
  HGLOBAL loaded = ::LoadResource(module, info);
  const void* p = ::LockResource(loaded);
  if (p == nullptr) return false;
  data.assign(static_cast<const char*>(p), ::SizeofResource(module, info));
  return true;
}

}  // namespace platform
