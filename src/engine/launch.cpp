#include "engine/launch.h"

#include "platform/elevation.h"

namespace {

// ShellExecuteW's codes: above 32, started.
constexpr intptr_t kStarted = 33;
constexpr intptr_t kUnknownFailure = 1;

// A refusal of the shell as a launch code of ShellExecuteW: a system error that has such a code
// keeps it (file not found, access denied...), any other is an unknown failure.
intptr_t LaunchCodeOf(HRESULT error) {
  if (HRESULT_FACILITY(error) == FACILITY_WIN32 && HRESULT_CODE(error) <= 32) return HRESULT_CODE(error);
  return kUnknownFailure;
}

}  // namespace

LaunchResult LaunchWithUsersRights(const std::wstring& file, const std::wstring& folder, HWND owner,
                                   const LaunchSystem& system) {
  auto direct = [&] {
    if (system.direct) return system.direct(file, folder);
    return reinterpret_cast<intptr_t>(::ShellExecuteW(owner, nullptr, file.c_str(), L"", folder.c_str(), SW_SHOW));
  };
  const bool updaterElevated = system.updaterElevated ? system.updaterElevated() : platform::RunsElevated();
  if (!updaterElevated) return direct();
  const std::optional<bool> shellElevated =
      system.shellElevated ? system.shellElevated() : platform::ShellRunsElevated();
  if (shellElevated.value_or(true)) return direct();

  const platform::ShellLaunchResult shell = system.throughShell ? system.throughShell(file, folder)
                                                                : platform::LaunchThroughDesktopShell(file, folder);
  switch (shell.outcome) {
    case platform::ShellLaunchResult::Started:
      return LaunchResult(kStarted);
    case platform::ShellLaunchResult::Refused:
      return LaunchResult(LaunchCodeOf(shell.error));
    case platform::ShellLaunchResult::NotReached:
      break;
  }
  const intptr_t code = direct();
  return LaunchResult(code, code > 32);
}
