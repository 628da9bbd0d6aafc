// Installing and deleting the files of a release: how one installed file is replaced without ever
// leaving its name empty or holding part of a file, and how passing locks of other programs are
// waited out.
#pragma once

#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/update_run.h"
#include "platform/win.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Installs one staged file, keeping the previous version as <installed>.old; an installed file whose
// previous version cannot be kept is not replaced. A file that already holds the staged bytes is
// left as it is, backup included, and a destination that this run has already exchanged keeps the
// backup of its first exchange. A file not in place at the end counts in the run's
// filesNotUpdated, one in place in its filesInstalled.
void InstallFile(UpdateRun& run, const InstallPair& pair);
// Deletes one installed file, if it is there; a failure counts in the run's filesNotUpdated.
void DeleteInstalledFile(UpdateRun& run, const std::wstring& path);

// Names beside an installed file that only an exchange in progress uses.
inline constexpr wchar_t kNewVersionSuffix[] = L".update-tmp";
inline constexpr wchar_t kMovedAsideSuffix[] = L".update-del";

// Mends what exchanges of these installed files left beside them when a run was cut short: an
// installed file found missing while its moved-aside copy is there gets that copy back under its
// name (logged), a half-written new version is deleted, and a moved-aside copy beside a whole
// installed file is deleted only when a backup keeps the previous version, else it becomes that
// backup. Each folder is listed once: a probe per file would cost a search of its folder.
void RepairCutShortExchanges(UpdateRun& run, const std::vector<std::wstring>& installedFiles);

// Runs a file operation and, while it fails because another program holds the file for a moment
// (a sharing or lock violation), runs it again after short waits, for about two seconds in all.
// Returns 0 on success, else the error of the last attempt.
DWORD WithLockRetries(const std::function<BOOL()>& operation);

// Clears the read-only attribute of a file that the updater must replace, move aside or delete.
void ClearReadOnly(const std::wstring& path);
// The same for a name that only the updater's own exchanges use (a leftover of a cut-short run),
// unless it is a link or has a second name: another program may have put it there.
void ClearReadOnlyOfLeftover(const std::wstring& path);

// Keeps a second name `backup` for the installed file `installed` (a hard link, or a copy where the
// volume has no links). The installed name is not touched. Returns 0 or the error.
DWORD KeepBackupOf(const std::wstring& installed, const std::wstring& backup);

struct NewVersionResult {
  DWORD error = 0;  // 0 when the new version is in place (unless a check refused it)
  // Set when a failure left the installed name empty: where the previous version lies now.
  std::wstring previousVersionLeftIn;
  bool sizeChanged = false;       // the copy is not of the size checked: nothing was installed
  std::wstring signatureRefused;  // why the copy's signature was refused: nothing was installed
  bool checksumRefused = false;   // the copy's SHA-256 is not the release's: nothing was installed
  std::optional<FileIdentity> installedIdentity;  // the installed file's, once the new version is in place
};

// What the copy of a staged file must pass before it takes the installed name.
struct NewVersionChecks {
  int64_t expectedSize = -1;  // negative: any size
  // Why the copy at `path`, read through `file`, may not be installed; empty: it may.
  std::function<std::wstring(const std::wstring& path, HANDLE file)> signatureRefusal;
  // True when the copy read through `file` is not the file the release lists.
  std::function<bool(HANDLE file)> checksumRefused;
};

// Puts a complete copy of `source` in place of `installed`. The copy is made under a fresh name
// beside it, in a file that this call creates (never an existing file, link or reparse point) and
// holds so that nobody else can write, rename or delete it; it is checked (size, signature, then checksum)
// and written through to the disk through that handle, and renamed over the installed file through
// that same handle, so that what was checked is what is installed. An installed file that cannot be
// replaced because a program has loaded it is moved aside first. On failure the installed file is
// as it was, unless the result names where its previous version was left. The caller clears a
// read-only attribute.
NewVersionResult InstallNewVersion(const std::wstring& source, const std::wstring& installed,
                                   const NewVersionChecks& checks = {});

// Copies the bytes of the staged file `source` into `newVersion` (open for writing, at its start)
// and gives it the staged file's time of last change; 0 or the error. Only the file's main data is
// copied, never its alternate streams.
DWORD CopyStagedFileInto(const std::wstring& source, HANDLE newVersion);

// What an exchange needs to know of the installed file before it starts, from one opening of it.
struct InstalledFileState {
  bool exists = false;
  std::optional<FileIdentity> identity;  // when it can be opened
  // It holds exactly the bytes of the staged file (sizes first, then the content; false when
  // either cannot be read).
  bool holdsTheStagedBytes = false;
};
InstalledFileState InspectInstalledFile(const std::wstring& staged, const std::wstring& installed);

// The file operations that real files cannot be made to fail on demand (a disk that fills up half
// way, a rename refused at one precise step). Tests replace them; empty restores the system's.
// The copier fills the held new version from the staged file (as CopyStagedFileInto does).
using FileCopier = std::function<DWORD(const std::wstring& source, HANDLE newVersion)>;
void SetFileCopierForTesting(FileCopier copier);
// Asked before every rename of the exchange: a non-zero error fails that rename as the system
// would; 0 lets it run.
using RenameRefusal = std::function<DWORD(const std::wstring& from, const std::wstring& to)>;
void SetRenameRefusalForTesting(RenameRefusal refusal);
