// The phases of a release's installation: prepare, flush, the look for files in use, swap.
#include "engine/file_exchange.h"

#include "ids.h"
#include "engine/paths.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <optional>

using platform::FileExists;
using platform::LoadResString;

void FileExchange::Discard() { DiscardHeld(held_); }

bool FileExchange::ExchangedInThisRun() const { return inPlace_ || (earlier_ && earlier_->ExchangedInThisRun()); }

bool FileExchange::InstalledHoldsTheSameBytes() const {
  if (!held_.IsValid()) return InstalledHoldsStagedBytes(pair_.source, pair_.destination);
  platform::UniqueHandle installed(OpenToRead(pair_.destination));
  LARGE_INTEGER start = {};
  return installed.IsValid() && ::SetFilePointerEx(held_.Get(), start, nullptr, FILE_BEGIN) &&
         SameBytes(held_.Get(), installed.Get());
}

const FileExchange& FileExchange::LastListing() const {
  const FileExchange* last = this;
  while (last->later_) last = last->later_;
  return *last;
}

bool FileExchange::InstalledHoldsAnotherListingsVersion() const {
  // Nothing was exchanged yet: an earlier listing found up to date still describes the installed file.
  for (const FileExchange* other = earlier_; other; other = other->earlier_)
    if (other->upToDate_) return true;
  for (const FileExchange* other = later_; other; other = other->later_)
    if (other->InstalledHoldsTheSameBytes()) return true;
  return false;
}

void FileExchange::Prepare(UpdateRun& run, ListingsByDestination& listings) {
  const std::wstring& source = pair_.source;
  const std::wstring& installed = pair_.destination;
  const FileEntry installedEntry = EntryOf(installed);
  installedAttributes_ = installedEntry.attributes;
  hadPreviousVersion_ = IsFile(installedAttributes_);
  // One handle on the installed file gives its identity and, when the sizes match, its bytes: under
  // Wine each open costs about as much as reading a small file.
  platform::UniqueHandle installedFile(hadPreviousVersion_ ? OpenToRead(installed) : nullptr);
  // Two spellings of one installed file are one destination.
  const std::optional<FileIdentity> identity =
      !hadPreviousVersion_      ? std::nullopt
      : installedFile.IsValid() ? IdentityOf(installedFile.Get())
                                : IdentityOf(installed);
  const std::wstring destination =
      identity ? L"#" + std::to_wstring(identity->volume) + L":" + std::to_wstring(identity->index)
               : platform::UpperLocale(installed);
  FileExchange*& last = listings[destination];
  earlier_ = last;
  if (last) last->later_ = this;
  last = this;
  newVersion_ = NewVersionName(installed, listing_, earlier_ != nullptr);
  // Installing a release again must not replace the backups of the version before it. A later
  // listing of the same destination compares at its turn, with what the earlier ones installed.
  // The staged file is opened once, as the copy reads it: under Wine an open costs about as much
  // as the comparison of a small file. Open for writing in another program, it is compared
  // through a handle that shares writing, and the copy waits for it as usual.
  const FileEntry sourceEntry = EntryOf(source);
  platform::UniqueHandle stagedForCopy;
  if (!earlier_ && installedFile.IsValid() && IsFile(sourceEntry.attributes) && sourceEntry.size == installedEntry.size) {
    stagedForCopy.Reset(OpenStagedToCopy(source));
    platform::UniqueHandle sharingWrites;
    if (!stagedForCopy.IsValid()) sharingWrites.Reset(OpenToRead(source));
    const platform::UniqueHandle& staged = stagedForCopy.IsValid() ? stagedForCopy : sharingWrites;
    if (staged.IsValid() && SameBytes(staged.Get(), installedFile.Get())) {
      upToDate_ = true;
      return;
    }
  }
  // Not held while the new version is prepared: whoever is asked who holds the files must not
  // find the updater.
  installedFile.Reset();
  backupAttributes_ = ::GetFileAttributesW((installed + L".old").c_str());
  sourceFound_ = IsFile(sourceEntry.attributes);
  if (!sourceFound_ || run.IsDryRun()) return;
  try {
    NewVersionChecks checks;
    checks.expectedSize = pair_.expectedSize;
    checks.signatureRefusal = [&run](const std::wstring& path, HANDLE file) { return run.SignatureRefusal(path, file); };
    checks.checksumRefused = [&run, this](HANDLE file) { return run.ChecksumRefused(pair_.sha256, file); };
    found_ = PrepareNewVersion(source, newVersion_, checks, held_, std::move(stagedForCopy));
    // Asked now: whoever held the files may have let go by the file's turn.
    if (found_.error != 0) holders_ = run.ProgramsHolding({source, installed});
  } catch (...) {
    Discard();
    cannotCopy_ = true;
  }
}

void FileExchange::Flush() {
  if (!held_.IsValid()) return;
  // NTFS may keep a rename and lose the data written just before it: after a power cut the
  // installed name would then hold zeros. The new version reaches the disk before it takes that name.
  if (!::FlushFileBuffers(held_.Get())) {
    found_.error = ::GetLastError();
    Discard();
  }
}

void FlushPrepared(std::vector<FileExchange>& exchanges) {
  for (FileExchange& exchange : exchanges) exchange.Flush();
}

void FileExchange::Swap(UpdateRun& run) {
  const std::wstring& source = pair_.source;
  const std::wstring& installed = pair_.destination;
  if (upToDate_) {
    run.Log(LoadResString(IDS_ALREADY_UP_TO_DATE) + installed);
    return;
  }
  const std::wstring backup = installed + L".old";
  bool hadPreviousVersion = hadPreviousVersion_;
  DWORD installedAttributes = installedAttributes_, backupAttributes = backupAttributes_;
  // A destination listed twice, or under two spellings, keeps the backup of its first exchange.
  bool backupIsBeforeTheRelease = false;
  if (earlier_ || later_) {
    if (earlier_) {
      // The earlier listings' swaps changed what preparing saw.
      installedAttributes = ::GetFileAttributesW(installed.c_str());
      backupAttributes = ::GetFileAttributesW(backup.c_str());
      hadPreviousVersion = IsFile(installedAttributes);
      backupIsBeforeTheRelease = earlier_->ExchangedInThisRun();
    }
    // Until one of its listings is exchanged in this run, a destination that holds the version of
    // its last listing is at the release, and one that holds the version of another listing is
    // taken as installed by an earlier run of the release, cut short: its backup is then the
    // version before the release. (An installed version that happens to equal one of the
    // listings is not told apart: its bytes stay in that listing's staged file, not in the backup.)
    if (hadPreviousVersion) {
      const bool atTheRelease = (earlier_ && InstalledHoldsTheSameBytes()) ||
                                (later_ && !backupIsBeforeTheRelease && LastListing().InstalledHoldsTheSameBytes());
      if (atTheRelease) {
        upToDate_ = true;
        Discard();
        run.Log(LoadResString(IDS_ALREADY_UP_TO_DATE) + installed);
        return;
      }
      if (!backupIsBeforeTheRelease) backupIsBeforeTheRelease = InstalledHoldsAnotherListingsVersion();
    }
  }
  run.BeforeFirstChange();

  try {
    const bool dryRun = run.IsDryRun();
    const std::wstring into = LoadResString(IDS_INTO);

    // The installed file is replaced only once its previous version is kept under the backup name.
    bool previousVersionKept = !hadPreviousVersion || backupIsBeforeTheRelease;
    if (!backupIsBeforeTheRelease) {
      bool backupNameFree = true;
      if (IsFile(backupAttributes)) {
        try {
          run.Log(LoadResString(IDS_ERASED) + backup);
          if (!dryRun) {
            if (backupAttributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(backup);
            if (DWORD error = RemoveFile(backup)) throw platform::EOSError(error);
          }
          run.Log(LoadResString(IDS_ERASED_DONE));
        } catch (...) {
          backupNameFree = false;
          run.LogFailure(LoadResString(IDS_ERASE_OF) + backup + LoadResString(IDS_ERASE_FAILED), {backup});
        }
      }
      // The installed file keeps its name until the new version replaces it: the backup is a
      // second name for it, so that no instant leaves the installed name empty.
      if (!hadPreviousVersion) {
        run.Log(LoadResString(IDS_MISSING_NON_FATAL) + installed);
      } else if (backupNameFree) {
        try {
          run.Log(LoadResString(IDS_RENAME) + installed + into + backup);
          if (!dryRun) {
            if (installedAttributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(installed);
            if (DWORD error = KeepBackupOf(installed, backup)) throw platform::EOSError(error);
          }
          run.Log(LoadResString(IDS_RENAMED));
          previousVersionKept = true;
        } catch (...) {
          run.LogFailure(LoadResString(IDS_CANNOT_RENAME) + installed, {installed, backup});
        }
      }
    }

    // Says where the previous version is, once the new one could not be put in place.
    auto reportPreviousVersion = [&](const std::wstring& leftIn) {
      if (!hadPreviousVersion) return;
      if (leftIn.empty() && FileExists(installed)) {
        run.Log(LoadResString(IDS_PREVIOUS_KEPT) + installed);
      } else {
        const std::wstring where = !leftIn.empty() ? leftIn : backup;
        run.Log(platform::FormatText(LoadResString(IDS_INSTALLED_MISSING), {installed, where}));
      }
    };
    if (!previousVersionKept) {
      // Replacing it now would leave its version nowhere.
      reportPreviousVersion({});
    } else if (sourceFound_) {
      run.Log(LoadResString(IDS_COPY_FILE) + source + into + installed);
      if (cannotCopy_) {
        run.Log(LoadResString(IDS_CANNOT_COPY) + installed);
        reportPreviousVersion({});
      } else {
        const bool preparedWell = found_.Clean();
        const NewVersionResult result =
            dryRun || !preparedWell ? found_ : SwapInNewVersion(held_, newVersion_, installed);
        if (result.sizeChanged) {
          run.Log(LoadResString(IDS_SIZE_CHANGED) + source);
          reportPreviousVersion({});
        } else if (!result.signatureRefused.empty()) {
          run.Log(LoadResString(IDS_SIGNATURE_REFUSED) + source + L" (" + result.signatureRefused + L")");
          reportPreviousVersion({});
        } else if (result.checksumRefused) {
          run.Log(LoadResString(IDS_CHECKSUM_REFUSED) + source);
          reportPreviousVersion({});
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
          reportPreviousVersion(result.previousVersionLeftIn);
        }
        run.Log(LoadResString(IDS_COPY_OK) + L"\r\n");
      }
    } else {
      run.Log(LoadResString(IDS_MISSING_NON_FATAL) + source);
      reportPreviousVersion({});
    }
  } catch (const platform::Exception& e) {
    run.Log(source + LoadResString(IDS_GENERAL_PROBLEM) + e.Message());
  }
  // Whatever went wrong, nothing of this listing is left behind.
  Discard();
  if (!inPlace_) ++run.filesNotUpdated;
}

void InstallFile(UpdateRun& run, const InstallPair& pair) {
  FileExchange exchange(pair, 0);
  ListingsByDestination listings;
  exchange.Prepare(run, listings);
  exchange.Flush();
  exchange.Swap(run);
}

