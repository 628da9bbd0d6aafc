// Installing one staged file over an installed one (keeping a .old backup) and deleting one file.
#include "engine/files.h"

#include "ids.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/resources.h"
#include "platform/text.h"

#include "engine/paths.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

using platform::FileExists;
using platform::LoadResString;

namespace {

// Virus scanners, indexers and backup tools open a freshly written file for a moment. About two
// seconds of waits let such a lock pass before a step counts as failed.
constexpr DWORD kLockRetryDelaysMs[] = {20, 50, 100, 150, 200, 250, 300, 400, 550};

FileCopier g_copier;
RenameRefusal g_renameRefusal;

DWORD RefusedForTesting(const std::wstring& from, const std::wstring& to) {
  return g_renameRefusal ? g_renameRefusal(from, to) : 0;
}

// Renames by name: the installed file, moved aside and back, and leftovers.
DWORD Move(const std::wstring& from, const std::wstring& to, DWORD flags = 0) {
  return WithLockRetries([&] {
    if (const DWORD error = RefusedForTesting(from, to)) {
      ::SetLastError(error);
      return FALSE;
    }
    return ::MoveFileExW(from.c_str(), to.c_str(), flags);
  });
}

// Renames the held new version through its own handle: whatever another program did to the name
// `from` meanwhile, the file renamed is the one that was written and checked.
BOOL RenameHeld(HANDLE file, const std::wstring& from, const std::wstring& to, bool replaceExisting) {
  if (const DWORD error = RefusedForTesting(from, to)) {
    ::SetLastError(error);
    return FALSE;
  }
  const size_t nameBytes = to.size() * sizeof(wchar_t);
  std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replaceExisting ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, to.c_str(), nameBytes);
  return ::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
}

DWORD RemoveFile(const std::wstring& path) {
  return WithLockRetries([&] { return ::DeleteFileW(path.c_str()); });
}

// Creates the file that will hold the new version, under a name that nobody can have prepared: a
// file, hard link or reparse point already there is removed (never opened, never written through),
// and when the name is still taken the exchange fails. The handle lets others only read: nobody can
// write, rename or delete the file until it has taken the installed name.
DWORD CreateNewVersion(const std::wstring& path, platform::UniqueHandle& file) {
  for (int attempt = 0;; ++attempt) {
    file.Reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.IsValid()) return 0;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt > 0) return error;
    ClearReadOnlyOfLeftover(path);
    RemoveFile(path);
  }
}

// Removes the held new version through its handle, which is the only one: the file removed is ours,
// whatever the name holds by then.
void DiscardHeld(platform::UniqueHandle& file) {
  if (!file.IsValid()) return;
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // a read-only file cannot be deleted
  ::SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof basic);
  FILE_DISPOSITION_INFO disposition = {TRUE};  // its one member, which the headers rename
  ::SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition);
  file.Reset();
}

NewVersionResult Failure(DWORD error) {
  NewVersionResult result;
  result.error = error;
  return result;
}

NewVersionResult SizeChanged() {
  NewVersionResult result;
  result.sizeChanged = true;
  return result;
}

NewVersionResult SignatureRefused(std::wstring reason) {
  NewVersionResult result;
  result.signatureRefused = std::move(reason);
  return result;
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix) {
  return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Opens a file to read it while other programs go on using it.
HANDLE OpenToRead(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Reads as much of `size` bytes as the file gives; false on an error.
bool ReadUpTo(HANDLE file, char* into, DWORD size, DWORD& read) {
  read = 0;
  while (read < size) {
    DWORD got = 0;
    if (!::ReadFile(file, into + read, size - read, &got, nullptr)) return false;
    if (got == 0) break;
    read += got;
  }
  return true;
}

constexpr DWORD kCopyBufferBytes = 1 << 20;

}  // namespace

void SetFileCopierForTesting(FileCopier copier) { g_copier = std::move(copier); }
void SetRenameRefusalForTesting(RenameRefusal refusal) { g_renameRefusal = std::move(refusal); }

DWORD CopyStagedFileInto(const std::wstring& source, HANDLE newVersion) {
  platform::UniqueHandle staged;
  DWORD error = WithLockRetries([&] {
    staged.Reset(::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    return staged.IsValid() ? TRUE : FALSE;
  });
  if (error != 0) return error;
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(staged.Get(), &size)) return ::GetLastError();
  const DWORD bufferBytes =
      static_cast<DWORD>(std::max<LONGLONG>(4096, std::min<LONGLONG>(size.QuadPart, kCopyBufferBytes)));
  std::unique_ptr<char[]> buffer(new char[bufferBytes]);
  for (;;) {
    DWORD read = 0;
    if (!ReadUpTo(staged.Get(), buffer.get(), bufferBytes, read)) return ::GetLastError();
    if (read == 0) break;
    DWORD written = 0;
    if (!::WriteFile(newVersion, buffer.get(), read, &written, nullptr)) return ::GetLastError();
    if (written != read) return ERROR_DISK_FULL;
  }
  // Zefro and its users see the release's own dates, as a copy by the system would show them.
  FILETIME lastWrite;
  if (::GetFileTime(staged.Get(), nullptr, nullptr, &lastWrite)) ::SetFileTime(newVersion, nullptr, nullptr, &lastWrite);
  return 0;
}

namespace {

// True when `installed`, open for reading, holds exactly the bytes of the staged file; `size` is
// the installed file's.
bool HoldsTheStagedBytes(HANDLE installed, int64_t size, const std::wstring& staged) {
  const std::optional<int64_t> stagedSize = FileSizeOf(staged);  // no handle when the sizes differ
  if (!stagedSize || *stagedSize != size) return false;
  platform::UniqueHandle stagedFile(OpenToRead(staged));
  if (!stagedFile.IsValid()) return false;
  const DWORD chunk = static_cast<DWORD>(std::max<int64_t>(1, std::min<int64_t>(size, 256 * 1024)));
  std::unique_ptr<char[]> a(new char[chunk]), b(new char[chunk]);
  for (int64_t left = size; left > 0;) {
    DWORD readA = 0, readB = 0;
    if (!ReadUpTo(stagedFile.Get(), a.get(), chunk, readA) || !ReadUpTo(installed, b.get(), chunk, readB) ||
        readA != readB || readA == 0 || std::memcmp(a.get(), b.get(), readA) != 0)
      return false;
    left -= readA;
  }
  return true;
}

}  // namespace

InstalledFileState InspectInstalledFile(const std::wstring& staged, const std::wstring& installed) {
  InstalledFileState state;
  state.exists = FileExists(installed);
  if (!state.exists) return state;
  platform::UniqueHandle file(OpenToRead(installed));
  if (!file.IsValid()) {
    state.identity = IdentityOf(installed);  // held by a program that lets nobody read it
    return state;
  }
  state.identity = IdentityOf(file.Get());
  LARGE_INTEGER size = {};
  if (!state.identity || !::GetFileSizeEx(file.Get(), &size)) return state;
  state.holdsTheStagedBytes = HoldsTheStagedBytes(file.Get(), size.QuadPart, staged);
  return state;
}

void ClearReadOnlyOfLeftover(const std::wstring& path) {
  // Opened as itself: a link or a second name of another program's file has that file's
  // attributes, and is removed, if at all, without touching them.
  platform::UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.IsValid() || !::GetFileInformationByHandle(file.Get(), &info)) return;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks > 1 ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    return;
  FILE_BASIC_INFO basic = {};  // times left at zero stay as they are
  const DWORD cleared = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  basic.FileAttributes = cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL;
  ::SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof basic);
}

void ClearReadOnly(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return;
  const DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  ::SetFileAttributesW(path.c_str(), cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL);
}

void RepairCutShortExchanges(UpdateRun& run, const std::vector<std::wstring>& installedFiles) {
  // Upper-cased names by upper-cased folder, each with the installed file's path as listed.
  std::map<std::wstring, std::map<std::wstring, std::wstring>> namesByFolder;
  for (const std::wstring& installed : installedFiles)
    namesByFolder[platform::UpperLocale(platform::ExtractFilePath(installed))].emplace(
        platform::UpperLocale(platform::ExtractFileName(installed)), installed);
  const size_t suffixLength = std::size(kNewVersionSuffix) - 1;
  static_assert(std::size(kNewVersionSuffix) == std::size(kMovedAsideSuffix));
  const std::wstring upperNew = platform::UpperLocale(kNewVersionSuffix);
  const std::wstring upperAside = platform::UpperLocale(kMovedAsideSuffix);
  for (const auto& [folder, names] : namesByFolder) {
    const std::wstring folderPath = platform::ExtractFilePath(names.begin()->second);
    std::vector<std::pair<std::wstring, std::wstring>> leftovers;  // (leftover, installed file)
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((folderPath + L"*.update-*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::wstring name = platform::UpperLocale(found.cFileName);
      if (!EndsWith(name, upperNew) && !EndsWith(name, upperAside)) continue;
      const auto installed = names.find(name.substr(0, name.size() - suffixLength));
      if (installed != names.end()) leftovers.emplace_back(folderPath + found.cFileName, installed->second);
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);

    for (const auto& [leftover, installed] : leftovers) {
      ClearReadOnlyOfLeftover(leftover);
      if (EndsWith(platform::UpperLocale(leftover), upperNew)) {
        ::DeleteFileW(leftover.c_str());  // a new version never renamed into place
        continue;
      }
      // A moved-aside file is the previous version of the installed one.
      if (!FileExists(installed)) {
        if (Move(leftover, installed) == 0)
          run.Log(LoadResString(IDS_PREVIOUS_PUT_BACK) + installed);
      } else if (FileExists(installed + L".old")) {
        ::DeleteFileW(leftover.c_str());
      } else {
        Move(leftover, installed + L".old");
      }
    }
  }
}

DWORD WithLockRetries(const std::function<BOOL()>& operation) {
  for (size_t attempt = 0;; ++attempt) {
    if (operation()) return 0;
    const DWORD error = ::GetLastError();
    const bool passingLock = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    if (!passingLock || attempt == std::size(kLockRetryDelaysMs)) return error;
    ::Sleep(kLockRetryDelaysMs[attempt]);
  }
}

DWORD KeepBackupOf(const std::wstring& installed, const std::wstring& backup) {
  const DWORD linkError =
      WithLockRetries([&] { return ::CreateHardLinkW(backup.c_str(), installed.c_str(), nullptr); });
  if (linkError == 0) return 0;
  // A backup that could not be removed keeps its name; the step fails as a rename onto it would.
  if (::GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) return linkError;
  // FAT volumes and some network shares take no hard link: copy instead.
  const DWORD copyError =
      WithLockRetries([&] { return ::CopyFileW(installed.c_str(), backup.c_str(), TRUE); });
  if (copyError != 0) ::DeleteFileW(backup.c_str());  // never leave a partial backup behind
  return copyError;
}

NewVersionResult InstallNewVersion(const std::wstring& source, const std::wstring& installed,
                                   const NewVersionChecks& checks) {
  const std::wstring newVersion = installed + kNewVersionSuffix;
  platform::UniqueHandle held;
  auto fail = [&](NewVersionResult result) {
    DiscardHeld(held);
    return result;
  };
  if (const DWORD error = CreateNewVersion(newVersion, held)) return Failure(error);
  // A rename keeps a file's identity: the new version's is the installed file's once it is in place.
  const std::optional<FileIdentity> identity = IdentityOf(held.Get());
  auto installedNow = [&](NewVersionResult result) {
    result.installedIdentity = identity;
    return result;
  };
  if (const DWORD error = g_copier ? g_copier(source, held.Get()) : CopyStagedFileInto(source, held.Get()))
    return fail(Failure(error));
  // The staging folder can be written by any of the user's programs, at any time: the size that was
  // checked must be the size of what is about to be installed.
  LARGE_INTEGER size = {};
  if (checks.expectedSize >= 0 && (!::GetFileSizeEx(held.Get(), &size) || size.QuadPart != checks.expectedSize))
    return fail(SizeChanged());
  if (checks.signatureRefusal) {
    std::wstring refusal = checks.signatureRefusal(newVersion, held.Get());
    if (!refusal.empty()) return fail(SignatureRefused(std::move(refusal)));
  }
  if (checks.checksumRefused && checks.checksumRefused(held.Get())) {
    NewVersionResult refused;
    refused.checksumRefused = true;
    return fail(refused);
  }
  // NTFS may keep a rename and lose the data written just before it: after a power cut the
  // installed name would then hold zeros. The new version reaches the disk before it takes that name.
  if (!::FlushFileBuffers(held.Get())) return fail(Failure(::GetLastError()));
  // A read-only staged file installs read-only, as a copy by the system would.
  const DWORD stagedAttributes = ::GetFileAttributesW(source.c_str());
  if (stagedAttributes != INVALID_FILE_ATTRIBUTES && (stagedAttributes & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFO basic = {};  // times left at zero stay as they are
    basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
    ::SetFileInformationByHandle(held.Get(), FileBasicInfo, &basic, sizeof basic);
  }
  const DWORD error = WithLockRetries([&] { return RenameHeld(held.Get(), newVersion, installed, true); });
  if (error == 0) return installedNow({});
  // A loaded DLL or EXE can be renamed but not replaced, which the system refuses as access denied:
  // only then is it moved aside and the new version renamed into the free name. Nothing waits
  // between these two renames, and a refusal of the second puts the installed file back at once.
  if (error != ERROR_ACCESS_DENIED || !FileExists(installed)) return fail(Failure(error));
  const std::wstring aside = installed + kMovedAsideSuffix;
  ClearReadOnlyOfLeftover(aside);
  ::DeleteFileW(aside.c_str());
  if (Move(installed, aside) != 0) return fail(Failure(error));
  if (RenameHeld(held.Get(), newVersion, installed, false)) {
    held.Reset();
    ::DeleteFileW(aside.c_str());  // refused while the file stays loaded; the next run retries
    return installedNow({});
  }
  NewVersionResult result = Failure(::GetLastError());
  if (Move(aside, installed) != 0) result.previousVersionLeftIn = aside;  // the next run puts it back
  return fail(result);
}

void InstallFile(UpdateRun& run, const InstallPair& pair) {
  const std::wstring& source = pair.source;
  const std::wstring& installed = pair.destination;
  const InstalledFileState before = InspectInstalledFile(source, installed);
  const bool hadPreviousVersion = before.exists;
  // Installing a release again must not replace the backups of the version before it.
  if (before.holdsTheStagedBytes) {
    run.Log(LoadResString(IDS_ALREADY_UP_TO_DATE) + installed);
    return;
  }
  // A destination listed twice, or under two spellings, keeps the backup of its first exchange.
  const std::optional<FileIdentity>& identity = before.identity;
  const bool exchangedBefore = identity && run.exchangedFiles.count(*identity) > 0;
  run.BeforeFirstChange();

  bool inPlace = false;
  try {
    const bool dryRun = run.IsDryRun();
    const std::wstring backup = installed + L".old";
    const std::wstring into = LoadResString(IDS_INTO);

    // The installed file is replaced only once its previous version is kept under the backup name.
    bool previousVersionKept = !hadPreviousVersion || exchangedBefore;
    if (!exchangedBefore) {
      bool backupNameFree = true;
      if (FileExists(backup)) {
        try {
          run.Log(LoadResString(IDS_ERASED) + backup);
          if (!dryRun) {
            ClearReadOnly(backup);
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
            ClearReadOnly(installed);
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
    } else if (FileExists(source)) {
      try {
        run.Log(LoadResString(IDS_COPY_FILE) + source + into + installed);
        NewVersionChecks checks;
        checks.expectedSize = pair.expectedSize;
        checks.signatureRefusal = [&run](const std::wstring& path, HANDLE file) { return run.SignatureRefusal(path, file); };
        checks.checksumRefused = [&run, &pair](HANDLE file) { return run.ChecksumRefused(pair.sha256, file); };
        const NewVersionResult result = dryRun ? NewVersionResult{} : InstallNewVersion(source, installed, checks);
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
          inPlace = true;
          run.Log(LoadResString(IDS_FILE_COPIED));
          ++run.filesInstalled;
          // The file it replaced may be gone, and its index given to another file.
          if (identity) run.exchangedFiles.erase(*identity);
          const std::optional<FileIdentity> now = dryRun ? identity : result.installedIdentity;
          if (now) run.exchangedFiles.insert(*now);
        } else {
          run.LogFailure(LoadResString(IDS_COPY_FAILED) + source + into + installed, {source, installed},
                         result.error);
          reportPreviousVersion(result.previousVersionLeftIn);
        }
        run.Log(LoadResString(IDS_COPY_OK) + L"\r\n");
      } catch (...) {
        if (!inPlace) {
          run.Log(LoadResString(IDS_CANNOT_COPY) + installed);
          reportPreviousVersion({});
        }
      }
    } else {
      run.Log(LoadResString(IDS_MISSING_NON_FATAL) + source);
      reportPreviousVersion({});
    }
  } catch (const platform::Exception& e) {
    run.Log(source + LoadResString(IDS_GENERAL_PROBLEM) + e.Message());
  }
  if (!inPlace) ++run.filesNotUpdated;
}

void DeleteInstalledFile(UpdateRun& run, const std::wstring& path) {
  if (!FileExists(path)) return;
  run.BeforeFirstChange();
  try {
    try {
      run.Log(LoadResString(IDS_ERASED) + path);
      // A dry run changes nothing on disk.
      if (!run.IsDryRun()) {
        ClearReadOnly(path);
        if (DWORD error = RemoveFile(path)) throw platform::EOSError(error);
      }
    } catch (...) {
      ++run.filesNotUpdated;
      run.LogFailure(LoadResString(IDS_ERASE_OF) + path + LoadResString(IDS_ERASE_FAILED), {path});
    }
  } catch (const platform::Exception& e) {
    ++run.filesNotUpdated;
    run.Log(path + LoadResString(IDS_GENERAL_PROBLEM) + e.Message());
  }
}
