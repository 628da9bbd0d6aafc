#include "platform/file_holders.h"

#include "platform/elevation.h"
#include "platform/handles.h"
#include "platform/win.h"

#include <restartmanager.h>

namespace platform {

std::vector<std::wstring> ProgramsHoldingFiles(const std::vector<std::wstring>& paths) {
  std::vector<std::wstring> programs;
  if (paths.empty()) return programs;
  // Loaded from the system folder only when a file could not be replaced, so that the program
  // imports nothing beyond the usual system DLLs and no copy beside the updater is ever loaded.
  UniqueModule library(LoadSystemLibrary(L"rstrtmgr.dll"));
  if (!library.IsValid()) return programs;
  auto find = [&](const char* name) { return reinterpret_cast<void*>(::GetProcAddress(library.Get(), name)); };
  auto start = reinterpret_cast<decltype(&::RmStartSession)>(find("RmStartSession"));
  auto end = reinterpret_cast<decltype(&::RmEndSession)>(find("RmEndSession"));
  auto registerFiles = reinterpret_cast<decltype(&::RmRegisterResources)>(find("RmRegisterResources"));
  auto list = reinterpret_cast<decltype(&::RmGetList)>(find("RmGetList"));
  if (start == nullptr || end == nullptr || registerFiles == nullptr || list == nullptr) return programs;

  DWORD session = 0;
  wchar_t key[CCH_RM_SESSION_KEY + 1] = {};
  if (start(&session, 0, key) != ERROR_SUCCESS) return programs;
  std::vector<LPCWSTR> names;
  for (const std::wstring& path : paths) names.push_back(path.c_str());
  UINT needed = 0;
  UINT count = 0;
  DWORD reasons = 0;
  std::vector<RM_PROCESS_INFO> found;
  if (registerFiles(session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    // The list can grow between the two calls; a few tries are enough.
    for (int attempt = 0; attempt < 3; ++attempt) {
      found.resize(count);
      const DWORD status = list(session, &needed, &count, found.empty() ? nullptr : found.data(), &reasons);
      if (status == ERROR_SUCCESS) {
        found.resize(count);
        break;
      }
      found.clear();
      if (status != ERROR_MORE_DATA) break;
      count = needed;
    }
  }
  end(session);
  for (const RM_PROCESS_INFO& process : found)
    programs.push_back(std::wstring(process.strAppName) + L" (" + std::to_wstring(process.Process.dwProcessId) + L")");
  return programs;
}

}  // namespace platform
