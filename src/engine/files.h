// Installing and deleting the files of a release: how one installed file is replaced without ever
// leaving its name empty or holding part of a file, and how passing locks of other programs are
// waited out.
#pragma once

#include "engine/manifest.h"
#include "engine/update_run.h"
#include "platform/handles.h"
#include "platform/win.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Installs one staged file, keeping the previous version as <installed>.old; an installed file whose
// previous version cannot be kept is not replaced. A file that already holds the staged bytes is
// left as it is, backup included. A file not in place at the end counts in the run's
// filesNotUpdated, one in place in its filesInstalled. It is one listing alone through the three
// phases of FileExchange.
void InstallFile(UpdateRun& run, const InstallPair& pair);
// Deletes one installed file, if it is there; a failure counts in the run's filesNotUpdated.
void DeleteInstalledFile(UpdateRun& run, const std::wstring& path);

// Names beside an installed file that only an exchange in progress uses.
inline constexpr wchar_t kNewVersionSuffix[] = L".update-tmp";
inline constexpr wchar_t kMovedAsideSuffix[] = L".update-del";

// Where a listing's new version is prepared beside `installed`: <installed>.update-tmp, or
// <installed>.<listing>.update-tmp when an earlier listing of this run has the same destination, so
// that the copies of both are held at once under names of their own.
std::wstring NewVersionName(const std::wstring& installed, size_t listing, bool listedBefore);

// Mends what exchanges of these installed files left beside them when a run was cut short: an
// installed file found missing while its moved-aside copy is there gets that copy back under its
// name (logged), a half-written new version is deleted, and a moved-aside copy beside a whole
// installed file is deleted only when a backup keeps the previous version, else it becomes that
// backup. Every name NewVersionName gives is recognised. Each folder is listed once: a probe per file would cost a search of its folder.
void RepairCutShortExchanges(UpdateRun& run, const std::vector<std::wstring>& installedFiles);

// Runs a file operation and, while it fails because another program holds the file for a moment
// (a sharing or lock violation), runs it again after short waits, for about two seconds in all.
// Returns 0 on success, else the error of the last attempt.
DWORD WithLockRetries(const std::function<BOOL()>& operation);

// True when `installed` holds exactly the bytes of `staged`: the sizes are compared first, without
// opening either file, and the contents only when they are equal. False when either cannot be read.
bool InstalledHoldsStagedBytes(const std::wstring& staged, const std::wstring& installed);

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
// rename or delete it; checks it (size, signature, then checksum) through that handle. A read-only staged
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
NewVersionResult SwapInNewVersion(platform::UniqueHandle& held, const std::wstring& newVersion,
                                  const std::wstring& installed);

// Puts a complete copy of `source` in place of `installed` in one go: prepared under
// <installed>.update-tmp, written through to the disk, and swapped in. The caller clears a read-only
// attribute.
NewVersionResult InstallNewVersion(const std::wstring& source, const std::wstring& installed,
                                   const NewVersionChecks& checks = {});

class FileExchange;
// The last listing prepared so far for each destination (by file identity, or by path for a file
// not there yet), so that the listings of a destination listed again know each other.
using ListingsByDestination = std::map<std::wstring, FileExchange*>;

// One listed install pair through the three phases of a release's installation: each object owns
// its prepared copy (the handle that holds it), what preparing found and its outcome, and writes its
// file's log lines at its turn in the swap. Objects are not moved once preparing has begun (the
// listings of one destination point to each other); a copy never swapped in is removed with its
// object.
class FileExchange {
 public:
  // `listing`: the pair's place in the release, which makes its temporary name unique.
  FileExchange(InstallPair pair, size_t listing) : pair_(std::move(pair)), listing_(listing) {}
  FileExchange(FileExchange&&) = default;
  // Never assigned: a held copy would be closed without being removed, and other listings point here.
  FileExchange& operator=(FileExchange&&) = delete;
  ~FileExchange() { Discard(); }

  // Finds whether the file is already at the release's version; if not, prepares and checks its
  // new version (PrepareNewVersion). Changes no installed file and no backup.
  void Prepare(UpdateRun& run, ListingsByDestination& listings);
  // Writes the prepared copy through to the disk; a failure is kept for the file's turn.
  void Flush();
  // The file's turn: the old backup removed, the backup made, the prepared copy renamed into place,
  // with the file's log lines and counts, including what preparing found. The first change of an
  // installed file or backup of the run happens here.
  void Swap(UpdateRun& run);
  // Removes the prepared copy through its handle, if one is still held.
  void Discard();

 private:
  // An earlier listing of this destination or this one put a version in place in this run.
  bool ExchangedInThisRun() const;
  // True when the installed file holds exactly the bytes about to be installed.
  bool InstalledHoldsTheSameBytes() const;
  // The last listing of this destination in the release: its version is the one the release leaves.
  const FileExchange& LastListing() const;
  // True, before any listing of the destination was exchanged in this run, when the installed file
  // holds the version of another of its listings.
  bool InstalledHoldsAnotherListingsVersion() const;

  InstallPair pair_;
  size_t listing_;
  std::wstring newVersion_;
  const FileExchange* earlier_ = nullptr;  // the previous listing of the same destination
  const FileExchange* later_ = nullptr;    // the next listing of the same destination
  platform::UniqueHandle held_;            // the prepared copy, from its creation until its rename
  bool hadPreviousVersion_ = false;
  // Read while preparing, so that the swap makes its changes and little else.
  DWORD installedAttributes_ = INVALID_FILE_ATTRIBUTES;
  DWORD backupAttributes_ = INVALID_FILE_ATTRIBUTES;
  bool upToDate_ = false;  // the installed file was found at the release's version
  bool sourceFound_ = false;
  bool cannotCopy_ = false;                // preparing ended on an exception
  NewVersionResult found_;                 // what preparing and flushing found
  std::vector<std::wstring> holders_;      // who held the files when preparing failed
  bool inPlace_ = false;
};

// Writes every prepared copy through to the disk.
void FlushPrepared(std::vector<FileExchange>& exchanges);

// Copies the bytes of the staged file `source` into `newVersion` (open for writing, at its start)
// and gives it the staged file's time of last change; 0 or the error. Only the file's main data is
// copied, never its alternate streams.
DWORD CopyStagedFileInto(const std::wstring& source, HANDLE newVersion);

// The file operations that real files cannot be made to fail on demand (a disk that fills up half
// way, a rename refused at one precise step). Tests replace them; empty restores the system's.
// The copier fills the held new version from the staged file (as CopyStagedFileInto does).
using FileCopier = std::function<DWORD(const std::wstring& source, HANDLE newVersion)>;
void SetFileCopierForTesting(FileCopier copier);
// Asked before every rename of the exchange: a non-zero error fails that rename as the system
// would; 0 lets it run.
using RenameRefusal = std::function<DWORD(const std::wstring& from, const std::wstring& to)>;
void SetRenameRefusalForTesting(RenameRefusal refusal);
