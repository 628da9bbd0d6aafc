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

HANDLE OpenStaged(const std::wstring& path, DWORD share) {
  auto open = [&] {
    return ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  };
  if (!g_required) return open();
  if (const DWORD refused = g_refusal ? g_refusal(path) : 0) {
    ::SetLastError(refused);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_ACCESS_DENIED;  // without the user's token, nothing is read
  {
    const platform::ReadingWithTheUsersRights asTheUser;
    if (asTheUser.Holds()) {
      file = open();
      error = ::GetLastError();
    }
  }
  if (file == INVALID_HANDLE_VALUE) ::SetLastError(error);
  return file;
}

std::optional<int64_t> StagedFileSize(const std::wstring& path) {
  // Not required: the directory entry holds the size, and no handle needs to be opened.
  if (!g_required) return FileSizeOf(path);
  platform::UniqueHandle file(OpenStaged(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  LARGE_INTEGER size = {};
  if (!file.IsValid() || !::GetFileSizeEx(file.Get(), &size)) return std::nullopt;
  return size.QuadPart;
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
    if (got == 0) break;
    bytes.append(chunk, got);
  }
  return bytes;
}
