// One update run: read the folders, wait for Zefro to exit, install, delete, restart Zefro.
#include "engine/sequence.h"

#include "../../resources/ids.h"
#include "config/r_register.h"
#include "engine/contract.h"
#include "engine/detection.h"
#include "engine/dryrun.h"
#include "engine/manifest.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "shell/exec.h"
#include "shell/form_updater.h"

#include <memory>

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

ShellLauncher g_launcher;

intptr_t Launch(const std::wstring& file, const std::wstring& folder) {
  if (g_launcher) return g_launcher(file, folder);
  return reinterpret_cast<intptr_t>(::ShellExecuteW(platform::Application.Handle(), nullptr,
                                                    file.c_str(), L"", folder.c_str(), SW_SHOW));
}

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

void SetShellLauncherForTesting(ShellLauncher launcher) { g_launcher = std::move(launcher); }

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

std::wstring TExec::GiveExec(const std::vector<std::wstring>& fileList) {
  const std::wstring wanted = platform::UpperLocale(kExeName);
  for (const std::wstring& entry : fileList) {
    if (platform::UpperLocale(entry).find(wanted) != std::wstring::npos)
      return platform::ExtractFileName(RemoveAllNoCase(entry, kNewSuffix));
  }
  return {};
}

namespace {

// Waits until the application at `path` is gone, probing after every pause.
void WaitForExit(TExec& exec, const std::wstring& path) {
  bool running;
  do {
    running = ApplicationIsRunning(path);
    exec.Log(LoadResString(running ? IDS_APP_RUNNING : IDS_APP_NOT_RUNNING) + path);
    if (!DebuggerAttached()) exec.Pause(2000);
  } while (running && !exec.Terminated);
  if (exec.Terminated) throw Exception(LoadResString(IDS_STOPPED));
  exec.Log(FormatText(LoadResString(IDS_APP_ENDED), {path}));
}

// Starts the application again; only a successful start lets the window close itself.
void Restart(TExec& exec, const std::wstring& target) {
  const bool dryRun = DebuggerAttached();
  if (FileExists(target) && !dryRun) {
    const intptr_t result = Launch(target, platform::ExtractFilePath(target));
    if (result <= 32) {
      exec.Log(LoadResString(IDS_CANNOT_START) + target + L" (" + std::to_wstring(result) + L") >>" +
               ShellExecuteErrorText(result));
      throw Exception(LoadResString(result == 5 ? IDS_CANNOT_START_DOWNLOAD : IDS_CANNOT_START) + target);
    }
    exec.Log(LoadResString(IDS_APP_PREFIX) + target + LoadResString(IDS_WILL_START));
    exec.ChBottom(LoadResString(IDS_APP_PREFIX) + target + LoadResString(IDS_WILL_START_STATUS));
    exec.Pause(1000);
    exec.FormUpdater->Allowclose = true;
    exec.FormUpdater->Close_this_app = true;
  } else if (!target.empty()) {
    exec.FormUpdater->Allowclose = true;
    if (!dryRun) {
      exec.Log(LoadResString(IDS_DOES_NOT_EXIST) + target);
      throw Exception(LoadResString(IDS_DOES_NOT_EXIST) + target);
    }
  }
}

}  // namespace

void TExec::Run() {
  auto store = std::make_unique<TDatabaseRegistry>();

  if (!store->ReadText(kUpdatesKey, kExecPath, Exe_Path))
    throw Exception(FormatText(LoadResString(IDS_PATH_NOT_FOUND), {kExecPath}));
  Log(LoadResString(IDS_DEST_FOLDER) + Exe_Path + L"]");
  if (!store->ReadText(kUpdatesKey, kFilesPath, User_Path))
    throw Exception(FormatText(LoadResString(IDS_PATH_NOT_FOUND), {kFilesPath}));
  Log(LoadResString(IDS_SOURCE_FOLDER) + User_Path + L"]");

  ChBottom(LoadResString(IDS_UPDATE_RUNNING));
  ChBottom(LoadResString(IDS_WAITING_FOR_APP));
  ShowProgress(platform::TaskbarState::Waiting);
  WaitForExit(*this, Exe_Path + kExeName);
  WaitForExit(*this, Exe_Path + kExeNameCapital);
  if (!DebuggerAttached()) Pause(5000);

  const std::wstring folder64 = Zefro64Folder(*store);
  if (IsWow64() && folder64.empty()) Shwmess(LoadResString(IDS_WARN_NO_64BIT));
  ChBottom(L"");

  std::vector<std::wstring> fileListOrg;
  std::vector<std::wstring> fileListDest;
  TfilesLists lists{&fileListOrg, &fileListDest};
  LoadLocalFilesToReplace(User_Path, kLocalFiles, kEndKey, lists, true);
  LoadLocalFilesToReplace(User_Path, kExtraLocalFiles, kEndKey, lists, true);
  const size_t count = fileListOrg.size();
  for (size_t i = 0; i < count; ++i) {
    // The updater never replaces itself while it runs.
    if (platform::UpperLocale(platform::ExtractFileName(fileListOrg[i])) != kUpdaterName)
      ExchangeFile(fileListOrg[i], fileListDest[i]);
    ShowProgress(i + 1, count);
  }
  Log(LoadResString(IDS_EXCHANGES_DONE));

  const std::wstring target = Exe_Path + GiveExec(fileListOrg);

  fileListOrg.clear();
  fileListDest.clear();
  LoadLocalFilesToReplace(Exe_Path, kDeleteLocalFiles, kEndKey, lists, false);
  if (fileListDest.empty()) {
    Log(LoadResString(IDS_NOTHING_TO_DELETE));
  } else {
    for (const std::wstring& file : fileListDest) DeleteFile(file);
  }
  Log(LoadResString(IDS_DELETIONS_DONE));

  Log(FormatText(LoadResString(IDS_RESTART), {target}));
  Restart(*this, target);
}
