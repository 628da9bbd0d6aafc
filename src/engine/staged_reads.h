// Reads of the staging folder. Zefro's user owns that folder, and any program of theirs can put a
// link in it (a mount point needs no privilege) or name another user's folder as FilesPath:
// elevated, an open by name there would read, as administrator, whatever file the link leads to,
// and install it where users can read it. So while required, every staged file, the manifest and
// its signature are opened with the user's own rights (platform::ReadingWithTheUsersRights): a file
// that the user could not read is not read.
#pragma once

#include "platform/win.h"

#include "platform/handles.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// What the reading of a manifest section found of one staged file.
struct StagedFileFound {
  // Nothing when it is missing, is a folder, or (while the user's rights are required) cannot be
  // opened with them: a file the user could not read counts as missing.
  std::optional<int64_t> size;
  // While the user's rights are required: the file opened with them as the copy reads it, letting
  // others only read it (OpenStagedToCopy), so that the size read is the size copied. Empty when
  // they are not required, or when another program was writing the file then: preparing opens it
  // again, waiting for that program as usual.
  std::shared_ptr<platform::UniqueHandle> openToCopy;
};
// The staged files at `paths`, in their order: each found by its directory entry, or, while the
// user's rights are required, through a handle opened with them. Those rights are then set on the
// thread once for all of the files: under Wine each set and each revert costs a round trip to its
// server, about what an open costs.
std::vector<StagedFileFound> FindStagedFiles(const std::vector<std::wstring>& paths);

// The whole file, opened as OpenStaged opens it; throws platform::EOSError when it cannot be read.
std::string ReadStagedFileBytes(const std::wstring& path);

// Asked, while the user's rights are required, before each open of a staged file: a non-zero error
// refuses it as the user's rights would (a link to a file the user cannot read, a FilesPath naming
// another user's folder), which Wine cannot show since it enforces no access rights. Empty: none.
using UsersRightsRefusal = std::function<DWORD(const std::wstring& path)>;
void SetUsersRightsRefusalForTesting(UsersRightsRefusal refusal);
