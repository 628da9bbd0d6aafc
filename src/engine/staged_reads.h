// Reads of the staging folder. Zefro's user owns that folder, and any program of theirs can put a
// link in it (a mount point needs no privilege) or name another user's folder as FilesPath:
// elevated, an open by name there would read, as administrator, whatever file the link leads to,
// and install it where users can read it. So while required, every staged file, the manifest and
// its signature are opened with the user's own rights (platform::ReadingWithTheUsersRights): a file
// that the user could not read is not read.
#pragma once

#include "platform/win.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Requires, while it lives, that staged files be opened with the user's own rights (an elevated run).
class StagedReadsWithTheUsersRights {
 public:
  explicit StagedReadsWithTheUsersRights(bool required);
  ~StagedReadsWithTheUsersRights();
  StagedReadsWithTheUsersRights(const StagedReadsWithTheUsersRights&) = delete;
  StagedReadsWithTheUsersRights& operator=(const StagedReadsWithTheUsersRights&) = delete;
};

// Opens a staged file to read it, sharing `share`; INVALID_HANDLE_VALUE with the error set on
// failure, ERROR_ACCESS_DENIED among them when the user's rights do not reach it.
HANDLE OpenStaged(const std::wstring& path, DWORD share);
// The size of a staged file; nothing when it is missing, is a folder, or (while the user's rights
// are required) cannot be opened with them: a file the user could not read counts as missing.
std::optional<int64_t> StagedFileSize(const std::wstring& path);
// The whole file, opened as OpenStaged opens it; throws platform::EOSError when it cannot be read.
std::string ReadStagedFileBytes(const std::wstring& path);

// Asked, while the user's rights are required, before each open of a staged file: a non-zero error
// refuses it as the user's rights would (a link to a file the user cannot read, a FilesPath naming
// another user's folder), which Wine cannot show since it enforces no access rights. Empty: none.
using UsersRightsRefusal = std::function<DWORD(const std::wstring& path)>;
void SetUsersRightsRefusalForTesting(UsersRightsRefusal refusal);
