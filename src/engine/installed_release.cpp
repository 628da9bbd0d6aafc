#include "engine/installed_release.h"

#include "engine/checked_changes.h"
#include "engine/files.h"
#include "engine/paths.h"
#include "platform/errors.h"
#include "platform/handles.h"

std::optional<std::string> ReadInstalledReleaseSignature(const std::wstring& updaterFolder) {
  const std::wstring path = updaterFolder + kInstalledReleaseSignatureName;
  std::string bytes;
  const DWORD error = WithLockRetries([&] {
    bytes.clear();
    platform::UniqueHandle file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) return FALSE;
    char chunk[16384];
    for (;;) {
      DWORD got = 0;
      // A byte range that another program locks fails the read, as a lock violation that may pass.
      if (!::ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr)) return FALSE;
      if (got == 0) return TRUE;
      bytes.append(chunk, got);
    }
  });
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
  if (error != 0) throw platform::EOSError(error);
  return bytes;
}

DWORD KeepInstalledReleaseSignature(const std::wstring& updaterFolder, const std::string& signature) {
  const std::wstring kept = updaterFolder + kInstalledReleaseSignatureName;
  const std::wstring fresh = kept + L".update-tmp";
  // A fresh name left by a run that was cut short holds nothing anyone needs.
  RemoveLeftover(fresh);
  DWORD error = 0;
  {
    // Created new, never through a name that a link already holds.
    platform::UniqueHandle file(::CreateFileW(fresh.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.IsValid()) return ::GetLastError();
    // Elevated, through a folder made a junction in place, it would be written elsewhere.
    if (!LiesWhereNamed(file.Get(), fresh)) {
      FILE_DISPOSITION_INFO disposition = {TRUE};
      ::SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition);
      return ERROR_CANT_ACCESS_FILE;
    }
    DWORD written = 0;
    if (!::WriteFile(file.Get(), signature.data(), static_cast<DWORD>(signature.size()), &written, nullptr) ||
        written != signature.size() || !::FlushFileBuffers(file.Get()))
      error = ::GetLastError() != 0 ? ::GetLastError() : DWORD{ERROR_WRITE_FAULT};
  }
  if (error == 0 && !LiesWhereNamed(fresh)) error = ERROR_CANT_ACCESS_FILE;
  if (error == 0 &&
      !::MoveFileExW(fresh.c_str(), kept.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = ::GetLastError();
  if (error != 0) RemoveLeftover(fresh);
  return error;
}
