// The file primitives of an installation: how one installed file is replaced without ever leaving
// its name empty or holding part of a file, how its backup is kept, how passing locks of other
// programs are waited out, how files are compared and deleted. The phases of a release's
// installation over these are in file_exchange.h.
#pragma once

#include "engine/checked_changes.h"
#include "engine/manifest.h"
#include "engine/staged_reads.h"
#include "engine/update_run.h"
#include "platform/handles.h"
#include "platform/sha256.h"
#include "platform/win.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Deletes one installed file, if it is there; a failure counts in the run's filesNotUpdated.
// `holdersAtTheLook`: the file was found held by them right before the swap and the user went on:
// it is tried once, without waiting out passing locks again.
void DeleteInstalledFile(UpdateRun& run, const std::wstring& path,
                         const std::vector<std::wstring>* holdersAtTheLook = nullptr);

// Names beside an installed file that only an exchange in progress uses.
inline constexpr wchar_t kNewVersionSuffix[] = L".update-tmp";
inline constexpr wchar_t kMovedAsideSuffix[] = L".update-del";
// The second name that the look for files in use gives a file while it probes it.
inline constexpr wchar_t kProbeSuffix[] = L".update-probe";

// Where a listing's new version is prepared beside `installed`: <installed>.update-tmp, or
// <installed>.<listing>.update-tmp when an earlier listing of this run has the same destination, so
// that the copies of both are held at once under names of their own.
std::wstring NewVersionName(const std::wstring& installed, size_t listing, bool listedBefore);

// Mends what exchanges of these installed files left beside them when a run was cut short: an
// installed file found missing while its moved-aside copy is there gets that copy back under its
// name (logged), a half-written new version is deleted, and a moved-aside copy beside a whole
// installed file is deleted only when a backup keeps the previous version, else it becomes that
// backup. Every name NewVersionName gives is recognised. Each folder is listed once: a probe per file would cost a search of its folder.
// The look for files in use gives a backup or a file listed for deletion a second name
// (<file>.update-probe) while it probes it: of those of `installedFiles`' backups and of
// `listedForDeletion`, a second name whose file is gone (the run was killed between the probe's
// mark and its clearing) takes the file's name back (logged); one beside its file is removed.
void RepairCutShortExchanges(UpdateRun& run, const std::vector<std::wstring>& installedFiles,
                             const std::vector<std::wstring>& listedForDeletion = {});
// Removes the second name that a probe of `path` could not remove (a loaded program's names stay
// while it is loaded), once the run itself has deleted `path`: left, the next run's repair would
// take it for the file's name lost to a cut-short probe and bring the deleted file back.
void RemoveProbeName(const std::wstring& path);

// Virus scanners, indexers and backup tools open a freshly written file for a moment. About two
// seconds of waits let such a lock pass before a step counts as failed.
inline constexpr DWORD kLockRetryDelaysMs[] = {20, 50, 100, 150, 200, 250, 300, 400, 550};

// One wait between two attempts on a file that another program holds for a moment (Sleep).
void WaitForPassingLock(DWORD ms);

// Runs a file operation and, while it fails because another program holds the file for a moment
// (a sharing or lock violation), runs it again after short waits, for about two seconds in all.
// Returns 0 on success, else the error of the last attempt.
DWORD WithLockRetries(const std::function<BOOL()>& operation);

// True when `installed` holds exactly the bytes of `staged`: the sizes are compared first, without
// opening either file, and the contents only when they are equal. False when either cannot be read.
bool InstalledHoldsStagedBytes(const std::wstring& staged, const std::wstring& installed);

// A file's attributes and size from one query of its directory entry (no handle opened);
// INVALID_FILE_ATTRIBUTES when it cannot be read.
struct FileEntry {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  int64_t size = -1;
};
FileEntry EntryOf(const std::wstring& path);
// True for the attributes of an existing file (not a folder).
bool IsFile(DWORD attributes);
// Opens a file to read it while other programs go on using it; INVALID_HANDLE_VALUE on failure.
HANDLE OpenToRead(const std::wstring& path);
// Opened as the copy reads it: other programs may go on reading the staged file, or delete it, but
// not change it while it is compared and copied. Elevated, with the user's own rights (OpenStaged).
HANDLE OpenStagedToCopy(const std::wstring& source);
// A staged file opened while other programs go on using it, with the user's own rights elevated.
HANDLE OpenStagedToRead(const std::wstring& source);
// What a comparison of two files' bytes found; Unreadable when either could not be read (a lock
// of another program, a read error).
enum class Comparison { Same, Different, Unreadable };
// Compares both files, read from where they stand (their start). `hashOfB`, when given, is fed
// every byte of `b` that is read, so that a Same result comes with the digest of what was compared.
Comparison CompareBytes(HANDLE a, HANDLE b, platform::Sha256Hash* hashOfB = nullptr);
// True when both files, read from where they stand (their start), hold the same bytes.
bool SameBytes(HANDLE a, HANDLE b);
// Writes a prepared new version through to the disk (FlushFileBuffers); FALSE with the error set.
BOOL FlushNewVersion(HANDLE file);

// Removes a held new version through its handle, which is the only one: the file removed is ours,
// whatever the name holds by then. Nothing when `file` is empty.
void DiscardHeld(platform::UniqueHandle& file);


// Keeps a second name `backup` for the installed file `installed` (a hard link, or a copy where the
// volume has no links). The installed name is not touched. The link is made through a handle on the
// installed file opened as itself and checked to lie where named (LiesWhereNamed): refused with
// ERROR_CANT_ACCESS_FILE otherwise, and never copied then. Returns 0 or the error.
DWORD KeepBackupOf(const std::wstring& installed, const std::wstring& backup);

struct NewVersionResult {
  DWORD error = 0;  // 0 when the new version is in place (unless a check refused it)
  // Set when a failure left the installed name empty: where the previous version lies now.
  std::wstring previousVersionLeftIn;
  bool sizeChanged = false;       // the copy is not of the size checked: nothing was installed
  std::wstring signatureRefused;  // why the copy's signature was refused: nothing was installed
  bool checksumRefused = false;   // the copy is not what the signed release describes: nothing was installed
  // No check refused the copy and no step failed.
  bool Clean() const { return error == 0 && !sizeChanged && signatureRefused.empty() && !checksumRefused; }
};

// What the copy of a staged file must pass before it takes the installed name.
struct NewVersionChecks {
  int64_t expectedSize = -1;  // negative: any size
  // Why the copy at `path`, read through `file`, may not be installed; empty: it may.
  std::function<std::wstring(const std::wstring& path, HANDLE file)> signatureRefusal;
  // True when the copy, read through `file`, is not the one the signed release describes.
  std::function<bool(HANDLE file)> checksumRefused;
};

// Writes a complete copy of `source` into a file that this call creates at `newVersion` (never an
// existing file, link or reparse point) and leaves in `held`, open so that nobody else can write,
// rename or delete it. The checksum is checked first, through the staged file's handle that the
// copy is then made from, before anything is created; the size and signature are checked through
// the copy's handle. A read-only staged
// file gives a read-only copy. On failure or refusal nothing is left and `held` is empty. No
// installed file and no backup is touched. `staged`, when given, is `source` already open to be
// copied (as CopyStagedFileInto opens it), read from its start; it is closed on return.
NewVersionResult PrepareNewVersion(const std::wstring& source, const std::wstring& newVersion,
                                   const NewVersionChecks& checks, platform::UniqueHandle& held,
                                   platform::UniqueHandle staged = {});
// Renames the prepared new version held by `held` (flushed by the caller) over `installed` through
// that handle, so that what was checked is what is installed. An installed file that cannot be
// replaced because a program has loaded it is moved aside first. On failure the copy is removed and
// the installed file is as it was, unless the result names where its previous version was left.
// With `replaceExisting` false, for a file that was not there: a file that took the name since
// makes it fail at once with ERROR_ALREADY_EXISTS, and the copy stays held for a second attempt.
NewVersionResult SwapInNewVersion(platform::UniqueHandle& held, const std::wstring& newVersion,
                                  const std::wstring& installed, bool replaceExisting = true);

// Puts a complete copy of `source` in place of `installed` in one go: prepared under
// <installed>.update-tmp, written through to the disk, and swapped in. The caller clears a read-only
// attribute.
NewVersionResult InstallNewVersion(const std::wstring& source, const std::wstring& installed,
                                   const NewVersionChecks& checks = {});

// Copies the bytes of the staged file `source` into `newVersion` (open for writing, at its start)
// and gives it the staged file's time of last change; 0 or the error. Only the file's main data is
// copied, never its alternate streams.
DWORD CopyStagedFileInto(const std::wstring& source, HANDLE newVersion);

// The file operations that real files cannot be made to fail on demand (a disk that fills up half
// way, a rename refused at one precise step). Tests replace them; empty restores the system's.
// The copier fills the held new version from the staged file (as CopyStagedFileInto does).
using FileCopier = std::function<DWORD(const std::wstring& source, HANDLE newVersion)>;
void SetFileCopierForTesting(FileCopier copier);
// Asked before every creation of a prepared new version, with its name: a non-zero error fails
// the creation as the system would; 0 lets it run. Through it a test also sees whether a copy was
// ever created at all.
using NewVersionCreationRefusal = std::function<DWORD(const std::wstring& path)>;
void SetNewVersionCreationRefusalForTesting(NewVersionCreationRefusal refusal);
// Asked before every rename of the exchange: a non-zero error fails that rename as the system
// would; 0 lets it run.
using RenameRefusal = std::function<DWORD(const std::wstring& from, const std::wstring& to)>;
void SetRenameRefusalForTesting(RenameRefusal refusal);
// Writes a prepared new version through to the disk in place of FlushFileBuffers.
using Flush = std::function<BOOL(HANDLE file)>;
void SetFlushForTesting(Flush flush);
// Waits out a passing lock in place of Sleep: tests count the waits.
using LockWait = std::function<void(DWORD ms)>;
void SetLockWaitForTesting(LockWait wait);
