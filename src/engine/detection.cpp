#include "engine/detection.h"

#include "ids.h"
#include "config/zefro_names.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/win.h"

using platform::LoadResString;

namespace {
SessionQuery g_sessionQuery;

BOOL SessionOf(DWORD processId, DWORD* session) {
  if (g_sessionQuery) return g_sessionQuery(processId, session);
  return ::ProcessIdToSessionId(processId, session);
}
}  // namespace

void SetSessionQueryForTesting(SessionQuery query) { g_sessionQuery = std::move(query); }

namespace {

// A marker that cannot be probed ends the run, with a reason of its own for Zefro.
bool ZefroRuns(const std::wstring& path) {
  try {
    return ApplicationIsRunning(path);
  } catch (const platform::EOSError& e) {
    throw RunError(zefro::LastRunReason::RunningMarkerUnusable, e.Message());
  }
}

// Waits until the application at `path` is gone, probing after every pause.
void WaitForExit(UpdateRun& run, const std::wstring& path) {
  bool running;
  do {
    running = ZefroRuns(path);
    run.Log(LoadResString(running ? IDS_APP_RUNNING : IDS_APP_NOT_RUNNING) + path);
    if (!run.IsDryRun()) run.Pause(2000);
  } while (running && !run.StopRequested());
  if (run.StopRequested()) throw RunStopped{};
  run.Log(platform::FormatText(LoadResString(IDS_APP_ENDED), {path}));
}

}  // namespace

void WaitUntilZefroHasExited(UpdateRun& run, const std::wstring& folderAsWritten) {
  const std::wstring exe = folderAsWritten + zefro::kExeName;
  const std::wstring exeCapital = folderAsWritten + zefro::kExeNameCapital;
  for (;;) {
    run.Reporter().ShowProgress(platform::TaskbarState::Waiting);
    WaitForExit(run, exe);
    WaitForExit(run, exeCapital);
    if (!run.IsDryRun()) run.Pause(5000);
    if (run.StopRequested()) throw RunStopped{};
    // Zefro started again during the pause (by the user, or by a scheduled task): wait once more.
    if (!ZefroRuns(exe) && !ZefroRuns(exeCapital)) return;
  }
}

bool LookOnceMoreForZefro(UpdateRun& run, const std::wstring& folderAsWritten) {
  if (!ZefroRuns(folderAsWritten + zefro::kExeName) && !ZefroRuns(folderAsWritten + zefro::kExeNameCapital))
    return false;
  WaitUntilZefroHasExited(run, folderAsWritten);
  return true;
}

bool ApplicationIsRunning(const std::wstring& path) {
  const std::wstring marker = zefro::RunningMarkerName(path);
  // Creating the mapping opens the marker when Zefro holds it; when it does not, the probe's own
  // object disappears again with its only handle below.
  platform::UniqueHandle mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                      0, 8, marker.c_str()));
  DWORD error = ::GetLastError();
  if (!mapping.IsValid()) throw platform::EOSError(error);
  if (error == ERROR_ALREADY_EXISTS) return true;
  return ProcessIsRunning(zefro::kExeName);
}

bool ProcessIsRunning(const std::wstring& name) {
  platform::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.IsValid()) return false;
  const std::wstring wanted = platform::UpperAscii(name);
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
