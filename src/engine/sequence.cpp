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
#include "engine/log_file.h"
#include "engine/paths.h"
#include "engine/staged_reads.h"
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
  const RunError missing(zefro::LastRunReason::RegistryFolderMissing, FormatText(LoadResString(IDS_PATH_NOT_FOUND), {name}));
  if (!run.Settings().ReadText(zefro::kUpdatesKey, name, asRead)) throw missing;
  const std::optional<std::wstring> folder = UsableFolder(asRead);
  if (folder) return *folder;
  // An elevated process does not see the network drives that the user mapped without elevation.
  if (OnADriveThisProcessCannotSee(asRead) && run.RunsElevated())
    run.Log(FormatText(LoadResString(IDS_DRIVE_NOT_VISIBLE), {asRead.substr(0, 2)}));
  throw missing;
}

[[noreturn]] void RefuseTheFolder(UpdateRun& run, const std::wstring& install) {
  const std::wstring message = LoadResString(IDS_ELEVATED_OWN_FOLDER_ONLY) + install;
  run.Log(message);
  throw RunError(zefro::LastRunReason::ElevatedFolderRefused, message);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return platform::UpperLocale(a) == platform::UpperLocale(b);
}

// The installation folder that the run builds every path from, and, elevated, the handle that
// holds it.
struct InstallationFolder {
  std::wstring path;  // with its final backslash
  HANDLE held = nullptr;
};

// Elevated, the updater writes where the user's programs may not, while its folders come from a
// registry that they can write and any folder of the user's can be made a link (a junction needs
// no privilege). It installs only into the folder of the image that runs, as the system names it: the
// installation folder is held, so that nobody can rename it and put a link in its place, its final
// path must be the updater's own folder, and the registry's text must name that path itself, with
// no link anywhere on its way. Every path of the run is then built from the final path.
InstallationFolder OwnFolderWhenElevated(UpdateRun& run, const std::wstring& install) {
  if (!run.RunsElevated()) return {install};
  platform::UniqueHandle held = HoldFolder(install);
  const std::optional<std::wstring> final = held.IsValid() ? FinalPathOf(held.Get()) : std::nullopt;
  const std::optional<std::wstring> own = run.UpdaterFolderAsTheSystemNamesIt();
  // Nothing of Zefro's belongs in the Windows folder, whatever folder the updater was started from.
  if (!final || !own || !SameText(*final, *own) || !SameText(LongPathOf(install), *final) || InsideWindowsFolder(*final))
    RefuseTheFolder(run, install);
  InstallationFolder folder{*final, held.Get()};
  AddTrailingBackslash(folder.path);
  run.HoldUntilTheEnd(*final, std::move(held));
  return folder;
}

// The folders above the installation folder are not held: one of them may have been renamed and a
// link put in its place while the run waited, which the held folder's final path then shows.
void RefuseAMovedFolderWhenElevated(UpdateRun& run, const InstallationFolder& folder, const std::wstring& install) {
  if (folder.held == nullptr) return;
  std::optional<std::wstring> now = FinalPathOf(folder.held);
  if (now) AddTrailingBackslash(*now);
  if (!now || !SameText(*now, folder.path)) RefuseTheFolder(run, install);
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
  // First of all that can end the run: an updater refused while another one installs here must
  // not write its outcome over the other run's.
  run.LockInstallation(folders.install);
  folders.staging = ReadFolder(run, zefro::kFilesPathValue, filesPathAsRead);
  run.Log(LoadResString(IDS_SOURCE_FOLDER) + folders.staging + L"]");
  // Before the wait: a refused folder need not keep the user waiting for Zefro to close.
  const std::wstring installAsLogged = folders.install;
  const InstallationFolder installation = OwnFolderWhenElevated(run, installAsLogged);
  folders.install = installation.path;
  const FilesMustLieWhereNamed filesWhereNamed(installation.held != nullptr, &run.Held());
  // The staging folder is the user's: elevated, it is read with the user's rights, the manifest first.
  const StagedReadsWithTheUsersRights stagedReads(installation.held != nullptr);

  run.ShowStatus(LoadResString(IDS_UPDATE_RUNNING));
  run.ShowStatus(LoadResString(IDS_WAITING_FOR_APP));
  // Until the first change of an installed file or backup, closing the window stops the run.
  run.AllowCancel(true);
  WaitUntilZefroHasExited(run, execPathAsRead);
  // The wait can last as long as the user's programs like: the folder is looked at again before the
  // new versions are written there, and once more right before the first change.
  RefuseAMovedFolderWhenElevated(run, installation, installAsLogged);
  // Boxes and the manifest's reading come between the wait and the first change: a Zefro started
  // meanwhile is waited for again then.
  run.SetLastLookBeforeChanges([&run, execPathAsRead, installation, installAsLogged] {
    const bool waited = LookOnceMoreForZefro(run, execPathAsRead);
    RefuseAMovedFolderWhenElevated(run, installation, installAsLogged);
    return waited;
  });

  if (IsWow64() && Zefro64Folder(run).empty()) run.ShowWarning(LoadResString(IDS_WARN_NO_64BIT));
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
  // Read for the look for files in use and the repair only: the deletions' lines come after the
  // exchanges.
  InstallList deletionsToLookAt;
  DeletionsInUse deletionsInUse;
  if (manifestMayBeRead)
    ReadManifestSection(run, folders, manifest, ManifestSection::DeleteLocalFiles, deletionsToLookAt, nullptr,
                        SectionReport::Silent);
  // Only puts back what a cut-short run left: nothing of this release has changed yet.
  if (!run.IsDryRun()) {
    std::vector<std::wstring> listedForDeletion;
    for (const InstallPair& deletion : deletionsToLookAt) listedForDeletion.push_back(deletion.destination);
    RepairCutShortExchanges(run, named, listedForDeletion);
  }
  {
    // The updater never replaces itself while it runs, under its name or any other spelling.
    std::vector<size_t> listed;
    for (size_t i = 0; i < installs.size(); ++i) {
      const bool isTheUpdater = platform::UpperLocale(platform::ExtractFileName(installs[i].source)) == kUpdaterName ||
                                IsTheRunningUpdater(installs[i].destination);
      if (!isTheUpdater) {
        listed.push_back(i);
      } else if (installs[i].stagedOpenToCopy) {
        installs[i].stagedOpenToCopy->Reset();  // never copied: its staged file is let go
      }
    }
    const size_t steps = 2 * listed.size();
    std::vector<FileExchange> exchanges;
    // Every new version is written, checked and on disk, and the files that other programs hold
    // are found, before the first installed file changes, so that Zefro is a mix of two releases
    // only while the swap runs. Until then a close request stops the run, and the prepared copies
    // go with their exchanges. A Zefro that came back meanwhile, or a program that wrote files
    // while the box for files in use was open, may have changed what preparing read: everything
    // is then prepared and looked at again, once Zefro has ended. After "Continuer" the look
    // that follows shows no box, unless Zefro came back meanwhile.
    bool continueGiven = false;
    for (;;) {
      deletionsInUse.clear();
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
      const LookEnd look = LookForFilesInUse(run, exchanges, deletionsToLookAt, continueGiven, &deletionsInUse);
      if (look != LookEnd::NothingAsked) {
        // Zefro may have come back while the box was open: it is waited for before anything is
        // read again, so that the release is prepared once after its end, and its box asked again.
        const bool zefroCameBack = run.ZefroCameBackAndWasWaitedFor();
        continueGiven = look == LookEnd::Continued && !zefroCameBack;
        continue;
      }
      if ((exchanges.empty() && deletionsToLookAt.empty()) || !run.ZefroWaitedForBeforeFirstChange()) break;
      continueGiven = false;
    }
    for (size_t i = 0; i < exchanges.size(); ++i) {
      exchanges[i].Swap(run);
      run.Reporter().ShowProgress(exchanges.size() + i + 1, steps);
    }
  }
  run.Log(LoadResString(IDS_EXCHANGES_DONE));

  const std::wstring target = RestartTarget(folders.install, installs, named);

  InstallList deletions;
  if (manifestMayBeRead) ReadManifestSection(run, folders, manifest, ManifestSection::DeleteLocalFiles, deletions);
  if (deletions.empty()) {
    run.Log(LoadResString(IDS_NOTHING_TO_DELETE));
  } else {
    // A folder missing while the deletions were first read was never held: what is there now is
    // not the run's to delete.
    for (const InstallPair& deletion : deletions) {
      if (run.Held().WayWasMissing(deletion.destination)) continue;
      const auto inUse = deletionsInUse.find(platform::UpperLocale(deletion.destination));
      DeleteInstalledFile(run, deletion.destination, inUse != deletionsInUse.end() ? &inUse->second : nullptr);
    }
  }
  run.Log(LoadResString(IDS_DELETIONS_DONE));
  // A release with nothing to change: the restart is the first change, so the last look for Zefro
  // comes now, and a close request until now still stops the run.
  run.BeforeFirstChange();
  // The run changes nothing more: the restarted Zefro may rename or remove its folders again.
  run.Held().Clear();

  run.Log(FormatText(LoadResString(IDS_RESTART), {target}));
  return RestartZefro(run, target);
}
