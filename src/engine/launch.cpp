#include "engine/launch.h"

#include "ids.h"
#include "config/zefro_names.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"

using platform::LoadResString;

namespace {

constexpr wchar_t kNewSuffix[] = L".new";

// Removes every occurrence of `what`, in any letter case.
std::wstring RemoveAllNoCase(const std::wstring& text, const std::wstring& what) {
  const std::wstring upperText = platform::UpperLocale(text);
  const std::wstring upperWhat = platform::UpperLocale(what);
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    if (upperText.compare(i, upperWhat.size(), upperWhat) == 0) {
      i += upperWhat.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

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

std::wstring ApplicationToRestart(const InstallList& installs) {
  const std::wstring wanted = platform::UpperLocale(zefro::kExeName);
  for (const InstallPair& install : installs) {
    // The file name itself, not a longer name or a folder that merely contains it.
    const std::wstring name = RemoveAllNoCase(platform::ExtractFileName(install.source), kNewSuffix);
    if (platform::UpperLocale(name) == wanted) return name;
  }
  return {};
}

std::wstring RestartTarget(const std::wstring& installFolder, const InstallList& installs,
                           const std::vector<std::wstring>& named) {
  const std::wstring name = ApplicationToRestart(installs);
  if (!name.empty()) return installFolder + name;
  const std::wstring installed = installFolder + zefro::kExeName;
  const std::wstring wanted = platform::UpperLocale(installed);
  for (const std::wstring& destination : named)
    if (platform::UpperLocale(destination) == wanted) return installed;
  return installFolder;
}

std::wstring ShellExecuteErrorText(intptr_t code) {
  switch (code) {
    case 0: case 2: case 3: case 5: case 8: case 11: case 26: case 27: case 28: case 29: case 30:
    case 31: case 32:
      return LoadResString(IDS_SHELL_ERROR_BASE + static_cast<UINT>(code));
    default:
      return LoadResString(IDS_SHELL_ERROR_UNKNOWN);
  }
}

bool RestartZefro(UpdateRun& run, const std::wstring& target) {
  const bool dryRun = run.IsDryRun();
  if (platform::FileExists(target) && !dryRun) {
    // Zefro reads how the run went as it starts; a start that fails is written over by the run.
    run.WriteOutcomeBeforeZefroStarts();
    const LaunchResult launch = run.Launch(target, platform::ExtractFilePath(target));
    if (launch.leftToTheUser) {
      const std::wstring message = LoadResString(IDS_ZEFRO_NOT_RESTARTED);
      run.Log(message);
      throw RunError(zefro::LastRunReason::ZefroLeftToTheUser, message);
    }
    const intptr_t result = launch.code;
    if (result <= 32) {
      run.Log(LoadResString(IDS_CANNOT_START) + target + L" (" + std::to_wstring(result) + L") >>" +
              ShellExecuteErrorText(result));
      throw RunError(zefro::LastRunReason::ZefroNotStarted,
                     LoadResString(result == 5 ? IDS_CANNOT_START_DOWNLOAD : IDS_CANNOT_START) + target);
    }
    run.Log(LoadResString(IDS_APP_PREFIX) + target + LoadResString(IDS_WILL_START));
    run.ShowStatus(LoadResString(IDS_APP_PREFIX) + target + LoadResString(IDS_WILL_START_STATUS));
    run.Pause(1000);
    return true;
  }
  if (!target.empty() && !dryRun) {
    run.Log(LoadResString(IDS_DOES_NOT_EXIST) + target);
    throw RunError(zefro::LastRunReason::ZefroNotFound, LoadResString(IDS_DOES_NOT_EXIST) + target);
  }
  return false;
}

LaunchResult LaunchWithUsersRights(const std::wstring& file, const std::wstring& folder, HWND owner,
                                   const LaunchSystem& system) {
  auto direct = [&] {
    if (system.direct) return system.direct(file, folder);
    return reinterpret_cast<intptr_t>(::ShellExecuteW(owner, nullptr, file.c_str(), L"", folder.c_str(), SW_SHOW));
  };
  const bool updaterElevated = system.updaterElevated ? system.updaterElevated() : platform::RunsElevated();
  if (!updaterElevated) return direct();
  // Only a shell known to be elevated makes the user's rights the updater's. One whose rights
  // cannot be told (none running, its token out of reach: killing it is within any program's
  // power) is asked like one that is not elevated.
  auto shellQuery = [&] { return system.shellElevated ? system.shellElevated() : platform::ShellRunsElevated(); };
  std::optional<bool> shellElevated = shellQuery();
  // The desktop shell starts again now and then (after a crash, at the start of a session): its
  // window gets a few seconds to come back before its rights count as unknown. (Wine gives no
  // shell window at all, so there every elevated run waits the whole time.)
  constexpr int kShellWaits = 20;
  constexpr DWORD kShellWaitMs = 250;
  for (int wait = 0; !shellElevated && wait < kShellWaits; ++wait) {
    if (system.pause) system.pause(kShellWaitMs); else ::Sleep(kShellWaitMs);
    shellElevated = shellQuery();
  }
  if (shellElevated == true) return direct();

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
  return LaunchResult::LeftToTheUser();
}
