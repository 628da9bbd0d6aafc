// One update run: read the folders, wait for Zefro to exit, install, delete, restart Zefro.
#include "engine/update_run.h"

#include "ids.h"
#include "config/registry_store.h"
#include "engine/contract.h"
#include "engine/detection.h"
#include "engine/files.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <optional>

using platform::Exception;
using platform::FileExists;
using platform::FormatText;
using platform::LoadResString;

namespace {

using namespace contract;

constexpr wchar_t kExecPath[] = L"ExecPath";
constexpr wchar_t kFilesPath[] = L"FilesPath";
constexpr wchar_t kExeName[] = L"zefro.exe";
constexpr wchar_t kExeNameCapital[] = L"Zefro.exe";
constexpr wchar_t kLocalFiles[] = L"[LocalFiles]";
constexpr wchar_t kExtraLocalFiles[] = L"[ExtraLocalFiles]";
constexpr wchar_t kDeleteLocalFiles[] = L"[DeleteLocalFiles]";
constexpr wchar_t kEndKey[] = L"[end]";
constexpr wchar_t kUpdaterName[] = L"UPDATE.EXE";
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

}  // namespace

std::wstring ShellExecuteErrorText(intptr_t code) {
  switch (code) {
    case 0: case 2: case 3: case 5: case 8: case 11: case 26: case 27: case 28: case 29: case 30:
    case 31: case 32:
      return LoadResString(IDS_SHELL_ERROR_BASE + static_cast<UINT>(code));
    default:
      return LoadResString(IDS_SHELL_ERROR_UNKNOWN);
  }
}

bool IsWow64() {
#ifdef _WIN64
  return true;  // a 64-bit process runs on 64-bit Windows
#else
  using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  auto fn = reinterpret_cast<IsWow64ProcessFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
  if (fn == nullptr) return false;
  BOOL wow64 = FALSE;
  if (!fn(::GetCurrentProcess(), &wow64)) throw Exception(L"Invalid handle");
  return wow64 != FALSE;
#endif
}

std::wstring ApplicationToRestart(const InstallList& installs) {
  const std::wstring wanted = platform::UpperLocale(kExeName);
  for (const InstallPair& install : installs) {
    // The file name itself, not a longer name or a folder that merely contains it.
    const std::wstring name = RemoveAllNoCase(platform::ExtractFileName(install.source), kNewSuffix);
    if (platform::UpperLocale(name) == wanted) return name;
  }
  return {};
}

namespace {

// Waits until the application at `path` is gone, probing after every pause.
void WaitForExit(UpdateRun& run, const std::wstring& path) {
  bool running;
  do {
    running = ApplicationIsRunning(path);
    run.Log(LoadResString(running ? IDS_APP_RUNNING : IDS_APP_NOT_RUNNING) + path);
    if (!run.IsDryRun()) run.Pause(2000);
  } while (running && !run.StopRequested());
  if (run.StopRequested()) throw RunStopped{};
  run.Log(FormatText(LoadResString(IDS_APP_ENDED), {path}));
}

// Starts the application again; true when it was started, which lets the window close itself.
bool Restart(UpdateRun& run, const std::wstring& target) {
  const bool dryRun = run.IsDryRun();
  if (FileExists(target) && !dryRun) {
    const LaunchResult launch = run.Launch(target, platform::ExtractFilePath(target));
    const intptr_t result = launch.code;
    if (result <= 32) {
      run.Log(LoadResString(IDS_CANNOT_START) + target + L" (" + std::to_wstring(result) + L") >>" +
              ShellExecuteErrorText(result));
      throw Exception(LoadResString(result == 5 ? IDS_CANNOT_START_DOWNLOAD : IDS_CANNOT_START) + target);
    }
    if (launch.withUpdaterRights) run.Log(LoadResString(IDS_STARTED_WITH_UPDATER_RIGHTS));
    run.Log(LoadResString(IDS_APP_PREFIX) + target + LoadResString(IDS_WILL_START));
    run.ShowStatus(LoadResString(IDS_APP_PREFIX) + target + LoadResString(IDS_WILL_START_STATUS));
    run.Pause(1000);
    return true;
  }
  if (!target.empty() && !dryRun) {
    run.Log(LoadResString(IDS_DOES_NOT_EXIST) + target);
    throw Exception(LoadResString(IDS_DOES_NOT_EXIST) + target);
  }
  return false;
}

// A folder value of the registry as the run uses it. One that is not an absolute path to an existing
// folder counts as missing: the updater never installs into whatever its working folder happens to
// be. `asRead` receives the text as Zefro wrote it.
std::wstring ReadFolder(UpdateRun& run, const wchar_t* name, std::wstring& asRead) {
  const Exception missing(FormatText(LoadResString(IDS_PATH_NOT_FOUND), {name}));
  if (!run.Settings().ReadText(kUpdatesKey, name, asRead)) throw missing;
  const std::optional<std::wstring> folder = UsableFolder(asRead);
  if (folder) return *folder;
  // An elevated process does not see the network drives that the user mapped without elevation.
  if (OnADriveThisProcessCannotSee(asRead) && run.RunsElevated())
    run.Log(FormatText(LoadResString(IDS_DRIVE_NOT_VISIBLE), {asRead.substr(0, 2)}));
  throw missing;
}

}  // namespace

bool UpdateSequence(UpdateRun& run) {
  RegistryStore& store = run.Settings();
  std::wstring& installFolder = run.installFolder;
  std::wstring& stagingFolder = run.stagingFolder;

  std::wstring execPathAsRead, filesPathAsRead;
  installFolder = ReadFolder(run, kExecPath, execPathAsRead);
  run.Log(LoadResString(IDS_DEST_FOLDER) + installFolder + L"]");
  stagingFolder = ReadFolder(run, kFilesPath, filesPathAsRead);
  run.Log(LoadResString(IDS_SOURCE_FOLDER) + stagingFolder + L"]");

  run.ShowStatus(LoadResString(IDS_UPDATE_RUNNING));
  run.ShowStatus(LoadResString(IDS_WAITING_FOR_APP));
  // Until the first change on disk, closing the window stops the run.
  run.AllowCancel(true);
  for (;;) {
    run.Reporter().ShowProgress(platform::TaskbarState::Waiting);
    // Zefro names its marker after the folder exactly as it wrote it.
    WaitForExit(run, execPathAsRead + kExeName);
    WaitForExit(run, execPathAsRead + kExeNameCapital);
    if (!run.IsDryRun()) run.Pause(5000);
    if (run.StopRequested()) throw RunStopped{};
    // Zefro started again during the pause (by the user, or by a scheduled task): wait once more.
    if (!ApplicationIsRunning(execPathAsRead + kExeName) && !ApplicationIsRunning(execPathAsRead + kExeNameCapital))
      break;
  }

  const std::wstring folder64 = Zefro64Folder(store);
  if (IsWow64() && folder64.empty()) run.ShowMessage(LoadResString(IDS_WARN_NO_64BIT));
  run.ShowStatus(L"");

  InstallList installs;
  // Every file that the release names, installable or not, for the repair of cut-short exchanges.
  std::vector<std::wstring> named;
  run.ReadManifestSection(stagingFolder, kLocalFiles, kEndKey, installs, true, &named);
  run.ReadManifestSection(stagingFolder, kExtraLocalFiles, kEndKey, installs, true, &named);
  run.AllowCancel(false);
  if (!run.IsDryRun()) RepairCutShortExchanges(run, named);
  const size_t count = installs.size();
  for (size_t i = 0; i < count; ++i) {
    // The updater never replaces itself while it runs, under its name or any other spelling.
    const bool isTheUpdater = platform::UpperLocale(platform::ExtractFileName(installs[i].source)) == kUpdaterName ||
                              IsTheRunningUpdater(installs[i].destination);
    if (!isTheUpdater) run.InstallFile(installs[i]);
    run.Reporter().ShowProgress(i + 1, count);
  }
  run.Log(LoadResString(IDS_EXCHANGES_DONE));

  const std::wstring target = installFolder + ApplicationToRestart(installs);

  InstallList deletions;
  run.ReadManifestSection(installFolder, kDeleteLocalFiles, kEndKey, deletions, false);
  if (deletions.empty()) {
    run.Log(LoadResString(IDS_NOTHING_TO_DELETE));
  } else {
    for (const InstallPair& deletion : deletions) run.DeleteInstalledFile(deletion.destination);
  }
  run.Log(LoadResString(IDS_DELETIONS_DONE));

  run.Log(FormatText(LoadResString(IDS_RESTART), {target}));
  return Restart(run, target);
}
