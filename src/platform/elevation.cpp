#include "platform/elevation.h"

#include "platform/handles.h"

namespace platform {

namespace {

std::optional<bool> IsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return std::nullopt;
  return elevation.TokenIsElevated != 0;
}

}  // namespace

bool RunsElevated() {
  UniqueHandle token;
  // A token that cannot be read gets the stricter rules: those of an elevated updater.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return true;
  return IsElevated(token.Get()).value_or(true);
}

std::optional<bool> ShellRunsElevated() {
  HWND shell = ::GetShellWindow();
  if (shell == nullptr) return std::nullopt;
  DWORD processId = 0;
  ::GetWindowThreadProcessId(shell, &processId);
  if (processId == 0) return std::nullopt;
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process.IsValid()) return std::nullopt;
  UniqueHandle token;
  if (!::OpenProcessToken(process.Get(), TOKEN_QUERY, token.Receive())) return std::nullopt;
  return IsElevated(token.Get());
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
  return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void LoadLibrariesFromSystemFolderOnly() {
  // Looked up by name: Windows 7 has it only with an update, and the updater must start there too.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set != nullptr) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace platform
