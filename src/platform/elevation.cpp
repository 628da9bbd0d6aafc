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

namespace {

// The user's rights, as an impersonation token; `split` false when there is no split token.
struct UsersToken {
  bool split = true;
  HANDLE token = nullptr;  // kept for the life of the process
};

UsersToken MakeUsersToken() {
  UsersToken made;
  UniqueHandle process;
  // A token that cannot be read gets the stricter rules, as RunsElevated gives them.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, process.Receive())) return made;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (::GetTokenInformation(process.Get(), TokenElevationType, &type, sizeof type, &size) &&
      type != TokenElevationTypeFull) {
    made.split = false;
    return made;
  }
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof administrators;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize)) return made;
  SID_AND_ATTRIBUTES denyOnly = {administrators, 0};
  UniqueHandle restricted;
  if (!::CreateRestrictedToken(process.Get(), DISABLE_MAX_PRIVILEGE, 1, &denyOnly, 0, nullptr, 0, nullptr,
                               restricted.Receive()))
    return made;
  HANDLE impersonation = nullptr;
  if (::DuplicateTokenEx(restricted.Get(), TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                         TokenImpersonation, &impersonation))
    made.token = impersonation;
  return made;
}

}  // namespace

ReadingWithTheUsersRights::ReadingWithTheUsersRights() {
  static const UsersToken users = MakeUsersToken();
  if (!users.split) return;
  impersonating_ = users.token != nullptr && ::SetThreadToken(nullptr, users.token);
  holds_ = impersonating_;
}

ReadingWithTheUsersRights::~ReadingWithTheUsersRights() {
  if (impersonating_) ::RevertToSelf();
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
