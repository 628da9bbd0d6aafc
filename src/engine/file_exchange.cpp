// The phases of a release's installation: prepare, flush, the look for files in use, swap.
#include "engine/file_exchange.h"

#include "ids.h"
#include "engine/paths.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <algorithm>
#include <functional>
#include <optional>

using platform::FileExists;
using platform::LoadResString;

namespace {

// Tried once, or with WithLockRetries' waits for a passing lock.
DWORD Attempt(const std::function<BOOL()>& operation, bool waitForPassingLocks) {
  if (waitForPassingLocks) return WithLockRetries(operation);
  return operation() ? 0 : ::GetLastError();
}

}  // namespace

void FileExchange::Discard() { DiscardHeld(held_); }

bool FileExchange::ExchangedInThisRun() const {
  if (inPlace_) return true;
  const auto earlier = destination_->Before(place_);
  return std::any_of(earlier.begin(), earlier.end(), [](const FileExchange* other) { return other->inPlace_; });
}

Comparison FileExchange::CompareWithItsVersion(UpdateRun& run, DWORD* error, bool waitForPassingLocks) const {
  platform::UniqueHandle installed, staged;
  // Without a prepared copy, the staged file tells, with a signed updater's checksum rule.
  if (!held_.IsValid()) return CompareWithStaged(run, installed, staged, error, waitForPassingLocks);
  // The prepared copy passed every check of the staged file: its bytes are this listing's version.
  Comparison found = Comparison::Unreadable;
  const DWORD failure = Attempt([&] {
    if (!installed.IsValid()) {
      installed.Reset(OpenToRead(pair_.destination));
      if (!installed.IsValid()) return FALSE;
    }
    LARGE_INTEGER start = {};
    if (!::SetFilePointerEx(held_.Get(), start, nullptr, FILE_BEGIN) ||
        !::SetFilePointerEx(installed.Get(), start, nullptr, FILE_BEGIN))
      return FALSE;
    found = CompareBytes(held_.Get(), installed.Get());
    if (found != Comparison::Unreadable) return TRUE;
    if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }, waitForPassingLocks);
  if (error) *error = failure;
  return found;
}

Comparison FileExchange::CompareWithTheOtherListings(UpdateRun& run, DWORD* error, bool waitForPassingLocks) const {
  // Nothing was exchanged yet: an earlier listing found up to date still describes the installed file.
  for (const FileExchange* other : destination_->Before(place_))
    if (other->AtTheRelease()) return Comparison::Same;
  Comparison found = Comparison::Different;
  for (const FileExchange* other : destination_->After(place_)) {
    const Comparison compared = other->CompareWithItsVersion(run, error, waitForPassingLocks);
    if (compared == Comparison::Same) return compared;
    if (compared == Comparison::Unreadable) found = compared;
  }
  return found;
}

void FileExchange::Prepare(UpdateRun& run, ListingsByDestination& listings) {
  const std::wstring& source = pair_.source;
  const std::wstring& installed = pair_.destination;
  const FileEntry installedEntry = EntryOf(installed);
  installedAttributes_ = installedEntry.attributes;
  const bool hadPreviousVersion = HadPreviousVersion();
  // One handle on the installed file gives its identity and, when the sizes match, its bytes: under
  // Wine each open costs about as much as reading a small file.
  platform::UniqueHandle installedFile(hadPreviousVersion ? OpenToRead(installed) : nullptr);
  // Two spellings of one installed file are one destination. The file's index tells files apart;
  // only a file whose index an earlier destination has too has its whole identity (its volume)
  // compared with that one's, which under Wine costs a query of the volume each time.
  const std::optional<uint64_t> index = !hadPreviousVersion       ? std::nullopt
                                        : installedFile.IsValid() ? FileIndexOf(installedFile.Get())
                                                                  : FileIndexOf(installed);
  std::wstring destination = index ? L"#" + std::to_wstring(*index) : platform::UpperLocale(installed);
  if (const auto earlier = listings.find(destination); index && earlier != listings.end()) {
    const std::optional<FileIdentity> identity =
        installedFile.IsValid() ? IdentityOf(installedFile.Get()) : IdentityOf(installed);
    if (!identity || identity != IdentityOf(earlier->second->First().Destination()))
      destination += L":" + (identity ? std::to_wstring(identity->volume) : platform::UpperLocale(installed));
  }
  std::shared_ptr<DestinationListings>& listingsOfIt = listings[destination];
  if (!listingsOfIt) listingsOfIt = std::make_shared<DestinationListings>();
  place_ = listingsOfIt->Add(this);
  destination_ = listingsOfIt;
  const bool listedBefore = place_ > 0;
  newVersion_ = NewVersionName(installed, listing_, listedBefore);
  // Installing a release again must not replace the backups of the version before it. A later
  // listing of the same destination compares at its turn, with what the earlier ones installed.
  // The staged file is opened once, as the copy reads it: under Wine an open costs about as much
  // as the comparison of a small file. Open for writing in another program, it is compared
  // through a handle that shares writing, and the copy waits for it as usual.
  // Elevated, the first preparing copies through the handle that the size was checked through,
  // which lets nobody write the file: it is a file of that size whatever its name holds by now (on
  // Windows a name deleted meanwhile is gone, or refuses every query, while the handle still reads).
  platform::UniqueHandle stagedForCopy;
  if (pair_.stagedOpenToCopy) stagedForCopy.Reset(pair_.stagedOpenToCopy->Release());
  const FileEntry sourceEntry =
      stagedForCopy.IsValid() ? FileEntry{FILE_ATTRIBUTE_NORMAL, pair_.expectedSize} : EntryOf(source);
  bool comparable = true;
  if (!listedBefore && hadPreviousVersion && IsFile(sourceEntry.attributes) &&
      sourceEntry.size == installedEntry.size) {
    switch (CompareWithStaged(run, installedFile, stagedForCopy)) {
      case Comparison::Same:
        found_ = Found::AtTheRelease;
        return;
      case Comparison::Unreadable:
        // Neither different nor a failure: the file's turn tells.
        comparable = false;
        break;
      case Comparison::Different:
        break;
    }
  }
  // Not held while the new version is prepared: whoever is asked who holds the files must not
  // find the updater.
  installedFile.Reset();
  backupAttributes_ = ::GetFileAttributesW((installed + L".old").c_str());
  if (!IsFile(sourceEntry.attributes)) {
    found_ = Found::SourceMissing;
    return;
  }
  found_ = comparable ? Found::Prepared : Found::NotComparable;
  if (run.IsDryRun()) return;
  try {
    NewVersionChecks checks;
    checks.expectedSize = pair_.expectedSize;
    checks.signatureRefusal = [&run](const std::wstring& path, HANDLE file) { return run.SignatureRefusal(path, file); };
    checks.checksumRefused = [&run, this](HANDLE file) { return run.ChecksumRefused(pair_.sha256, file); };
    NewVersionResult result = PrepareNewVersion(source, newVersion_, checks, held_, std::move(stagedForCopy));
    if (!result.Clean()) {
      // Nothing to compare with at its turn: the version it would install is not there.
      found_ = Found::Failed;
      failure_ = std::move(result);
      // Asked now: whoever held the files may have let go by the file's turn.
      if (failure_.error != 0) holders_ = run.ProgramsHolding({source, installed});
    }
  } catch (...) {
    Discard();
    found_ = Found::CannotCopy;
  }
}

void FileExchange::Flush() {
  if (!held_.IsValid()) return;
  // NTFS may keep a rename and lose the data written just before it: after a power cut the
  // installed name would then hold zeros. The new version reaches the disk before it takes that name.
  if (!FlushNewVersion(held_.Get())) {
    found_ = Found::Failed;
    failure_.error = ::GetLastError();
    Discard();
  }
}

void FlushPrepared(UpdateRun& run, std::vector<FileExchange>& exchanges) {
  // Thousands of flushes on a slow disk take long enough for Windows to end a process that does not
  // answer a close request or the session's end.
  for (FileExchange& exchange : exchanges) {
    if (run.StopRequested()) throw RunStopped{};
    exchange.Flush();
  }
}

Comparison FileExchange::CompareWithStaged(UpdateRun& run, platform::UniqueHandle& installed,
                                           platform::UniqueHandle& staged, DWORD* error,
                                           bool waitForPassingLocks) const {
  Comparison found = Comparison::Unreadable;
  std::optional<platform::Sha256Digest> digest;
  const bool checksumCounts = run.ChecksumsRequired();
  const DWORD failure = Attempt([&] {
    if (!installed.IsValid()) {
      installed.Reset(OpenToRead(pair_.destination));
      if (!installed.IsValid()) return FALSE;
    }
    if (!staged.IsValid()) staged.Reset(OpenStagedToCopy(pair_.source));
    platform::UniqueHandle sharingWrites;
    if (!staged.IsValid()) sharingWrites.Reset(OpenStagedToRead(pair_.source));
    const platform::UniqueHandle& stagedRead = staged.IsValid() ? staged : sharingWrites;
    if (!stagedRead.IsValid()) return FALSE;
    LARGE_INTEGER start = {};
    if (!::SetFilePointerEx(installed.Get(), start, nullptr, FILE_BEGIN) ||
        !::SetFilePointerEx(stagedRead.Get(), start, nullptr, FILE_BEGIN))
      return FALSE;
    // Made only for a signed updater: under Wine a hash context costs more than comparing a small file.
    std::optional<platform::Sha256Hash> hash;
    if (checksumCounts) hash.emplace();
    found = CompareBytes(stagedRead.Get(), installed.Get(), hash ? &*hash : nullptr);
    if (found == Comparison::Same && hash) digest = hash->Digest();
    if (found != Comparison::Unreadable) return TRUE;
    // A read that failed on a lock is retried from the start.
    if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }, waitForPassingLocks);
  if (error) *error = failure;
  // A signed updater takes a file for the release's only when its bytes are the ones signed.
  if (found == Comparison::Same && checksumCounts && (!pair_.sha256 || digest != pair_.sha256))
    return Comparison::Different;
  return found;
}

std::vector<FileToChange> FileExchange::FilesItsSwapChanges() const {
  if (!WillBeSwapped()) return {};
  std::vector<FileToChange> files;
  if (HadPreviousVersion()) files.push_back({pair_.destination, false});
  // The backup is removed by the first listing of a destination that is swapped: the earlier ones
  // leave it as it is.
  const auto earlier = destination_->Before(place_);
  const bool anEarlierListingIsSwapped =
      std::any_of(earlier.begin(), earlier.end(), [](const FileExchange* other) { return other->WillBeSwapped(); });
  if (!anEarlierListingIsSwapped && IsFile(backupAttributes_)) files.push_back({pair_.destination + L".old", true});
  return files;
}

void FileExchange::LeaveUntouched(UpdateRun& run, DWORD error, const std::vector<std::wstring>& files) {
  LeaveUntouchedHeldBy(run, error, run.ProgramsHolding(files));
}

void FileExchange::LeaveUntouchedHeldBy(UpdateRun& run, DWORD error, const std::vector<std::wstring>& holders) {
  notUpdatedAs_ = zefro::LastRunReason::FileInUse;
  run.LogFailure(LoadResString(IDS_CANNOT_RENAME) + pair_.destination, error, holders);
  if (HadPreviousVersion()) run.Log(LoadResString(IDS_PREVIOUS_KEPT) + pair_.destination);
}

void FileExchange::FoundInUse(const std::vector<std::wstring>& holders) {
  foundInUse_ = true;
  for (const std::wstring& holder : holders)
    if (std::find(holdersInUse_.begin(), holdersInUse_.end(), holder) == holdersInUse_.end())
      holdersInUse_.push_back(holder);
}

bool FileExchange::BackupKnownHeld() const {
  const auto earlier = destination_->Before(place_);
  return std::any_of(earlier.begin(), earlier.end(), [](const FileExchange* other) { return other->backupFoundHeld_; });
}

std::optional<DWORD> FileExchange::HeldAtItsTurn(UpdateRun& run) {
  // Probed once, each file: the look right before the swap waited out passing locks for all the
  // files at once, and a wait here would lengthen the time Zefro is a mix of two releases.
  std::vector<FileToChange> files = FilesItsSwapChanges();
  // As in the look: telling a loaded program takes a second name and a deletion mark, which a dry
  // run does not make.
  if (run.IsDryRun())
    for (FileToChange& file : files) file.loadedProgramCounts = false;
  const std::vector<FileInUse> held = FilesInUse(files, false);
  if (held.empty()) return std::nullopt;
  for (const FileInUse& file : held)
    if (files[file.index].path != pair_.destination) backupFoundHeld_ = true;
  return held.front().error;
}

FileExchange::Decision FileExchange::CompareAtItsTurn(UpdateRun& run) {
  // With what will be installed, which passed every check: the staged file may have changed since.
  DWORD error = 0;
  const Comparison now = CompareWithItsVersion(run, &error);
  if (now == Comparison::Same) {
    run.Log(LoadResString(IDS_ALREADY_UP_TO_DATE) + pair_.destination);
    return Decision::AtTheRelease;
  }
  if (now == Comparison::Unreadable) {
    LeaveUntouched(run, error, {pair_.destination});
    return Decision::Leave;
  }
  return Decision::Exchange;
}

FileExchange::Decision FileExchange::ReadTurn(UpdateRun& run, Turn& turn, const std::optional<DWORD>& held) {
  const std::wstring& installed = pair_.destination;
  turn.backup = installed + L".old";
  turn.hadPreviousVersion = HadPreviousVersion();
  turn.installedAttributes = installedAttributes_;
  turn.backupAttributes = backupAttributes_;
  // A destination listed twice, or under two spellings, keeps the backup of its first exchange.
  turn.backupIsBeforeTheRelease = false;
  const bool listedBefore = place_ > 0;
  const bool listedAfter = place_ + 1 < destination_->Count();
  if (!listedBefore && !listedAfter) return Decision::Exchange;
  if (listedBefore) {
    // The earlier listings' swaps changed what preparing saw.
    turn.installedAttributes = ::GetFileAttributesW(installed.c_str());
    turn.backupAttributes = ::GetFileAttributesW(turn.backup.c_str());
    turn.hadPreviousVersion = IsFile(turn.installedAttributes);
    turn.backupIsBeforeTheRelease = destination_->Before(place_).back()->ExchangedInThisRun();
  }
  // Until one of its listings is exchanged in this run, a destination that holds the version of
  // its last listing is at the release, and one that holds the version of another listing is
  // taken as installed by an earlier run of the release, cut short: its backup is then the
  // version before the release. (An installed version that happens to equal one of the
  // listings is not told apart: its bytes stay in that listing's staged file, not in the backup.)
  // A file that cannot be read now might hold the release: it is left as it is, backup included.
  if (!turn.hadPreviousVersion) return Decision::Exchange;
  // A file still held is read once for each comparison: it is left anyway unless found at the release.
  const bool wait = !held;
  DWORD error = 0;
  Comparison atTheRelease = listedBefore ? CompareWithItsVersion(run, &error, wait) : Comparison::Different;
  if (atTheRelease == Comparison::Different && listedAfter && !turn.backupIsBeforeTheRelease)
    atTheRelease = destination_->Last().CompareWithItsVersion(run, &error, wait);
  if (atTheRelease == Comparison::Same) {
    run.Log(LoadResString(IDS_ALREADY_UP_TO_DATE) + installed);
    return Decision::AtTheRelease;
  }
  if (atTheRelease == Comparison::Different && !turn.backupIsBeforeTheRelease) {
    const Comparison another = CompareWithTheOtherListings(run, &error, wait);
    turn.backupIsBeforeTheRelease = another == Comparison::Same;
    if (another == Comparison::Unreadable) atTheRelease = another;
  }
  if (atTheRelease == Comparison::Unreadable) {
    Discard();
    // Held, with the holders that the look named: nobody is asked again.
    if (held) {
      LeaveUntouchedHeldBy(run, *held, holdersInUse_);
    } else {
      LeaveUntouched(run, error, {installed});
    }
    return Decision::Leave;
  }
  return Decision::Exchange;
}

bool FileExchange::KeepPreviousVersion(UpdateRun& run, const Turn& turn) {
  const std::wstring& installed = pair_.destination;
  const bool dryRun = run.IsDryRun();
  bool backupNameFree = true;
  if (IsFile(turn.backupAttributes)) {
    try {
      run.Log(LoadResString(IDS_ERASED) + turn.backup);
      if (!dryRun) {
        if (turn.backupAttributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(turn.backup);
        // Held at an earlier listing's turn moments ago: tried once, not waited for again.
        const DWORD error = !BackupKnownHeld() ? RemoveFile(turn.backup) : RemoveFileOnce(turn.backup);
        if (error != 0) throw platform::EOSError(error);
        RemoveProbeName(turn.backup);
      }
      run.Log(LoadResString(IDS_ERASED_DONE));
    } catch (...) {
      backupNameFree = false;
      run.LogFailure(LoadResString(IDS_ERASE_OF) + turn.backup + LoadResString(IDS_ERASE_FAILED), {turn.backup});
    }
  }
  // The installed file keeps its name until the new version replaces it: the backup is a
  // second name for it, so that no instant leaves the installed name empty.
  if (!turn.hadPreviousVersion) {
    run.Log(LoadResString(IDS_MISSING_NON_FATAL) + installed);
    return true;
  }
  if (!backupNameFree) return false;
  try {
    run.Log(LoadResString(IDS_RENAME) + installed + LoadResString(IDS_INTO) + turn.backup);
    if (!dryRun) {
      if (turn.installedAttributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(installed);
      if (DWORD error = KeepBackupOf(installed, turn.backup)) throw platform::EOSError(error);
    }
    run.Log(LoadResString(IDS_RENAMED));
    return true;
  } catch (...) {
    run.LogFailure(LoadResString(IDS_CANNOT_RENAME) + installed, {installed, turn.backup});
    return false;
  }
}

void FileExchange::ReportPreviousVersion(UpdateRun& run, const Turn& turn, const std::wstring& leftIn) const {
  const std::wstring& installed = pair_.destination;
  if (!turn.hadPreviousVersion) return;
  if (leftIn.empty() && FileExists(installed)) {
    run.Log(LoadResString(IDS_PREVIOUS_KEPT) + installed);
  } else {
    const std::wstring where = !leftIn.empty() ? leftIn : turn.backup;
    run.Log(platform::FormatText(LoadResString(IDS_INSTALLED_MISSING), {installed, where}));
  }
}

std::optional<NewVersionResult> FileExchange::SwapInOverWhatIsThere(UpdateRun& run, Turn& now) {
  const std::wstring& installed = pair_.destination;
  NewVersionResult result = SwapInNewVersion(held_, newVersion_, installed, now.hadPreviousVersion);
  if (result.error != ERROR_ALREADY_EXISTS || !held_.IsValid()) return result;
  // Another program wrote the file since it was found missing (while the box was open, say): its
  // version is kept as an installed file's is, then replaced.
  now.installedAttributes = ::GetFileAttributesW(installed.c_str());
  now.backupAttributes = ::GetFileAttributesW(now.backup.c_str());
  now.hadPreviousVersion = IsFile(now.installedAttributes);
  if (now.backupIsBeforeTheRelease || !KeepPreviousVersion(run, now)) {
    Discard();
    return std::nullopt;
  }
  if (now.installedAttributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(installed);
  return SwapInNewVersion(held_, newVersion_, installed);
}

void FileExchange::PutNewVersionInPlace(UpdateRun& run, const Turn& turn) {
  const std::wstring& source = pair_.source;
  const std::wstring& installed = pair_.destination;
  const std::wstring into = LoadResString(IDS_INTO);
  const bool dryRun = run.IsDryRun();
  run.Log(LoadResString(IDS_COPY_FILE) + source + into + installed);
  if (found_ == Found::CannotCopy) {
    run.Log(LoadResString(IDS_CANNOT_COPY) + installed);
    ReportPreviousVersion(run, turn, {});
    return;
  }
  const bool preparedWell = found_ != Found::Failed;
  // Every listing of a destination clears the attribute: an earlier listing may have installed
  // a read-only version, which a rename over it cannot replace.
  if (!dryRun && preparedWell && turn.hadPreviousVersion && (turn.installedAttributes & FILE_ATTRIBUTE_READONLY))
    ClearReadOnly(installed);
  Turn now = turn;
  const std::optional<NewVersionResult> swapped = !preparedWell ? failure_
                                                  : dryRun      ? NewVersionResult{}
                                                                : SwapInOverWhatIsThere(run, now);
  const NewVersionResult result = swapped.value_or(NewVersionResult{});
  if (!swapped) {
    ReportPreviousVersion(run, now, {});
  } else if (result.sizeChanged) {
    notUpdatedAs_ = zefro::LastRunReason::SizeRefused;
    run.Log(LoadResString(IDS_SIZE_CHANGED) + source);
    ReportPreviousVersion(run, now, {});
  } else if (!result.signatureRefused.empty()) {
    notUpdatedAs_ = zefro::LastRunReason::SignatureRefused;
    run.Log(LoadResString(IDS_SIGNATURE_REFUSED) + source + L" (" + result.signatureRefused + L")");
    ReportPreviousVersion(run, now, {});
  } else if (result.checksumRefused) {
    notUpdatedAs_ = zefro::LastRunReason::ChecksumRefused;
    run.Log(LoadResString(IDS_CHECKSUM_REFUSED) + source);
    ReportPreviousVersion(run, now, {});
  } else if (result.error == 0) {
    inPlace_ = true;
    run.Log(LoadResString(IDS_FILE_COPIED));
    ++run.filesInstalled;
  } else {
    const std::wstring line = LoadResString(IDS_COPY_FAILED) + source + into + installed;
    if (preparedWell) {
      run.LogFailure(line, {source, installed}, result.error);
    } else {
      run.LogFailure(line, result.error, holders_);
    }
    ReportPreviousVersion(run, now, result.previousVersionLeftIn);
  }
  run.Log(LoadResString(IDS_COPY_OK) + L"\r\n");
}

FileExchange::Decision FileExchange::Decide(UpdateRun& run, Turn& turn) {
  if (found_ == Found::AtTheRelease) {
    run.Log(LoadResString(IDS_ALREADY_UP_TO_DATE) + pair_.destination);
    return Decision::AtTheRelease;
  }
  // A file found in use is probed before any comparison reads it, which would wait for it and ask
  // who holds it though the look already knows.
  const std::optional<DWORD> held = foundInUse_ ? HeldAtItsTurn(run) : std::nullopt;
  if (const Decision read = ReadTurn(run, turn, held); read != Decision::Exchange) return read;
  if (held) {
    LeaveUntouchedHeldBy(run, *held, holdersInUse_);
    return Decision::Leave;
  }
  run.BeforeFirstChange();
  if (found_ == Found::NotComparable) {
    if (const Decision compared = CompareAtItsTurn(run); compared != Decision::Exchange) return compared;
  }
  if (PreparingFailed()) {
    ReportPreparingFailure(run, turn);
    return Decision::Leave;
  }
  return Decision::Exchange;
}

void FileExchange::ReportPreparingFailure(UpdateRun& run, const Turn& turn) {
  // A file whose new version could not be prepared keeps its backup: nothing of it is touched.
  if (!turn.backupIsBeforeTheRelease && !turn.hadPreviousVersion)
    run.Log(LoadResString(IDS_MISSING_NON_FATAL) + pair_.destination);
  if (found_ == Found::SourceMissing) {
    notUpdatedAs_ = zefro::LastRunReason::StagedFileMissing;
    run.Log(LoadResString(IDS_MISSING_NON_FATAL) + pair_.source);
    ReportPreviousVersion(run, turn, {});
  } else {
    PutNewVersionInPlace(run, turn);
  }
}

void FileExchange::Exchange(UpdateRun& run, const Turn& turn) {
  // The installed file is replaced only once its previous version is kept under the backup name.
  if (turn.backupIsBeforeTheRelease || KeepPreviousVersion(run, turn)) {
    PutNewVersionInPlace(run, turn);
  } else {
    // Replacing it now would leave its version nowhere.
    ReportPreviousVersion(run, turn, {});
  }
}

void FileExchange::Swap(UpdateRun& run) {
  Turn turn;
  try {
    decision_ = Decide(run, turn);
    if (decision_ == Decision::Exchange) Exchange(run, turn);
  } catch (const RunError&) {
    // Not this file's failure but the run's (the kept signature before the first change).
    Discard();
    throw;
  } catch (const platform::Exception& e) {
    run.Log(pair_.source + LoadResString(IDS_GENERAL_PROBLEM) + e.Message());
  }
  // Whatever went wrong, nothing of this listing is left behind.
  Discard();
  if (!inPlace_ && decision_ != Decision::AtTheRelease) run.FileNotUpdated(notUpdatedAs_);
}

void InstallFile(UpdateRun& run, const InstallPair& pair) {
  FileExchange exchange(pair, 0);
  ListingsByDestination listings;
  exchange.Prepare(run, listings);
  exchange.Flush();
  exchange.Swap(run);
}

