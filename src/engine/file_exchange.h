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

// One listed install pair through the phases of a release's installation: each object owns its
// prepared copy (the handle that holds it), what preparing and the look for files in use found and
// its outcome, and writes its file's log lines at its turn in the swap. Objects are not moved once
// preparing has begun (the listings of one destination point to each other); a copy never swapped
// in is removed with its object.
class FileExchange {
 public:
  // `listing`: the pair's place in the release, which makes its temporary name unique.
  FileExchange(InstallPair pair, size_t listing) : pair_(std::move(pair)), listing_(listing) {}
  FileExchange(FileExchange&&) = default;
  // Never assigned: a held copy would be closed without being removed, and other listings point here.
  FileExchange& operator=(FileExchange&&) = delete;
  ~FileExchange() { Discard(); }

  // Finds whether the file is already at the release's version; if not, prepares and checks its
  // new version (PrepareNewVersion). A file that cannot be read for the comparison is compared
  // again at its turn. Changes no installed file and no backup.
  void Prepare(UpdateRun& run, ListingsByDestination& listings);
  // Writes the prepared copy through to the disk; a failure is kept for the file's turn.
  void Flush();
  // The installed file and the backup that this listing's swap will replace or remove: none for a
  // file at the release's version or one whose preparing failed, which the swap leaves untouched.
  std::vector<FileToChange> FilesItsSwapChanges() const;
  // Another program held one of FilesItsSwapChanges and the user chose to go on: the swap looks
  // again at its turn and leaves the file untouched while it is still held.
  void FoundInUse() { foundInUse_ = true; }
  // The file's turn: the old backup removed, the backup made, the prepared copy renamed into place,
  // with the file's log lines and counts, including what preparing found. A file whose preparing
  // failed, or that is still held or unreadable at its turn, is left as it is, backup included. The
  // first change of an installed file or backup of the run happens here.
  void Swap(UpdateRun& run);
  // Removes the prepared copy through its handle, if one is still held.
  void Discard();

 private:
  // An earlier listing of this destination or this one put a version in place in this run.
  bool ExchangedInThisRun() const;
  // Compares the installed file with this listing's version: its prepared copy, or its staged file
  // (with CompareWithStaged's checksum rule) when none was prepared.
  Comparison CompareWithItsVersion(UpdateRun& run, DWORD* error = nullptr) const;
  // The last listing of this destination in the release: its version is the one the release leaves.
  const FileExchange& LastListing() const;
  // Same, before any listing of the destination was exchanged in this run, when the installed file
  // holds the version of another of its listings; Unreadable when none is the same and a
  // comparison could not read it.
  Comparison CompareWithTheOtherListings(UpdateRun& run, DWORD* error) const;
  // Preparing left this listing something to put in place.
  bool WillBeSwapped() const;
  // Compares the installed file with the staged one, through `installed` and `staged` when they are
  // open (each is opened here otherwise), waiting out passing locks. Same only when a signed
  // updater also finds the installed bytes at the release's checksum.
  // `error`, when given, receives the error that made it Unreadable.
  Comparison CompareWithStaged(UpdateRun& run, platform::UniqueHandle& installed, platform::UniqueHandle& staged,
                               DWORD* error = nullptr) const;
  // At its turn, for a file that could not be compared or was found in use: true when the swap may
  // go on; otherwise the file's lines are written ("Déjà à jour", or the failure's) and it is left
  // as it is.
  bool MayGoOnAtItsTurn(UpdateRun& run);
  // Logs why the file is left untouched (the rename's failure lines) and that its version stays.
  void LeaveUntouched(UpdateRun& run, DWORD error, const std::vector<std::wstring>& files);

  // What the file's turn finds of its destination, which earlier listings may have changed.
  struct Turn {
    std::wstring backup;
    bool hadPreviousVersion = false;
    DWORD installedAttributes = INVALID_FILE_ATTRIBUTES;
    DWORD backupAttributes = INVALID_FILE_ATTRIBUTES;
    bool backupIsBeforeTheRelease = false;  // the backup already holds the version before the release
  };
  // Fills `turn`. For a destination listed more than once, the turn is over when the installed file
  // is found at the release (its "Déjà à jour" line written) or cannot be read (left as it is, with
  // the failure's lines).
  enum class TurnFound { GoOn, AtTheRelease, Unreadable };
  TurnFound ReadTurn(UpdateRun& run, Turn& turn);
  // The old backup removed and the installed file kept as the new one, with their lines; true when
  // the previous version is kept (or there is none).
  bool KeepPreviousVersion(UpdateRun& run, const Turn& turn);
  // The prepared copy renamed into place, or the failure that preparing or the rename found.
  void PutNewVersionInPlace(UpdateRun& run, const Turn& turn);
  // Says where the previous version is, once the new one could not be put in place (`leftIn`: where
  // a failed rename left it).
  void ReportPreviousVersion(UpdateRun& run, const Turn& turn, const std::wstring& leftIn) const;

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
  bool couldNotCompare_ = false;  // either file was unreadable when preparing compared them
  bool foundInUse_ = false;
  bool sourceFound_ = false;
  bool cannotCopy_ = false;                // preparing ended on an exception
  NewVersionResult found_;                 // what preparing and flushing found
  std::vector<std::wstring> holders_;      // who held the files when preparing failed
  bool inPlace_ = false;
  // What LastRun's Reason says of this listing when it is not in place at the end of its turn.
  zefro::LastRunReason notUpdatedAs_ = zefro::LastRunReason::FileNotReplaced;
};

// Writes every prepared copy through to the disk. A stop asked for meanwhile is seen between two
// files: RunStopped is thrown, and the copies go with their exchanges.
void FlushPrepared(UpdateRun& run, std::vector<FileExchange>& exchanges);

// The look for files in use, right before the cancel window ends: every installed file and backup
// that the swap will change and every file listed for deletion. Files held by other programs are
// logged with their holders and named in one box; "Recommencer" looks again (the box comes back
// while any is held), "Continuer" goes on with those files marked for a look at their turn, and
// "Annuler" stops the run as a close request does (RunStopped), before any change. Nothing is
// logged or asked when no file is held.
void LookForFilesInUse(UpdateRun& run, std::vector<FileExchange>& exchanges, const InstallList& deletions);

// The text of the files-in-use box: the sentence, each file with its holders ("programme inconnu"
// when none can be named), cut after kFilesInUseShown files with the count of the others, and what
// each button does.
inline constexpr size_t kFilesInUseShown = 15;
std::wstring FilesInUseBoxText(const std::vector<std::pair<std::wstring, std::vector<std::wstring>>>& filesAndHolders);
