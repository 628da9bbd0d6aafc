#include "engine/detection.h"

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "platform/win.h"

namespace {
SessionQuery g_sessionQuery;

BOOL SessionOf(DWORD processId, DWORD* session) {
  if (g_sessionQuery) return g_sessionQuery(processId, session);
  return ::ProcessIdToSessionId(processId, session);
}
}  // namespace

void SetSessionQueryForTesting(SessionQuery query) { g_sessionQuery = std::move(query); }

std::wstring MarkerName(const std::wstring& path) {
  std::wstring name;
  for (wchar_t c : path)
    if (c != L'\\') name += c;
  return name;
}

bool ApplicationIsRunning(const std::wstring& Path) {
  const std::wstring marker = MarkerName(Path);
  // Creating the mapping opens the marker when Zefro holds it; when it does not, the probe's own
  // object disappears again with its only handle below.
  platform::UniqueHandle mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                      0, 8, marker.c_str()));
  DWORD error = ::GetLastError();
  if (!mapping.IsValid()) throw platform::EOSError(error);
  if (error == ERROR_ALREADY_EXISTS) return true;
  return ProcessIsRunning(L"zefro.exe");
}

bool ProcessIsRunning(const std::wstring& Name) {
  platform::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.IsValid()) return false;
  const std::wstring wanted = platform::UpperAscii(Name);
  DWORD ownSession = 0;
  // Should the updater's own session be unknown, every Zefro counts, as it did before sessions did.
  const bool ownSessionKnown = SessionOf(::GetCurrentProcessId(), &ownSession) != FALSE;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL ok = ::Process32FirstW(snapshot.Get(), &entry); ok;
       ok = ::Process32NextW(snapshot.Get(), &entry)) {
    std::wstring exe(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
    if (platform::UpperAscii(platform::ExtractFileName(exe)) != wanted && platform::UpperAscii(exe) != wanted)
      continue;
    DWORD session = 0;
    if (!ownSessionKnown || (SessionOf(entry.th32ProcessID, &session) && session == ownSession)) found = true;
  }
  return found;
}
