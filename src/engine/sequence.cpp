// One update run: read the folders, wait for Zefro to exit, install, delete, restart Zefro.
#include "engine/sequence.h"

#include "ids.h"
#include "config/registry_store.h"
#include "config/zefro_names.h"
#include "engine/detection.h"
#include "engine/file_exchange.h"
#include "engine/files.h"
#include "engine/launch.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <optional>
#include <vector>

using platform::Exception;
using platform::FormatText;
using platform::LoadResString;

namespace {

constexpr wchar_t kUpdaterName[] = L"UPDATE.EXE";

// A folder value of the registry as the run uses it. One that is not an absolute path to an existing
// folder counts as missing: the updater never installs into whatever its working folder happens to
// be. `asRead` receives the text as Zefro wrote it.
std::wstring ReadFolder(UpdateRun& run, const wchar_t* name, std::wstring& asRead) {
  const Exception missing(FormatText(LoadResString(IDS_PATH_NOT_FOUND), {name}));
  if (!run.Settings().ReadText(zefro::kUpdatesKey, name, asRead)) throw missing;
  const std::optional<std::wstring> folder = UsableFolder(asRead);
  if (folder) return *folder;
  // An elevated process does not see the network drives that the user mapped without elevation.
  if (OnADriveThisProcessCannotSee(asRead) && run.RunsElevated())
    run.Log(FormatText(LoadResString(IDS_DRIVE_NOT_VISIBLE), {asRead.substr(0, 2)}));
  throw missing;
}

// Elevated, the updater writes where the user's programs may not, while its folders come from a
// registry that they can write: it installs only into the folder it was itself installed in, which
// is Zefro's. A folder that is a link could be turned elsewhere after this check.
void RefuseAForeignFolderWhenElevated(UpdateRun& run, const std::wstring& install) {
  if (!run.RunsElevated() || (IsSameFolder(install, run.UpdaterFolder()) && !IsLinkedFolder(install))) return;
  const std::wstring message = LoadResString(IDS_ELEVATED_OWN_FOLDER_ONLY) + install;
  run.Log(message);
  throw Exception(message);
}

}  // namespace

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

bool UpdateSequence(UpdateRun& run) {
  ReleaseFolders folders;
  std::wstring execPathAsRead, filesPathAsRead;
  folders.install = ReadFolder(run, zefro::kExecPathValue, execPathAsRead);
  run.Log(LoadResString(IDS_DEST_FOLDER) + folders.install + L"]");
  folders.staging = ReadFolder(run, zefro::kFilesPathValue, filesPathAsRead);
  run.Log(LoadResString(IDS_SOURCE_FOLDER) + folders.staging + L"]");
  // Before the wait: a refused folder need not keep the user waiting for Zefro to close.
  RefuseAForeignFolderWhenElevated(run, folders.install);

  run.LockInstallation(folders.install);

  run.ShowStatus(LoadResString(IDS_UPDATE_RUNNING));
  run.ShowStatus(LoadResString(IDS_WAITING_FOR_APP));
  // Until the first change of an installed file or backup, closing the window stops the run.
  run.AllowCancel(true);
  WaitUntilZefroHasExited(run, execPathAsRead);
  // Boxes and the manifest's reading come between the wait and the first change: a Zefro started
  // meanwhile is waited for again then.
  run.SetLastLookBeforeChanges([&run, execPathAsRead] { return LookOnceMoreForZefro(run, execPathAsRead); });

  if (IsWow64() && Zefro64Folder(run).empty()) run.ShowMessage(LoadResString(IDS_WARN_NO_64BIT));
  run.ShowStatus(L"");

  // Read once: what is checked is what every section is read from.
  const ReleaseManifest manifest = ReadReleaseManifest(folders);
  const bool manifestMayBeRead = ManifestMayBeRead(run, manifest);
  InstallList installs;
  // Every file that the release names, installable or not, for the repair of cut-short exchanges.
  std::vector<std::wstring> named;
  if (manifestMayBeRead) {
    ReadManifestSection(run, folders, manifest, ManifestSection::LocalFiles, installs, &named);
    ReadManifestSection(run, folders, manifest, ManifestSection::ExtraLocalFiles, installs, &named);
  }
  // Only puts back what a cut-short run left: nothing of this release has changed yet.
  if (!run.IsDryRun()) RepairCutShortExchanges(run, named);
  {
    // The updater never replaces itself while it runs, under its name or any other spelling.
    std::vector<size_t> listed;
    for (size_t i = 0; i < installs.size(); ++i) {
      const bool isTheUpdater = platform::UpperLocale(platform::ExtractFileName(installs[i].source)) == kUpdaterName ||
                                IsTheRunningUpdater(installs[i].destination);
      if (!isTheUpdater) listed.push_back(i);
    }
    const size_t steps = 2 * listed.size();
    std::vector<FileExchange> exchanges;
    // Read for the look for files in use only: its lines come after the exchanges.
    InstallList deletionsToLookAt;
    if (manifestMayBeRead)
      ReadManifestSection(run, folders, manifest, ManifestSection::DeleteLocalFiles, deletionsToLookAt, nullptr,
                          SectionReport::Silent);
    // Every new version is written, checked and on disk, and the files that other programs hold
    // are found, before the first installed file changes, so that Zefro is a mix of two releases
    // only while the swap runs. Until then a close request stops the run, and the prepared copies
    // go with their exchanges. A Zefro that came back meanwhile may have changed what preparing
    // read: once it has ended, everything is prepared and looked at again.
    do {
      exchanges.clear();
      exchanges.reserve(listed.size());
      for (const size_t i : listed) exchanges.emplace_back(installs[i], i);
      ListingsByDestination listings;
      for (size_t i = 0; i < exchanges.size(); ++i) {
        if (run.StopRequested()) throw RunStopped{};
        exchanges[i].Prepare(run, listings);
        run.Reporter().ShowProgress(i + 1, steps);
      }
      FlushPrepared(run, exchanges);
      LookForFilesInUse(run, exchanges, deletionsToLookAt);
    } while ((!exchanges.empty() || !deletionsToLookAt.empty()) && run.ZefroWaitedForBeforeFirstChange());
    for (size_t i = 0; i < exchanges.size(); ++i) {
      exchanges[i].Swap(run);
      run.Reporter().ShowProgress(exchanges.size() + i + 1, steps);
    }
  }
  run.Log(LoadResString(IDS_EXCHANGES_DONE));

  const std::wstring target = folders.install + ApplicationToRestart(installs);

  InstallList deletions;
  if (manifestMayBeRead) ReadManifestSection(run, folders, manifest, ManifestSection::DeleteLocalFiles, deletions);
  if (deletions.empty()) {
    run.Log(LoadResString(IDS_NOTHING_TO_DELETE));
  } else {
    for (const InstallPair& deletion : deletions) DeleteInstalledFile(run, deletion.destination);
  }
  run.Log(LoadResString(IDS_DELETIONS_DONE));
  // A release with nothing to change: the restart is the first change, so the last look for Zefro
  // comes now, and a close request until now still stops the run.
  run.BeforeFirstChange();

  run.Log(FormatText(LoadResString(IDS_RESTART), {target}));
  return RestartZefro(run, target);
}
