// The file primitives of an installation: the new version prepared, checked and swapped in, the
// backup kept, passing locks waited out, leftovers of cut-short runs repaired, files deleted.
#include "engine/files.h"

#include "ids.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/native_files.h"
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

FileCopier g_copier;
Flush g_flush;
LockWait g_lockWait;
RenameRefusal g_renameRefusal;
NewVersionCreationRefusal g_creationRefusal;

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
    if (!LiesWhereNamed(from)) {
      ::SetLastError(ERROR_CANT_ACCESS_FILE);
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
  if (!LiesWhereNamed(file, from)) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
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

}  // namespace

namespace {

// Creates the file that will hold the new version, under a name that nobody can have prepared: a
// file, hard link or reparse point already there is removed (never opened, never written through),
// and when the name is still taken the exchange fails. The handle lets others only read: nobody can
// write, rename or delete the file until it has taken the installed name.
DWORD CreateNewVersion(const std::wstring& path, platform::UniqueHandle& file) {
  if (g_creationRefusal) {
    if (const DWORD error = g_creationRefusal(path)) return error;
  }
  for (int attempt = 0;; ++attempt) {
    file.Reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.IsValid() && !LiesWhereNamed(file.Get(), path)) {
      // Made through a folder turned into a link: removed before a byte is written.
      DiscardHeld(file);
      return ERROR_CANT_ACCESS_FILE;
    }
    if (file.IsValid()) return 0;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt > 0) return error;
    RemoveLeftover(path);
  }
}

}  // namespace

void DiscardHeld(platform::UniqueHandle& file) {
  if (!file.IsValid()) return;
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // a read-only file cannot be deleted
  ::SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof basic);
  FILE_DISPOSITION_INFO disposition = {TRUE};  // its one member, which the headers rename
  ::SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition);
  file.Reset();
}

namespace {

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

}  // namespace

bool IsFile(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

bool EndsWith(const std::wstring& text, const std::wstring& suffix) {
  return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

HANDLE OpenToRead(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

namespace {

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

Comparison CompareBytes(HANDLE a, HANDLE b, platform::Sha256Hash* hashOfB) {
  LARGE_INTEGER sizeA = {}, sizeB = {};
  if (!::GetFileSizeEx(a, &sizeA) || !::GetFileSizeEx(b, &sizeB)) return Comparison::Unreadable;
  if (sizeA.QuadPart != sizeB.QuadPart) return Comparison::Different;
  const DWORD chunk = static_cast<DWORD>(std::max<LONGLONG>(1, std::min<LONGLONG>(sizeA.QuadPart, 256 * 1024)));
  std::unique_ptr<char[]> bufferA(new char[chunk]), bufferB(new char[chunk]);
  for (LONGLONG left = sizeA.QuadPart; left > 0;) {
    DWORD readA = 0, readB = 0;
    if (!ReadUpTo(a, bufferA.get(), chunk, readA) || !ReadUpTo(b, bufferB.get(), chunk, readB))
      return Comparison::Unreadable;
    if (readA != readB || readA == 0 || std::memcmp(bufferA.get(), bufferB.get(), readA) != 0)
      return Comparison::Different;
    if (hashOfB && !hashOfB->Add(reinterpret_cast<const BYTE*>(bufferB.get()), readB)) return Comparison::Unreadable;
    left -= readA;
  }
  return Comparison::Same;
}

bool SameBytes(HANDLE a, HANDLE b) { return CompareBytes(a, b) == Comparison::Same; }

BOOL FlushNewVersion(HANDLE file) { return g_flush ? g_flush(file) : ::FlushFileBuffers(file); }

void SetFlushForTesting(Flush flush) { g_flush = std::move(flush); }

void SetFileCopierForTesting(FileCopier copier) { g_copier = std::move(copier); }
void SetRenameRefusalForTesting(RenameRefusal refusal) { g_renameRefusal = std::move(refusal); }
void SetNewVersionCreationRefusalForTesting(NewVersionCreationRefusal refusal) {
  g_creationRefusal = std::move(refusal);
}

HANDLE OpenStagedToCopy(const std::wstring& source) { return OpenStaged(source, FILE_SHARE_READ | FILE_SHARE_DELETE); }

HANDLE OpenStagedToRead(const std::wstring& source) {
  return OpenStaged(source, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

namespace {

// Copies from a staged file already open for reading, from its start (see the header's
// CopyStagedFileInto).
DWORD CopyStagedFileInto(HANDLE staged, HANDLE newVersion) {
  LARGE_INTEGER size = {}, start = {};
  if (!::GetFileSizeEx(staged, &size) || !::SetFilePointerEx(staged, start, nullptr, FILE_BEGIN))
    return ::GetLastError();
  const DWORD bufferBytes =
      static_cast<DWORD>(std::max<LONGLONG>(4096, std::min<LONGLONG>(size.QuadPart, kCopyBufferBytes)));
  std::unique_ptr<char[]> buffer(new char[bufferBytes]);
  for (;;) {
    DWORD read = 0;
    if (!ReadUpTo(staged, buffer.get(), bufferBytes, read)) return ::GetLastError();
    if (read == 0) break;
    DWORD written = 0;
    if (!::WriteFile(newVersion, buffer.get(), read, &written, nullptr)) return ::GetLastError();
    if (written != read) return ERROR_DISK_FULL;
  }
  // Zefro and its users see the release's own dates, as a copy by the system would show them.
  FILETIME lastWrite;
  if (::GetFileTime(staged, nullptr, nullptr, &lastWrite)) ::SetFileTime(newVersion, nullptr, nullptr, &lastWrite);
  return 0;
}

}  // namespace

DWORD CopyStagedFileInto(const std::wstring& source, HANDLE newVersion) {
  platform::UniqueHandle staged;
  const DWORD error = WithLockRetries([&] {
    staged.Reset(OpenStagedToCopy(source));
    return staged.IsValid() ? TRUE : FALSE;
  });
  return error != 0 ? error : CopyStagedFileInto(staged.Get(), newVersion);
}

FileEntry EntryOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
  return {data.dwFileAttributes, (int64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
}

bool InstalledHoldsStagedBytes(const std::wstring& staged, const std::wstring& installed) {
  // The sizes first, read without opening anything: most files of a release change size.
  const FileEntry stagedEntry = EntryOf(staged), installedEntry = EntryOf(installed);
  if (!IsFile(stagedEntry.attributes) || !IsFile(installedEntry.attributes) || stagedEntry.size != installedEntry.size)
    return false;
  platform::UniqueHandle a(OpenStagedToRead(staged));
  platform::UniqueHandle b(OpenToRead(installed));
  return a.IsValid() && b.IsValid() && SameBytes(a.Get(), b.Get());
}

void RemoveProbeName(const std::wstring& path) {
  const std::wstring secondName = path + kProbeSuffix;
  if (IsFile(::GetFileAttributesW(secondName.c_str()))) RemoveLeftover(secondName);
}

namespace {

void PutBackProbedFiles(UpdateRun& run, const std::vector<std::wstring>& probed) {
  for (const std::wstring& file : probed) {
    const std::wstring secondName = file + kProbeSuffix;
    if (!IsFile(::GetFileAttributesW(secondName.c_str()))) continue;
    if (FileExists(file)) {
      RemoveLeftover(secondName);
    } else if (Move(secondName, file) == 0) {
      run.Log(LoadResString(IDS_PREVIOUS_PUT_BACK) + file);
    }
  }
}

}  // namespace

void RepairCutShortExchanges(UpdateRun& run, const std::vector<std::wstring>& installedFiles,
                             const std::vector<std::wstring>& listedForDeletion) {
  std::vector<std::wstring> probed = listedForDeletion;
  for (const std::wstring& installed : installedFiles) probed.push_back(installed + L".old");
  PutBackProbedFiles(run, probed);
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
      const bool newVersion = EndsWith(name, upperNew);
      if (!newVersion && !EndsWith(name, upperAside)) continue;
      const std::wstring stem = name.substr(0, name.size() - suffixLength);
      auto installed = names.find(stem);
      // The copy of a destination listed again carries its listing's number: <name>.<n>.update-tmp.
      const size_t dot = stem.find_last_of(L'.');
      if (installed == names.end() && newVersion && dot != std::wstring::npos && dot + 1 < stem.size() &&
          stem.find_first_not_of(L"0123456789", dot + 1) == std::wstring::npos)
        installed = names.find(stem.substr(0, dot));
      if (installed != names.end()) leftovers.emplace_back(folderPath + found.cFileName, installed->second);
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);

    for (const auto& [leftover, installed] : leftovers) {
      if (EndsWith(platform::UpperLocale(leftover), upperNew)) {
        RemoveLeftover(leftover);  // a new version never renamed into place
        continue;
      }
      // A moved-aside file is the previous version of the installed one.
      if (!FileExists(installed)) {
        if (Move(leftover, installed) == 0)
          run.Log(LoadResString(IDS_PREVIOUS_PUT_BACK) + installed);
      } else if (FileExists(installed + L".old")) {
        RemoveLeftover(leftover);
      } else {
        Move(leftover, installed + L".old");
      }
    }
  }
}

void WaitForPassingLock(DWORD ms) {
  if (g_lockWait) {
    g_lockWait(ms);
  } else {
    ::Sleep(ms);
  }
}

void SetLockWaitForTesting(LockWait wait) { g_lockWait = std::move(wait); }

DWORD WithLockRetries(const std::function<BOOL()>& operation) {
  for (size_t attempt = 0;; ++attempt) {
    if (operation()) return 0;
    const DWORD error = ::GetLastError();
    const bool passingLock = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    if (!passingLock || attempt == std::size(kLockRetryDelaysMs)) return error;
    WaitForPassingLock(kLockRetryDelaysMs[attempt]);
  }
}

DWORD KeepBackupOf(const std::wstring& installed, const std::wstring& backup) {
  // The installed file opened as itself, checked and linked through one handle: no name is
  // followed twice. In a held folder it is opened relative to the folder's handle, which is check
  // enough (HeldFolderOf).
  constexpr DWORD kAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE heldFolder = HeldFolderOf(installed);
  const DWORD linkError = WithLockRetries([&] {
    const platform::UniqueHandle file(
        heldFolder != nullptr
            ? platform::OpenInFolder(heldFolder, platform::ExtractFileName(installed), kAccess, kShare)
            : ::CreateFileW(installed.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
    if (!file.IsValid()) return FALSE;
    if (heldFolder == nullptr && !LiesWhereNamed(file.Get(), installed)) {
      ::SetLastError(ERROR_CANT_ACCESS_FILE);
      return FALSE;
    }
    return GiveSecondName(file.Get(), backup);
  });
  if (linkError == 0 || linkError == ERROR_CANT_ACCESS_FILE) return linkError;
  // A backup that could not be removed keeps its name; the step fails as a rename onto it would.
  if (::GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) return linkError;
  // FAT volumes and some network shares take no hard link: copy instead.
  const DWORD copyError =
      WithLockRetries([&] { return ::CopyFileW(installed.c_str(), backup.c_str(), TRUE); });
  if (copyError != 0) RemoveFile(backup);  // never leave a partial backup behind
  return copyError;
}

NewVersionResult PrepareNewVersion(const std::wstring& source, const std::wstring& newVersion,
                                   const NewVersionChecks& checks, platform::UniqueHandle& held,
                                   platform::UniqueHandle staged) {
  auto fail = [&](NewVersionResult result) {
    DiscardHeld(held);
    return result;
  };
  if (!staged.IsValid()) {
    const DWORD error = WithLockRetries([&] {
      staged.Reset(OpenStagedToCopy(source));
      return staged.IsValid() ? TRUE : FALSE;
    });
    if (error != 0) return Failure(error);
  }
  // A signed run checks the staged file's digest through the handle that it is copied from, which
  // lets nobody write it: bytes that are not the release's never land under the installation folder.
  const bool checkedBeforeCopy = static_cast<bool>(checks.checksumRefused);
  if (checkedBeforeCopy && checks.checksumRefused(staged.Get())) {
    NewVersionResult refused;
    refused.checksumRefused = true;
    return refused;
  }
  FILE_BASIC_INFO stagedBasic = {};
  const bool stagedReadOnly = ::GetFileInformationByHandleEx(staged.Get(), FileBasicInfo, &stagedBasic, sizeof stagedBasic) &&
                              (stagedBasic.FileAttributes & FILE_ATTRIBUTE_READONLY);
  if (const DWORD error = CreateNewVersion(newVersion, held)) return Failure(error);
  LARGE_INTEGER start = {};
  if (g_copier) staged.Reset();  // a test's copier opens the staged file itself, or changes it first
  const bool fromTheCheckedHandle = staged.IsValid();
  const DWORD copyError = g_copier ? g_copier(source, held.Get())
                          : !::SetFilePointerEx(staged.Get(), start, nullptr, FILE_BEGIN)
                              ? ::GetLastError()
                              : CopyStagedFileInto(staged.Get(), held.Get());
  staged.Reset();  // closed before anyone is asked who holds the files
  if (copyError != 0) return fail(Failure(copyError));
  // The staging folder can be written by any of the user's programs, at any time: the size that was
  // checked must be the size of what is about to be installed.
  LARGE_INTEGER size = {};
  if (checks.expectedSize >= 0 && (!::GetFileSizeEx(held.Get(), &size) || size.QuadPart != checks.expectedSize))
    return fail(SizeChanged());
  if (checks.signatureRefusal) {
    std::wstring refusal = checks.signatureRefusal(newVersion, held.Get());
    if (!refusal.empty()) return fail(SignatureRefused(std::move(refusal)));
  }
  // Bytes that did not come from the checked handle (a test's copier) are checked as they landed.
  if (checkedBeforeCopy && !fromTheCheckedHandle && checks.checksumRefused(held.Get())) {
    NewVersionResult refused;
    refused.checksumRefused = true;
    return fail(refused);
  }
  // A read-only staged file installs read-only, as a copy by the system would.
  if (stagedReadOnly) {
    FILE_BASIC_INFO basic = {};  // times left at zero stay as they are
    basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
    ::SetFileInformationByHandle(held.Get(), FileBasicInfo, &basic, sizeof basic);
  }
  return {};
}

NewVersionResult SwapInNewVersion(platform::UniqueHandle& held, const std::wstring& newVersion,
                                  const std::wstring& installed, bool replaceExisting) {
  auto fail = [&](NewVersionResult result) {
    DiscardHeld(held);
    return result;
  };
  const DWORD error =
      WithLockRetries([&] { return RenameHeld(held.Get(), newVersion, installed, replaceExisting); });
  if (error == 0) {
    held.Reset();
    return {};
  }
  if (!replaceExisting && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
    return Failure(ERROR_ALREADY_EXISTS);
  // A loaded DLL or EXE can be renamed but not replaced, which the system refuses as access denied:
  // only then is it moved aside and the new version renamed into the free name. Nothing waits
  // between these two renames, and a refusal of the second puts the installed file back at once.
  if (error != ERROR_ACCESS_DENIED || !FileExists(installed)) return fail(Failure(error));
  const std::wstring aside = installed + kMovedAsideSuffix;
  RemoveLeftover(aside);
  if (Move(installed, aside) != 0) return fail(Failure(error));
  if (RenameHeld(held.Get(), newVersion, installed, false)) {
    held.Reset();
    RemoveLeftover(aside);  // refused while the file stays loaded; the next run retries
    return {};
  }
  NewVersionResult result = Failure(::GetLastError());
  if (Move(aside, installed) != 0) result.previousVersionLeftIn = aside;  // the next run puts it back
  return fail(result);
}

NewVersionResult InstallNewVersion(const std::wstring& source, const std::wstring& installed,
                                   const NewVersionChecks& checks) {
  const std::wstring newVersion = installed + kNewVersionSuffix;
  platform::UniqueHandle held;
  NewVersionResult result = PrepareNewVersion(source, newVersion, checks, held);
  if (!result.Clean()) return result;
  if (!FlushNewVersion(held.Get())) {
    result.error = ::GetLastError();
    DiscardHeld(held);
    return result;
  }
  return SwapInNewVersion(held, newVersion, installed);
}

std::wstring NewVersionName(const std::wstring& installed, size_t listing, bool listedBefore) {
  return listedBefore ? installed + L"." + std::to_wstring(listing) + kNewVersionSuffix : installed + kNewVersionSuffix;
}

void DeleteInstalledFile(UpdateRun& run, const std::wstring& path, const std::vector<std::wstring>* holdersAtTheLook) {
  if (!FileExists(path)) return;
  run.BeforeFirstChange();
  bool notWhereNamed = false;
  DWORD failure = 0;
  try {
    try {
      run.Log(LoadResString(IDS_ERASED) + path);
      // A dry run changes nothing on disk.
      if (!run.IsDryRun()) {
        if (DWORD error = holdersAtTheLook ? RemoveFileOnce(path) : RemoveFile(path)) {
          // Not the file that the run named (a link, or a folder on its way made a junction).
          if (error == ERROR_CANT_ACCESS_FILE) notWhereNamed = true;
          failure = error;
          throw platform::EOSError(error);
        }
        RemoveProbeName(path);
      }
    } catch (...) {
      run.FileNotUpdated(notWhereNamed ? zefro::LastRunReason::FileNotWhereNamed : zefro::LastRunReason::DeletionFailed);
      const std::wstring line = LoadResString(IDS_ERASE_OF) + path + LoadResString(IDS_ERASE_FAILED);
      if (holdersAtTheLook && failure != 0) {
        run.LogFailure(line, failure, *holdersAtTheLook);
      } else {
        run.LogFailure(line, {path});
      }
    }
  } catch (const platform::Exception& e) {
    run.FileNotUpdated(zefro::LastRunReason::DeletionFailed);
    run.Log(path + LoadResString(IDS_GENERAL_PROBLEM) + e.Message());
  }
}
