// Installing one staged file over an installed one (keeping a .old backup) and deleting one file.
#include "../../resources/ids.h"
#include "engine/dryrun.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "shell/exec.h"

using platform::FileExists;
using platform::LoadResString;

void TExec::ExchangeFile(const std::wstring& fileNameOrg, const std::wstring& fileNameDest) {
  try {
    const bool dryRun = DebuggerAttached();
    const std::wstring backup = fileNameDest + L".old";
    const std::wstring into = LoadResString(IDS_INTO);

    if (FileExists(backup)) {
      try {
        Log(LoadResString(IDS_ERASED) + backup);
        if (!dryRun && !::DeleteFileW(backup.c_str())) throw platform::EOSError(::GetLastError());
        Log(LoadResString(IDS_ERASED_DONE));
      } catch (...) {
        Log(LoadResString(IDS_ERASE_OF) + backup + LoadResString(IDS_ERASE_FAILED));
      }
    }

    if (FileExists(fileNameDest)) {
      try {
        Log(LoadResString(IDS_RENAME) + fileNameDest + into + backup);
        if (!dryRun && !::MoveFileW(fileNameDest.c_str(), backup.c_str()))
          throw platform::EOSError(::GetLastError());
        Log(LoadResString(IDS_RENAMED));
      } catch (...) {
        Log(LoadResString(IDS_CANNOT_RENAME) + fileNameDest);
      }
    } else {
      Log(LoadResString(IDS_MISSING_NON_FATAL) + fileNameDest);
    }

    if (FileExists(fileNameOrg)) {
      try {
        Log(LoadResString(IDS_COPY_FILE) + fileNameOrg + into + fileNameDest);
        if (dryRun || ::CopyFileW(fileNameOrg.c_str(), fileNameDest.c_str(), FALSE)) {
          Log(LoadResString(IDS_FILE_COPIED));
          ++FileCopied;
        } else {
          Log(LoadResString(IDS_COPY_FAILED) + fileNameOrg + into + fileNameDest);
        }
        Log(LoadResString(IDS_COPY_OK) + L"\r\n");
      } catch (...) {
        Log(LoadResString(IDS_CANNOT_COPY) + fileNameDest);
      }
    } else {
      Log(LoadResString(IDS_MISSING_NON_FATAL) + fileNameOrg);
    }
  } catch (const platform::Exception& e) {
    Log(fileNameOrg + LoadResString(IDS_GENERAL_PROBLEM) + e.Message());
  }
}

void TExec::DeleteFile(const std::wstring& fileName) {
  try {
    if (!FileExists(fileName)) return;
    try {
      Log(LoadResString(IDS_ERASED) + fileName);
      if (!::DeleteFileW(fileName.c_str())) throw platform::EOSError(::GetLastError());
    } catch (...) {
      Log(LoadResString(IDS_ERASE_OF) + fileName + LoadResString(IDS_ERASE_FAILED));
    }
  } catch (const platform::Exception& e) {
    Log(fileName + LoadResString(IDS_GENERAL_PROBLEM) + e.Message());
  }
}
