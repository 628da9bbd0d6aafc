// The phases of a release's installation, one object per listed file: each new version prepared
// and checked, all flushed to the disk, the files that other programs hold looked for, then the
// swap, file by file. Nothing installed changes before the swap.
#pragma once

#include "engine/files.h"
#include "engine/files_in_use.h"
#include "engine/manifest.h"
#include "engine/update_run.h"
#include "platform/handles.h"
#include "platform/win.h"

#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Installs one staged file, keeping the previous version as <installed>.old; an installed file whose
// previous version cannot be kept is not replaced. A file that already holds the staged bytes is
// left as it is, backup included. A file not in place at the end counts in the run's
// filesNotUpdated, one in place in its filesInstalled. It is one listing alone through the phases
// of FileExchange, without the look for files in use.
void InstallFile(UpdateRun& run, const InstallPair& pair);

class FileExchange;

// The listings of one destination (one file identity, or one path for a file not there yet), in
// the release's order: a destination listed again is installed by each listing in turn, and each
// turn needs what the others install.
class DestinationListings {
 public:
  // Adds the next listing; returns its place among the destination's listings.
  size_t Add(const FileExchange* listing) {
    listings_.push_back(listing);
    return listings_.size() - 1;
  }
  std::span<const FileExchange* const> Before(size_t place) const { return {listings_.data(), place}; }
  std::span<const FileExchange* const> After(size_t place) const {
    return {listings_.data() + place + 1, listings_.size() - place - 1};
  }
  const FileExchange& First() const { return *listings_.front(); }
  // Its version is the one the release leaves.
  const FileExchange& Last() const { return *listings_.back(); }
  size_t Count() const { return listings_.size(); }

 private:
  std::vector<const FileExchange*> listings_;
};
// The listings prepared so far, by destination. Each exchange shares its destination's listings,
// which outlive this map.
using ListingsByDestination = std::map<std::wstring, std::shared_ptr<DestinationListings>>;

// One listed install pair through the phases of a release's installation: each object owns its
// prepared copy (the handle that holds it), what preparing and the look for files in use found and
// the decision of its turn, and writes its file's log lines at its turn in the swap. Objects are
// not moved once preparing has begun (the listings of one destination point to them); a copy
// never swapped in is removed with its object.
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
  // Another program held one of FilesItsSwapChanges, named with its `holders`, and the user chose
  // to go on: the swap probes the files again at its turn, once and without waiting (the look
  // right before the swap waited), and leaves the listing untouched while one is still held.
  void FoundInUse(const std::vector<std::wstring>& holders);
  // The file's turn: the decision taken (Decide), then, for an exchange, the old backup removed,
  // the backup made, the prepared copy renamed into place, with the file's log lines and counts,
  // including what preparing found. A file whose preparing failed, or that is still held or
  // unreadable at its turn, is left as it is, backup included. The first change of an installed
  // file or backup of the run happens here.
  void Swap(UpdateRun& run);
  // Removes the prepared copy through its handle, if one is still held.
  void Discard();
  // The installed file's path as the release lists it.
  const std::wstring& Destination() const { return pair_.destination; }

 private:
  // What preparing found.
  enum class Found {
    AtTheRelease,   // the installed file holds the release's version: nothing prepared
    NotComparable,  // prepared, but either file was unreadable when compared: the turn compares
                    // the installed file with the prepared copy
    Prepared,       // the new version is prepared and checked (in a dry run, only found)
    Failed,         // preparing or flushing failed or refused the copy: `failure_` says why
    CannotCopy,     // preparing ended on an exception
    SourceMissing,  // the staged file is not there
  };
  // What the file's turn does; Undecided until its turn.
  enum class Decision {
    Undecided,
    AtTheRelease,  // left as it is, logged "Déjà à jour"
    Leave,         // left as it is, backup included, with the lines that say why
    Exchange,      // the previous version kept, the new one put in place
  };

  bool PreparingFailed() const {
    return found_ == Found::Failed || found_ == Found::CannotCopy || found_ == Found::SourceMissing;
  }
  // Preparing or its turn found the installed file at the release's version.
  bool AtTheRelease() const { return found_ == Found::AtTheRelease || decision_ == Decision::AtTheRelease; }
  bool HadPreviousVersion() const { return IsFile(installedAttributes_); }
  // An earlier listing of this destination or this one put a version in place in this run.
  bool ExchangedInThisRun() const;
  // Compares the installed file with this listing's version: its prepared copy, or its staged file
  // (with CompareWithStaged's checksum rule) when none was prepared. Without `waitForPassingLocks`
  // the files are read once.
  Comparison CompareWithItsVersion(UpdateRun& run, DWORD* error = nullptr, bool waitForPassingLocks = true) const;
  // Same, before any listing of the destination was exchanged in this run, when the installed file
  // holds the version of another of its listings; Unreadable when none is the same and a
  // comparison could not read it.
  Comparison CompareWithTheOtherListings(UpdateRun& run, DWORD* error, bool waitForPassingLocks) const;
  // Preparing left this listing something to put in place.
  bool WillBeSwapped() const { return found_ == Found::Prepared || found_ == Found::NotComparable; }
  // Compares the installed file with the staged one, through `installed` and `staged` when they are
  // open (each is opened here otherwise), waiting out passing locks unless `waitForPassingLocks` is
  // false. Same only when a signed updater also finds the installed bytes at the release's checksum.
  // `error`, when given, receives the error that made it Unreadable.
  Comparison CompareWithStaged(UpdateRun& run, platform::UniqueHandle& installed, platform::UniqueHandle& staged,
                               DWORD* error = nullptr, bool waitForPassingLocks = true) const;
  // Logs why the file is left untouched (the rename's failure lines, with the holders of `files`)
  // and that its version stays.
  void LeaveUntouched(UpdateRun& run, DWORD error, const std::vector<std::wstring>& files);
  void LeaveUntouchedHeldBy(UpdateRun& run, DWORD error, const std::vector<std::wstring>& holders);
  // An earlier listing of this destination found its backup held at its turn: it is not waited for again.
  bool BackupKnownHeld() const;

  // What the file's turn finds of its destination, which earlier listings may have changed.
  struct Turn {
    std::wstring backup;
    bool hadPreviousVersion = false;
    DWORD installedAttributes = INVALID_FILE_ATTRIBUTES;
    DWORD backupAttributes = INVALID_FILE_ATTRIBUTES;
    bool backupIsBeforeTheRelease = false;  // the backup already holds the version before the release
  };
  // The decision of the file's turn, with the lines of a file left as it is. Fills `turn`; the
  // window for a close request ends here unless the file is already at the release, unreadable or
  // still held.
  Decision Decide(UpdateRun& run, Turn& turn);
  // Fills `turn`. For a destination listed more than once, the turn is over when the installed file
  // is found at the release (its "Déjà à jour" line written) or cannot be read (left as it is, with
  // the failure's lines). `held`: the error of a file found still held at its turn, which each
  // comparison then reads once, without waiting.
  Decision ReadTurn(UpdateRun& run, Turn& turn, const std::optional<DWORD>& held);
  // For a file found in use: the error of the first of FilesItsSwapChanges still held at its turn,
  // each probed once without waiting (without the probe of a loaded program in a dry run).
  std::optional<DWORD> HeldAtItsTurn(UpdateRun& run);
  // At its turn, for a file that could not be compared: Exchange when the swap may go on;
  // otherwise the file's lines are written ("Déjà à jour", or the failure's).
  Decision CompareAtItsTurn(UpdateRun& run);
  // The lines of a file whose preparing failed: where its version stays and why.
  void ReportPreparingFailure(UpdateRun& run, const Turn& turn);
  // The old backup removed, the installed file kept as the new one, the prepared copy put in place.
  void Exchange(UpdateRun& run, const Turn& turn);
  // The old backup removed and the installed file kept as the new one, with their lines; true when
  // the previous version is kept (or there is none).
  bool KeepPreviousVersion(UpdateRun& run, const Turn& turn);
  // The prepared copy renamed into place, or the failure that preparing or the rename found.
  void PutNewVersionInPlace(UpdateRun& run, const Turn& turn);
  // The prepared copy renamed over the installed file, or into its name when preparing found none:
  // a file that took the name since is kept as the backup first (`now` then says so). Nothing when
  // its version could not be kept.
  std::optional<NewVersionResult> SwapInOverWhatIsThere(UpdateRun& run, Turn& now);
  // Says where the previous version is, once the new one could not be put in place (`leftIn`: where
  // a failed rename left it).
  void ReportPreviousVersion(UpdateRun& run, const Turn& turn, const std::wstring& leftIn) const;

  InstallPair pair_;
  size_t listing_;
  std::wstring newVersion_;
  std::shared_ptr<const DestinationListings> destination_;  // every listing of this destination
  size_t place_ = 0;                                        // this one's place among them
  platform::UniqueHandle held_;  // the prepared copy, from its creation until its rename
  // Read while preparing, so that the swap makes its changes and little else.
  DWORD installedAttributes_ = INVALID_FILE_ATTRIBUTES;
  DWORD backupAttributes_ = INVALID_FILE_ATTRIBUTES;
  Found found_ = Found::SourceMissing;
  NewVersionResult failure_;           // why preparing or flushing failed
  std::vector<std::wstring> holders_;  // who held the files when preparing failed
  bool foundInUse_ = false;            // the look found it held and the user went on
  bool backupFoundHeld_ = false;       // its turn found the backup still held
  std::vector<std::wstring> holdersInUse_;  // who held its files at the last look
  Decision decision_ = Decision::Undecided;
  bool inPlace_ = false;  // its new version was put in place
  // What LastRun's Reason says of this listing when it is not in place at the end of its turn.
  zefro::LastRunReason notUpdatedAs_ = zefro::LastRunReason::FileNotReplaced;
};

// Writes every prepared copy through to the disk. A stop asked for meanwhile is seen between two
// files: RunStopped is thrown, and the copies go with their exchanges.
void FlushPrepared(UpdateRun& run, std::vector<FileExchange>& exchanges);
