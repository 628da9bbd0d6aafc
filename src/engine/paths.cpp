/*
 * Answers where a path leads and which file it names. Text is resolved by FullPath and LongPath
 * and compared upper-cased; where a name is not proof enough, the file is opened and its final
 * path, index or image is asked through the handle. FilesMustLieWhereNamed puts a flag and a
 * pointer to the HeldFolders in two globals, which LiesWhereNamed and HeldFolderOf read: without
 * the flag the first answers true and the second nullptr. HeldFolders owns the folder handles and
 * lends them out, so it must outlive that scope and the use of any handle it gave.
 */
#include "engine/paths.h"

#include "platform/handles.h"
#include "platform/native_files.h"
#include "platform/signature.h"
#include "platform/text.h"

#include <cwctype>
#include <vector>

namespace {

// An empty function leaves the system's answer in use. g_attributes replaces its query altogether;
// the other three are handed the system's answer and may change it.
AttributeQuery g_attributes;
FinalPathQuery g_finalPath;
ImageNameQuery g_imageName;
RunningImageCheck g_runningImage;
bool g_filesMustLieWhereNamed = false;
const HeldFolders* g_heldFolders = nullptr;

DWORD AttributesOf(const std::wstring& path) {
  if (g_attributes) return g_attributes(path);
  return ::GetFileAttributesW(path.c_str());
}

// The size test comes first so that the indexing stays in range. "C:\" passes; "C:" and the
// drive-relative "C:temp" do not, since their meaning depends on a current folder.
bool HasDriveAndBackslash(const std::wstring& text) {
  return text.size() >= 3 && std::iswalpha(text[0]) && text[1] == L':' && text[2] == L'\\';
}

// "\\server\share", but not the device forms "\\?\" and "\\.\".
bool IsUncShare(const std::wstring& text) {
  // Five characters make the shortest share, "\\s\x": the server ends at index 3 and the share's
  // name starts at 4. "\\\x\y" fails because its server name is empty.
  if (text.size() < 5 || text[0] != L'\\' || text[1] != L'\\' || text[2] == L'?' || text[2] == L'.') return false;
  const size_t serverEnd = text.find(L'\\', 2);
  return serverEnd != std::wstring::npos && serverEnd > 2 && serverEnd + 1 < text.size() &&
         text[serverEnd + 1] != L'\\';
}

// Needs no existing file, and resolves a relative path against the current folder. The first call
// returns the size with the final null, the second the length without it, so for "C:\a" they give
// 5 and 4 and the last resize drops the null. Empty when the path cannot be resolved.
std::wstring FullPath(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  size = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  full.resize(size);
  return full;
}

// A folder's path without its final backslash, but for a drive's root, which needs it.
std::wstring WithoutFinalBackslash(std::wstring path) {
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return path;
}

// The long form of a resolved path, where the path exists; the resolved path otherwise.
std::wstring LongPath(const std::wstring& path) {
  const std::wstring full = FullPath(path);
  if (full.empty()) return full;
  const DWORD size = ::GetLongPathNameW(full.c_str(), nullptr, 0);
  // A path that does not exist has no long form, but its resolved form can still be compared.
  if (size == 0) return full;
  std::wstring longer(size, L'\0');
  const DWORD n = ::GetLongPathNameW(full.c_str(), longer.data(), size);
  // The name can grow between the two calls; `n` is then a needed size and not a length, and the
  // buffer holds no usable path.
  if (n == 0 || n >= size) return full;
  longer.resize(n);
  return longer;
}

}  // namespace

void SetAttributeQueryForTesting(AttributeQuery query) { g_attributes = std::move(query); }
void SetImageNameQueryForTesting(ImageNameQuery query) { g_imageName = std::move(query); }

std::wstring RunningImagePath() {
  std::optional<std::wstring> image;
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // Set anew in each round: the call takes the buffer's capacity here and, on success, returns
    // the length without the final null.
    DWORD size = static_cast<DWORD>(buffer.size());
    if (::QueryFullProcessImageNameW(::GetCurrentProcess(), 0, buffer.data(), &size)) {
      image.emplace(buffer.data(), size);
      break;
    }
    // The buffer doubles from 260 up to 33280, the first size past the limit, where a last attempt
    // is made. Any other error ends the loop at once, with no name.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) break;
    buffer.resize(buffer.size() * 2);
  }
  // Called after a failure too, with nothing in `image`, so that a test can supply a name or take
  // one away.
  if (g_imageName) image = g_imageName(std::move(image));
  return image.value_or(L"");
}
void SetFinalPathQueryForTesting(FinalPathQuery query) { g_finalPath = std::move(query); }

std::wstring LongPathOf(const std::wstring& path) { return WithoutFinalBackslash(LongPath(path)); }

namespace {

std::optional<std::wstring> SystemFinalPath(HANDLE file) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return std::nullopt;
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  // Asked once with room for most paths: under Wine each question costs as much as a deletion by
  // name, and the checks of an elevated run ask it for every file they change.
  std::wstring path(MAX_PATH + 8, L'\0');
  // The second attempt uses the size that the first one asked for. If the path has grown again by
  // then, there is no answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), kFlags);
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.assign(n, L'\0');  // too small: `n` is the size it needs, its final null included
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::wstring> FinalPathOf(HANDLE file) {
  std::optional<std::wstring> path = SystemFinalPath(file);
  if (g_finalPath) path = g_finalPath(file, std::move(path));
  if (!path) return std::nullopt;
  // "\\?\C:\a" becomes "C:\a". The test hook has run by now, so its answers may carry the prefix
  // as the system's do.
  if (path->rfind(L"\\\\?\\", 0) == 0) path->erase(0, 4);
  // "UNC\server\share\..." or "Volume{...}\..." once the prefix is gone, or "\\server\share": none
  // is a drive path.
  if (!HasDriveAndBackslash(*path)) return std::nullopt;
  return WithoutFinalBackslash(*path);
}

// `held` is only pointed to, so it must live longer than this object; folders added to it later
// are found too.
FilesMustLieWhereNamed::FilesMustLieWhereNamed(bool required, const HeldFolders* held) {
  g_filesMustLieWhereNamed = required;
  g_heldFolders = held;
}
// Both globals go back to their defaults and not to earlier values, so these objects must not be
// nested: the inner one's end would switch the outer one's checks off.
FilesMustLieWhereNamed::~FilesMustLieWhereNamed() {
  g_filesMustLieWhereNamed = false;
  g_heldFolders = nullptr;
}

HANDLE HeldFolderOf(const std::wstring& path) {
  if (!g_filesMustLieWhereNamed || g_heldFolders == nullptr) return nullptr;
  const size_t end = path.find_last_of(L'\\');
  // A path that ends in a backslash names no file in the folder, so there is nothing to open
  // relative to it.
  if (end == std::wstring::npos || end + 1 == path.size()) return nullptr;
  return g_heldFolders->HandleOf(path.substr(0, end + 1));  // "D:\" for a file at a drive's root
}

BOOL GiveSecondName(HANDLE file, const std::wstring& link) {
  if (const HANDLE folder = HeldFolderOf(link))
    return platform::LinkThrough(file, folder, platform::ExtractFileName(link));
  // With no held folder the whole path is passed, and the system walks it by name.
  return platform::LinkThrough(file, nullptr, link);
}

bool LiesWhereNamed(HANDLE file, const std::wstring& path) {
  if (!g_filesMustLieWhereNamed) return true;
  const std::optional<std::wstring> final = FinalPathOf(file);
  // A final path that cannot be had, or is no drive path, counts as lying elsewhere: while the
  // check is required, doubt refuses the file.
  if (!final) return false;
  const std::wstring named = platform::UpperLocale(*final);
  // The long form only when the name differs: under Wine it reads the whole folder for each part of
  // the path, which made these checks three times as costly as the exchanges they guard.
  return named == platform::UpperLocale(WithoutFinalBackslash(FullPath(path))) ||
         named == platform::UpperLocale(LongPathOf(path));
}

bool LiesWhereNamed(const std::wstring& path) {
  if (!g_filesMustLieWhereNamed) return true;
  // A link is opened itself, so the answer is about the link's own place and not its target's.
  // Backup semantics let folders be opened, and the full sharing keeps this brief look from
  // blocking other programs.
  platform::UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
  // Only a missing name or way passes. Any other failure, such as denied access, leaves something
  // there that could not be checked.
  if (!file.IsValid())
    return ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND;
  return LiesWhereNamed(file.Get(), path);
}

platform::UniqueHandle HoldFolder(const std::wstring& path) {
  // Leaving out FILE_SHARE_DELETE is what pins the folder under its name.
  platform::UniqueHandle folder(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  // Checked after the opening, when the name can no longer be moved to another folder. The
  // handle's attributes describe the very folder that is held; IsLinkedFolder asks again by name,
  // which is where a test's attribute query comes in.
  if (!folder.IsValid() || !::GetFileInformationByHandle(folder.Get(), &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      IsLinkedFolder(path))
    return {};
  return folder;
}

std::optional<AnchoredFolder> AnchorImageFolder(const std::wstring& image) {
  const size_t end = image.find_last_of(L'\\');
  if (image.empty() || end == std::wstring::npos || !HasDriveAndBackslash(image)) return std::nullopt;
  // The backslash is kept in the cut: "C:\x.exe" must give "C:\", since "C:" alone would mean the
  // current folder on that drive.
  const std::wstring folder = LongPathOf(image.substr(0, end + 1));
  AnchoredFolder anchored{HoldFolder(folder), {}};
  const std::optional<std::wstring> final = anchored.held.IsValid() ? FinalPathOf(anchored.held.Get()) : std::nullopt;
  // The folder itself is no link by now, but one of its parents may be; the final path then
  // differs from the name.
  if (!final || platform::UpperLocale(*final) != platform::UpperLocale(folder)) return std::nullopt;
  anchored.path = *final;
  return anchored;
}

std::optional<FileIdentity> IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  // The high half is widened before the shift, which a 32-bit value could not take. Halves 1 and 2
  // give 0x100000002.
  return FileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<uint64_t> FileIndexOf(HANDLE file) {
  // The system's own query of the file's internal information, which holds the index alone.
  if (const std::optional<uint64_t> index = platform::FileInternalIndex(file)) return index;
  // The slower query returns the same index, along with the volume that is dropped here.
  const std::optional<FileIdentity> identity = IdentityOf(file);
  if (!identity) return std::nullopt;
  return identity->index;
}

namespace {

// `path` opened only to ask about the file or folder it names (backup semantics open folders too);
// invalid when it cannot be opened.
platform::UniqueHandle OpenToAskAbout(const std::wstring& path) {
  // Links are followed here, unlike in LiesWhereNamed and HoldFolder: two names that lead to one
  // file give the same identity.
  return platform::UniqueHandle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

std::optional<uint64_t> FileIndexOf(const std::wstring& path) {
  const platform::UniqueHandle file = OpenToAskAbout(path);
  if (!file.IsValid()) return std::nullopt;
  return FileIndexOf(file.Get());
}

std::optional<FileIdentity> IdentityOf(const std::wstring& path) {
  const platform::UniqueHandle file = OpenToAskAbout(path);
  if (!file.IsValid()) return std::nullopt;
  return IdentityOf(file.Get());
}

std::optional<std::wstring> UsableFolder(const std::wstring& text) {
  // The form is tested before the disk is asked, because GetFileAttributesW would look up a
  // relative text in the current folder. It also ensures that `folder` is not empty when its last
  // character is read.
  if (!HasDriveAndBackslash(text) && !IsUncShare(text)) return std::nullopt;
  const DWORD attributes = ::GetFileAttributesW(text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  std::wstring folder = text;
  if (folder.back() != L'\\') folder += L'\\';
  return folder;
}

bool OnADriveThisProcessCannotSee(const std::wstring& text) {
  if (!HasDriveAndBackslash(text)) return false;
  // Asks about the root alone, "Z:\" for "Z:\Zefro", so a folder missing from a visible drive
  // gives false. A share has no drive letter and was answered above.
  return ::GetDriveTypeW(text.substr(0, 3).c_str()) == DRIVE_NO_ROOT_DIR;
}

std::optional<std::wstring> ResolveInside(const std::wstring& folder, const std::wstring& path,
                                          bool refuseLinkedFolders) {
  std::wstring root = FullPath(folder);
  const std::wstring full = FullPath(path);
  if (root.empty() || full.empty()) return std::nullopt;
  // The final backslash makes the comparison end on a whole segment: "C:\App\" is no prefix of
  // "C:\AppData\x".
  if (root.back() != L'\\') root += L'\\';
  // A path no longer than the root is refused too, so the folder itself does not count as inside.
  if (full.size() <= root.size() ||
      platform::UpperLocale(full.substr(0, root.size())) != platform::UpperLocale(root))
    return std::nullopt;
  if (refuseLinkedFolders) {
    // For the root "C:\App\" and "C:\App\a\b\f.dll" this asks about "C:\App\a" and "C:\App\a\b".
    // The root and the name after the last backslash are not asked about, and a missing folder
    // passes.
    for (size_t end = full.find(L'\\', root.size()); end != std::wstring::npos; end = full.find(L'\\', end + 1)) {
      const DWORD attributes = AttributesOf(full.substr(0, end));
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
    }
  }
  return full;
}

bool HeldFolders::HoldOnTheWay(const std::wstring& root, const std::wstring& path) {
  std::wstring start = root;
  if (!start.empty() && start.back() != L'\\') start += L'\\';
  // Goes from the outermost folder inwards, so that each parent is held before its child is opened
  // by name. `path` must begin with `root`, as only its length is used.
  for (size_t end = path.find(L'\\', start.size()); end != std::wstring::npos; end = path.find(L'\\', end + 1)) {
    const std::wstring folder = path.substr(0, end);
    // Entered before the folder is held; both early returns below take the entry out again, so
    // that a later call tries the folder anew instead of skipping it as held.
    if (!paths_.insert(platform::UpperLocale(folder)).second) continue;
    // Only these two errors mean missing. A folder that exists but cannot be queried goes on to
    // HoldFolder, whose failure fails the way.
    if (::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES &&
        (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
      paths_.erase(platform::UpperLocale(folder));
      missing_.insert(platform::UpperLocale(folder));
      return true;
    }
    platform::UniqueHandle held = HoldFolder(folder);
    if (!held.IsValid()) {
      paths_.erase(platform::UpperLocale(folder));
      return false;
    }
    Keep(folder, std::move(held));
  }
  return true;
}

void HeldFolders::Keep(const std::wstring& path, platform::UniqueHandle folder) {
  // The raw handle is noted before the move empties `folder`. Keeping a path twice makes the newer
  // handle the one found, while the older stays open until Clear.
  byPath_[platform::UpperLocale(WithoutFinalBackslash(path))] = folder.Get();
  handles_.push_back(std::move(folder));
}

// The handle is lent: the caller must not close it or use it after Clear.
HANDLE HeldFolders::HandleOf(const std::wstring& path) const {
  const auto held = byPath_.find(platform::UpperLocale(WithoutFinalBackslash(path)));
  return held != byPath_.end() ? held->second : nullptr;
}

bool HeldFolders::WayWasMissing(const std::wstring& path) const {
  const std::wstring upper = platform::UpperLocale(path);
  // Tries each leading part that ends before a backslash, so `path` itself is not looked up. The
  // parts are compared as text, so the path must be spelled as it was for HoldOnTheWay, but for
  // case.
  for (size_t end = upper.find(L'\\'); end != std::wstring::npos; end = upper.find(L'\\', end + 1))
    if (missing_.count(upper.substr(0, end))) return true;
  return false;
}

void HeldFolders::Clear() {
  // The borrowed handles are forgotten before their owners close them. Emptying the two sets as
  // well lets the next run hold every folder afresh.
  byPath_.clear();
  handles_.clear();
  paths_.clear();
  missing_.clear();
}

std::optional<int64_t> FileSizeOf(const std::wstring& path) {
  // The attributes hold the size: no handle to open, and a passing lock on the file cannot hide it.
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes) ||
      (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  // The high half counts units of 4 GiB: high 1 and low 5 give 4294967301.
  return (int64_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;
}

void SetRunningImageCheckForTesting(RunningImageCheck check) { g_runningImage = std::move(check); }

bool IsTheRunningImage(HANDLE file) {
  // The system is asked even when a test hook is set, since the hook is given that answer.
  const bool system = platform::IsFileOfImage(::GetModuleHandleW(nullptr), file);
  return g_runningImage ? g_runningImage(file, system) : system;
}

RunningImageFile OpenRunningImageFile(const std::wstring& heldFolder) {
  RunningImageFile image;
  const std::wstring named = RunningImagePath();
  if (named.empty()) return image;
  image.path = named;
  // Only the folder is replaced: with "D:\Zefro" held, an image named "C:\Link\zefro.exe" is
  // looked for as "D:\Zefro\zefro.exe".
  if (!heldFolder.empty()) {
    image.path = heldFolder;
    if (image.path.back() != L'\\') image.path += L'\\';
    image.path += platform::ExtractFileName(named);
  }
  // Without FILE_SHARE_WRITE nobody can open the file for writing while this handle lives, so what
  // is read from it stays the same.
  image.file.Reset(::CreateFileW(image.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // Proved through the handle already open, so the name cannot lead elsewhere between the check
  // and the use. On a mismatch the handle goes but `path` stays, so callers must test the handle.
  if (image.file.IsValid() && !IsTheRunningImage(image.file.Get())) image.file.Reset();
  return image;
}

bool IsTheRunningUpdater(const std::wstring& path) {
  // Only a file of the image's own size can be it: most files need no handle. The size is kept once
  // it was had from the image's very file, unless a test stands for another image.
  static std::optional<int64_t> kept;
  std::optional<int64_t> imageSize = kept;
  if (!imageSize || g_imageName || g_runningImage) {
    const RunningImageFile image = OpenRunningImageFile();
    LARGE_INTEGER size = {};
    imageSize.reset();
    if (image.file.IsValid() && ::GetFileSizeEx(image.file.Get(), &size)) imageSize = size.QuadPart;
    // A failure stores nothing, so the next call asks again.
    if (!g_imageName && !g_runningImage) kept = imageSize;
  }
  // A missing file or a folder has no size and so differs from a known one. When the image's size
  // is unknown, the test is skipped and the handle decides.
  if (imageSize && FileSizeOf(path) != imageSize) return false;
  // Links are followed, so a link to the updater counts as the updater. A file that cannot be
  // opened for reading gives false.
  platform::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  return file.IsValid() && IsTheRunningImage(file.Get());
}

bool IsLinkedFolder(const std::wstring& path) {
  // The backslash is taken off because a path ending in one can be resolved through the link to
  // its target, whose attributes would not show the link.
  const DWORD attributes = AttributesOf(WithoutFinalBackslash(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool InsideWindowsFolder(const std::wstring& path) {
  wchar_t windows[MAX_PATH + 1] = {};
  const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH + 1);
  // A Windows folder that cannot be had gives the stricter answer.
  if (n == 0 || n > MAX_PATH) return true;
  const std::wstring root = platform::UpperLocale(WithoutFinalBackslash(LongPath(windows)));
  const std::wstring full = platform::UpperLocale(WithoutFinalBackslash(LongPath(path)));
  if (root.empty()) return true;
  // A path that cannot be resolved counts as outside, whereas an unknown Windows folder counts as
  // inside.
  if (full.empty() || full.compare(0, root.size(), root) != 0) return false;
  // With "C:\WINDOWS", 10 characters long, "C:\WINDOWS\X" has a backslash at index 10 and is
  // inside, while "C:\WINDOWS2" has "2" there and is not. The last test is for a root that already
  // ends in its backslash, as a drive's does.
  return full.size() == root.size() || full[root.size()] == L'\\' || root.back() == L'\\';
}
