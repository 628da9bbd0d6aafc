// The phases of a release's installation, one object per listed file: each new version prepared
// and checked, all flushed to the disk, the files that other programs hold looked for, then the
// swap, file by file. Nothing installed changes before the swap.
#pragma once

#include "engine/files.h"
#include "engine/manifest.h"
#include "engine/update_run.h"
#include "platform/handles.h"
#include "platform/win.h"

#include <map>
#include <string>
#include <vector>

// Installs one staged file, keeping the previous version as <installed>.old; an installed file whose
// previous version cannot be kept is not replaced. A file that already holds the staged bytes is
// left as it is, backup included. A file not in place at the end counts in the run's
// filesNotUpdated, one in place in its filesInstalled. It is one listing alone through the phases
// of FileExchange, without the look for files in use.
void InstallFile(UpdateRun& run, const InstallPair& pair);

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

