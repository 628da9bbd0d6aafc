// A stand-in for Zefro. Started as `zefro.exe --hold MS` it holds its running marker (its own full
// path without backslashes) for MS milliseconds; started without arguments, as the updater restarts
// it, it only records the start. Every start is appended to "<its own path>.starts.txt" as one line:
// local time | command line | working folder | Result <n>, where n is the Result of the updater's
// LastRun key as Zefro reads it at its start ("none" when it cannot be read).
#include "config/registry_store.h"
#include "config/zefro_names.h"
#include "engine/detection.h"
#include "engine/log_file.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "platform/win.h"

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring self = platform::ProgramFileName();
  wchar_t folder[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, folder);
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  wchar_t stamp[32];
  std::swprintf(stamp, 32, L"%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  int64_t lastResult = 0;
  const bool lastRunRead = RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kResultValue, lastResult);
  LogFile(self + L".starts.txt").Append(std::wstring(stamp) + L" | " + ::GetCommandLineW() + L" | " + folder +
                                        L" | Result " + (lastRunRead ? std::to_wstring(lastResult) : L"none"));

  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  DWORD hold = 0;
  for (int i = 1; argv != nullptr && i + 1 < argc; ++i)
    if (std::wcscmp(argv[i], L"--hold") == 0) hold = static_cast<DWORD>(std::wcstoul(argv[i + 1], nullptr, 10));
  if (argv != nullptr) ::LocalFree(argv);

  platform::UniqueHandle mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                      0, 8, zefro::RunningMarkerName(self).c_str()));
  ::Sleep(hold);
  return 0;
}
