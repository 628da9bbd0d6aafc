// Installing one staged file over an installed one (keeping a .old backup) and deleting one file.
#include "engine/files.h"

#include "ids.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <iterator>
#include <map>

using platform::FileExists;
using platform::LoadResString;

namespace {

// Virus scanners, indexers and backup tools open a freshly written file for a moment. About two
// seconds of waits let such a lock pass before a step counts as failed.
constexpr DWORD kLockRetryDelaysMs[] = {20, 50, 100, 150, 200, 250, 300, 400, 550};

FileCopier g_copier;
FileMover g_mover;

BOOL CopyStagedFile(const std::wstring& from, const std::wstring& to) {
  if (g_copier) return g_copier(from, to);
  return ::CopyFileW(from.c_str(), to.c_str(), FALSE);
}

BOOL MoveInstalledFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
  if (g_mover) return g_mover(from, to, flags);
  return ::MoveFileExW(from.c_str(), to.c_str(), flags);
}

DWORD Move(const std::wstring& from, const std::wstring& to, DWORD flags = 0) {
  return WithLockRetries([&] { return MoveInstalledFile(from, to, flags); });
}

DWORD RemoveFile(const std::wstring& path) {
  return WithLockRetries([&] { return ::DeleteFileW(path.c_str()); });
}

// Opens the copied new version so that nobody else can write it until it has taken the installed
// name: what is checked is then what is installed.
DWORD HoldNewVersion(const std::wstring& path, platform::UniqueHandle& file) {
  return WithLockRetries([&] {
    file.Reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.IsValid() ? TRUE : FALSE;
  });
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

}  // namespace

void SetFileCopierForTesting(FileCopier copier) { g_copier = std::move(copier); }
void SetFileMoverForTesting(FileMover mover) { g_mover = std::move(mover); }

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
      ClearReadOnly(leftover);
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
    held.Reset();
    ::DeleteFileW(newVersion.c_str());
    return result;
  };
  DWORD error = WithLockRetries([&] { return CopyStagedFile(source, newVersion); });
  // A read-only staged file gives a read-only copy, which Windows opens for writing to no one, not
  // even to have it written to the disk: the copy is writable until then and read-only again after.
  const DWORD copiedAttributes = error == 0 ? ::GetFileAttributesW(newVersion.c_str()) : INVALID_FILE_ATTRIBUTES;
  const bool readOnly = copiedAttributes != INVALID_FILE_ATTRIBUTES && (copiedAttributes & FILE_ATTRIBUTE_READONLY);
  if (readOnly) ClearReadOnly(newVersion);
  if (error == 0) error = HoldNewVersion(newVersion, held);
  if (error != 0) return fail(Failure(error));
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
  if (readOnly) {
    FILE_BASIC_INFO basic = {};  // times left at zero stay as they are
    basic.FileAttributes = copiedAttributes;
    ::SetFileInformationByHandle(held.Get(), FileBasicInfo, &basic, sizeof basic);
  }
  error = Move(newVersion, installed, MOVEFILE_REPLACE_EXISTING);
  if (error == 0) return {};
  // A loaded DLL or EXE can be renamed but not replaced: move it aside, then rename the new version
  // into the free name. Only these two renames stand between the old and the new version.
  NewVersionResult result = Failure(error);
  if (FileExists(installed)) {
    const std::wstring aside = installed + kMovedAsideSuffix;
    ClearReadOnly(aside);
    ::DeleteFileW(aside.c_str());
    if (Move(installed, aside) == 0) {
      result.error = Move(newVersion, installed);
      if (result.error == 0) {
        ::DeleteFileW(aside.c_str());  // refused while the file stays loaded; the next run retries
        return result;
      }
      if (Move(aside, installed) != 0) result.previousVersionLeftIn = aside;  // the next run puts it back
    }
  }
  return fail(result);
}

void InstallFile(UpdateRun& run, const InstallPair& pair) {
  const std::wstring& source = pair.source;
  const std::wstring& installed = pair.destination;
  bool inPlace = false;
  try {
    const bool dryRun = run.IsDryRun();
    const std::wstring backup = installed + L".old";
    const std::wstring into = LoadResString(IDS_INTO);

    if (FileExists(backup)) {
      try {
        run.Log(LoadResString(IDS_ERASED) + backup);
        if (!dryRun) {
          ClearReadOnly(backup);
          if (DWORD error = RemoveFile(backup)) throw platform::EOSError(error);
        }
        run.Log(LoadResString(IDS_ERASED_DONE));
      } catch (...) {
        run.LogFailure(LoadResString(IDS_ERASE_OF) + backup + LoadResString(IDS_ERASE_FAILED), {backup});
      }
    }

    // The installed file keeps its name until the new version replaces it: the backup is a
    // second name for it, so that no instant leaves the installed name empty.
    const bool hadPreviousVersion = FileExists(installed);
    if (hadPreviousVersion) {
      try {
        run.Log(LoadResString(IDS_RENAME) + installed + into + backup);
        if (!dryRun) {
          ClearReadOnly(installed);
          if (DWORD error = KeepBackupOf(installed, backup)) throw platform::EOSError(error);
        }
        run.Log(LoadResString(IDS_RENAMED));
      } catch (...) {
        run.LogFailure(LoadResString(IDS_CANNOT_RENAME) + installed, {installed, backup});
      }
    } else {
      run.Log(LoadResString(IDS_MISSING_NON_FATAL) + installed);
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
    if (FileExists(source)) {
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
  try {
    if (!FileExists(path)) return;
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
