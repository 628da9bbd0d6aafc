// Installing one staged file over an installed one (keeping a .old backup) and deleting one file.
#include "engine/files.h"

#include "../../resources/ids.h"
#include "engine/update_run.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <iterator>
#include <map>
#include <set>

using platform::FileExists;
using platform::LoadResString;

namespace {

// Virus scanners, indexers and backup tools open a freshly written file for a moment. About two
// seconds of waits let such a lock pass before a step counts as failed.
constexpr DWORD kLockRetryDelaysMs[] = {20, 50, 100, 150, 200, 250, 300, 400, 550};

FileCopier g_copier;

BOOL CopyStagedFile(const std::wstring& from, const std::wstring& to) {
  if (g_copier) return g_copier(from, to);
  return ::CopyFileW(from.c_str(), to.c_str(), FALSE);
}

DWORD RemoveFile(const std::wstring& path) {
  return WithLockRetries([&] { return ::DeleteFileW(path.c_str()); });
}

}  // namespace

void SetFileCopierForTesting(FileCopier copier) { g_copier = std::move(copier); }

void RemoveLeftoversOfExchanges(const InstallList& installs) {
  std::map<std::wstring, std::set<std::wstring>> namesByFolder;  // upper case
  for (const InstallPair& install : installs)
    namesByFolder[platform::UpperLocale(platform::ExtractFilePath(install.destination))].insert(
        platform::UpperLocale(platform::ExtractFileName(install.destination)));
  const size_t suffixLength = std::size(kNewVersionSuffix) - 1;
  static_assert(std::size(kNewVersionSuffix) == std::size(kMovedAsideSuffix));
  const std::wstring upperNew = platform::UpperLocale(kNewVersionSuffix);
  const std::wstring upperAside = platform::UpperLocale(kMovedAsideSuffix);
  for (const auto& [folder, names] : namesByFolder) {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((folder + L"*.update-*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::wstring name = platform::UpperLocale(found.cFileName);
      if (name.size() <= suffixLength) continue;
      const std::wstring suffix = name.substr(name.size() - suffixLength);
      if ((suffix == upperNew || suffix == upperAside) && names.count(name.substr(0, name.size() - suffixLength)))
        ::DeleteFileW((folder + found.cFileName).c_str());
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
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
  // FAT volumes, some network shares and read-only files on NTFS take no hard link: copy instead.
  const DWORD copyError =
      WithLockRetries([&] { return ::CopyFileW(installed.c_str(), backup.c_str(), TRUE); });
  if (copyError != 0) ::DeleteFileW(backup.c_str());  // never leave a partial backup behind
  return copyError;
}

DWORD InstallNewVersion(const std::wstring& source, const std::wstring& installed) {
  const std::wstring newVersion = installed + kNewVersionSuffix;
  DWORD error = WithLockRetries([&] { return CopyStagedFile(source, newVersion); });
  if (error != 0) {
    ::DeleteFileW(newVersion.c_str());
    return error;
  }
  error = WithLockRetries(
      [&] { return ::MoveFileExW(newVersion.c_str(), installed.c_str(), MOVEFILE_REPLACE_EXISTING); });
  if (error == 0) return 0;
  // A loaded DLL or EXE, or a read-only file, can be renamed but not replaced: move it aside, then
  // rename the new version into the free name. Only these two renames stand between the old and
  // the new version.
  if (FileExists(installed)) {
    const std::wstring aside = installed + kMovedAsideSuffix;
    ::DeleteFileW(aside.c_str());
    if (WithLockRetries([&] { return ::MoveFileW(installed.c_str(), aside.c_str()); }) == 0) {
      if (::MoveFileW(newVersion.c_str(), installed.c_str())) {
        ::DeleteFileW(aside.c_str());  // refused while the file stays loaded; the next run retries
        return 0;
      }
      error = ::GetLastError();
      ::MoveFileW(aside.c_str(), installed.c_str());
    }
  }
  ::DeleteFileW(newVersion.c_str());
  return error;
}

void UpdateRun::InstallFile(const InstallPair& pair) {
  const std::wstring& fileNameOrg = pair.source;
  const std::wstring& fileNameDest = pair.destination;
  try {
    const bool dryRun = IsDryRun();
    const std::wstring backup = fileNameDest + L".old";
    const std::wstring into = LoadResString(IDS_INTO);

    if (FileExists(backup)) {
      try {
        Log(LoadResString(IDS_ERASED) + backup);
        if (!dryRun) {
          if (DWORD error = RemoveFile(backup)) throw platform::EOSError(error);
        }
        Log(LoadResString(IDS_ERASED_DONE));
      } catch (...) {
        Log(LoadResString(IDS_ERASE_OF) + backup + LoadResString(IDS_ERASE_FAILED));
      }
    }

    // The installed file keeps its name until the new version replaces it: the backup is a
    // second name for it, so that no instant leaves the installed name empty.
    const bool hadPreviousVersion = FileExists(fileNameDest);
    if (hadPreviousVersion) {
      try {
        Log(LoadResString(IDS_RENAME) + fileNameDest + into + backup);
        if (!dryRun) {
          if (DWORD error = KeepBackupOf(fileNameDest, backup)) throw platform::EOSError(error);
        }
        Log(LoadResString(IDS_RENAMED));
      } catch (...) {
        Log(LoadResString(IDS_CANNOT_RENAME) + fileNameDest);
      }
    } else {
      Log(LoadResString(IDS_MISSING_NON_FATAL) + fileNameDest);
    }

    auto reportPreviousKept = [&] {
      if (hadPreviousVersion) Log(LoadResString(IDS_PREVIOUS_KEPT) + fileNameDest);
    };
    if (FileExists(fileNameOrg)) {
      try {
        Log(LoadResString(IDS_COPY_FILE) + fileNameOrg + into + fileNameDest);
        if (dryRun || InstallNewVersion(fileNameOrg, fileNameDest) == 0) {
          Log(LoadResString(IDS_FILE_COPIED));
          ++filesInstalled;
        } else {
          Log(LoadResString(IDS_COPY_FAILED) + fileNameOrg + into + fileNameDest);
          reportPreviousKept();
        }
        Log(LoadResString(IDS_COPY_OK) + L"\r\n");
      } catch (...) {
        Log(LoadResString(IDS_CANNOT_COPY) + fileNameDest);
        reportPreviousKept();
      }
    } else {
      Log(LoadResString(IDS_MISSING_NON_FATAL) + fileNameOrg);
      reportPreviousKept();
    }
  } catch (const platform::Exception& e) {
    Log(fileNameOrg + LoadResString(IDS_GENERAL_PROBLEM) + e.Message());
  }
}

void UpdateRun::DeleteInstalledFile(const std::wstring& fileName) {
  try {
    if (!FileExists(fileName)) return;
    try {
      Log(LoadResString(IDS_ERASED) + fileName);
      // A dry run changes nothing on disk.
      if (!IsDryRun()) {
        if (DWORD error = RemoveFile(fileName)) throw platform::EOSError(error);
      }
    } catch (...) {
      Log(LoadResString(IDS_ERASE_OF) + fileName + LoadResString(IDS_ERASE_FAILED));
    }
  } catch (const platform::Exception& e) {
    Log(fileName + LoadResString(IDS_GENERAL_PROBLEM) + e.Message());
  }
}
