/*
 * Opens, sizes and reads staged files, either with the process's own rights or with the user's.
 * The choice is one flag for the whole process, set while a StagedReadsWithTheUsersRights made
 * with true lives, so that object must exist before the first staged read. Its destructor clears
 * the flag whatever it was before, so two such objects must not overlap. Failed opens leave their
 * reason in GetLastError, which callers read at once.
 */
#include "engine/staged_reads.h"

#include "engine/paths.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/handles.h"

namespace {

bool g_required = false;
UsersRightsRefusal g_refusal;

}  // namespace

StagedReadsWithTheUsersRights::StagedReadsWithTheUsersRights(bool required) { g_required = required; }
StagedReadsWithTheUsersRights::~StagedReadsWithTheUsersRights() { g_required = false; }

void SetUsersRightsRefusalForTesting(UsersRightsRefusal refusal) { g_refusal = std::move(refusal); }

namespace {

// Without write sharing the open fails while another program has the file open for writing, and
// none can start writing while the handle is held.
constexpr DWORD kShareToCopy = FILE_SHARE_READ | FILE_SHARE_DELETE;
constexpr DWORD kShareToRead = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Open(const std::wstring& path, DWORD share) {
  return ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Opens a staged file while the thread already has the user's rights (`asTheUser`).
HANDLE OpenAsTheUser(const platform::ReadingWithTheUsersRights& asTheUser, const std::wstring& path, DWORD share) {
  // Asked only when the user's rights are required; a nonzero answer becomes the open's error, 0
  // lets the real open go on.
  if (const DWORD refused = g_refusal ? g_refusal(path) : 0) {
    ::SetLastError(refused);
    return INVALID_HANDLE_VALUE;
  }
  if (!asTheUser.Holds()) {
    ::SetLastError(ERROR_ACCESS_DENIED);  // without the user's token, nothing is read
    return INVALID_HANDLE_VALUE;
  }
  return Open(path, share);
}

// A failed open gives no size rather than 0, which is the size of an empty file.
std::optional<int64_t> SizeThrough(HANDLE file) {
  LARGE_INTEGER size = {};
  if (file == INVALID_HANDLE_VALUE || !::GetFileSizeEx(file, &size)) return std::nullopt;
  return size.QuadPart;
}

}  // namespace

HANDLE OpenStaged(const std::wstring& path, DWORD share) {
  if (!g_required) return Open(path, share);
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  {
    const platform::ReadingWithTheUsersRights asTheUser;
    file = OpenAsTheUser(asTheUser, path, share);
    error = ::GetLastError();
  }
  // Reverting may have set another error.
  if (file == INVALID_HANDLE_VALUE) ::SetLastError(error);
  return file;
}

// Entry i belongs to paths[i], and has no size when the file could not be opened or measured.
// Handles are handed out only when the user's rights are required.
std::vector<StagedFileFound> FindStagedFiles(const std::vector<std::wstring>& paths) {
  std::vector<StagedFileFound> found(paths.size());
  if (!g_required) {
    for (size_t i = 0; i < paths.size(); ++i) found[i].size = FileSizeOf(paths[i]);
    return found;
  }
  const platform::ReadingWithTheUsersRights asTheUser;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto file = std::make_shared<platform::UniqueHandle>(OpenAsTheUser(asTheUser, paths[i], kShareToCopy));
    if (file->IsValid()) {
      found[i].size = SizeThrough(file->Get());
      // A handle is kept only with a known size; otherwise it closes here.
      if (found[i].size) found[i].openToCopy = std::move(file);
      continue;
    }
    // Another program writing it lets it be read, not copied, yet: its size is read all the same.
    if (::GetLastError() != ERROR_SHARING_VIOLATION) continue;
    const platform::UniqueHandle sharingWrites(OpenAsTheUser(asTheUser, paths[i], kShareToRead));
    found[i].size = SizeThrough(sharingWrites.Get());
  }
  return found;
}

std::string ReadStagedFileBytes(const std::wstring& path) {
  if (path.size() > MAX_PATH - 1) throw platform::Exception(L"File name too long: " + path);
  platform::UniqueHandle file(OpenStaged(path, FILE_SHARE_READ));
  if (!file.IsValid()) throw platform::EOSError(::GetLastError());
  std::string bytes;
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr)) throw platform::EOSError(::GetLastError());
    // A successful read of 0 bytes is the end: 70000 bytes arrive as 65536, 4464, then 0.
    if (got == 0) break;
    bytes.append(chunk, got);
  }
  return bytes;
}
