// What the paths that the updater takes from the registry and the manifest mean once resolved: the
// updater may run elevated, and both sources can be written by any program the user runs.
#pragma once

#include "platform/handles.h"
#include "platform/win.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

// A folder from the registry as the updater uses it: absolute (a drive and a backslash, or a UNC
// share), naming an existing folder, with its final backslash. Nothing for an empty, relative or
// drive-relative text, one naming a file, or a missing folder.
std::optional<std::wstring> UsableFolder(const std::wstring& text);

// True when `text` names a folder on a drive letter that this process cannot see at all, as an
// elevated process does not see the network drives that the user mapped without elevation.
bool OnADriveThisProcessCannotSee(const std::wstring& text);

// `path`, resolved as Windows resolves it (".\", "..", trailing dots and blanks), when it lies
// inside `folder` (resolved too); nothing otherwise. With `refuseLinkedFolders`, also nothing when
// a folder between `folder` and the file is a reparse point (a junction or a symbolic link), which
// could send the file anywhere on the machine.
std::optional<std::wstring> ResolveInside(const std::wstring& folder, const std::wstring& path,
                                          bool refuseLinkedFolders);

// The whole length in bytes of the file; nothing when `path` names no file (a folder is none).
std::optional<int64_t> FileSizeOf(const std::wstring& path);

// Which file or folder a path names, whatever its spelling: its volume and its index there.
struct FileIdentity {
  DWORD volume = 0;
  uint64_t index = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::wstring& path);  // nothing when it cannot be opened
std::optional<FileIdentity> IdentityOf(HANDLE file);
// The file's index on its volume alone: files whose indexes differ are different files. Under Wine
// the volume's serial number that an identity holds costs a query of the volume each time (about
// half a millisecond, more than preparing a small file's copy), the index almost nothing.
std::optional<uint64_t> FileIndexOf(HANDLE file);
std::optional<uint64_t> FileIndexOf(const std::wstring& path);  // nothing when it cannot be opened

// The file that the running process was created from, as QueryFullProcessImageNameW names it: the
// name the system resolved, every link on its way followed, when it mapped the image, which no
// program can re-point since. Empty when it cannot be had.
std::wstring RunningImagePath();
// Tests stand for an image started through a link (which Wine cannot make) by changing the system's
// answer; nothing when the call failed. Empty restores the system's.
using ImageNameQuery = std::function<std::optional<std::wstring>(std::optional<std::wstring> system)>;
void SetImageNameQueryForTesting(ImageNameQuery query);

// The folder of the running image, held as HoldFolder holds it so that nobody can rename it and put
// a link in its place, with its final path, which must be the image's folder as named: a folder of
// that name re-pointed since the image was mapped leads elsewhere, and gives nothing. `image` is the
// image's file (RunningImagePath, or the updater that a test names).
struct AnchoredFolder {
  platform::UniqueHandle held;
  std::wstring path;  // the final path, without a final backslash but for a drive's root
};
std::optional<AnchoredFolder> AnchorImageFolder(const std::wstring& image);

// True when the file open as `file` (with read access) is the very file that the running image was
// mapped from, whatever name it was opened by (platform::IsFileOfImage): a file that a link
// re-pointed since the image was mapped leads to, or a copy of the image's bytes, is not.
bool IsTheRunningImage(HANDLE file);
// Tests stand for the image of a signed updater (the test program is none) by changing the
// system's answer, given with the handle. Empty restores the system's.
using RunningImageCheck = std::function<bool(HANDLE file, bool system)>;
void SetRunningImageCheckForTesting(RunningImageCheck check);

// The running image's own file, whose signature says what a signed updater trusts: opened by the
// name the system gives the image (RunningImagePath), in `heldFolder` when one is given (elevated,
// the anchored folder's final path), as itself (never through a link), for reading, shared for
// reading and renaming only. No handle when it cannot be opened there or is not the very file that
// the image was mapped from (IsTheRunningImage), so that no name re-pointed since the image was
// mapped can give the updater another certificate.
struct RunningImageFile {
  platform::UniqueHandle file;
  std::wstring path;  // the name it was opened by
};
RunningImageFile OpenRunningImageFile(const std::wstring& heldFolder = {});

// True when `path` is the running updater's own file, however it is spelled (another letter case,
// a short name, trailing dots, another hard link): the very file that the image was mapped from
// (IsTheRunningImage), never a file found by the name the updater was started by.
bool IsTheRunningUpdater(const std::wstring& path);

// True when the folder at `path` is itself a reparse point (a junction or a symbolic link).
bool IsLinkedFolder(const std::wstring& path);

// True when `path` is the Windows folder or lies inside it, compared once both are resolved (".",
// "..", short names), in any letter case, on a whole path segment ("C:\Windows2" is outside).
bool InsideWindowsFolder(const std::wstring& path);

// The long form of `path` once resolved (GetFullPathNameW, then GetLongPathNameW where it exists),
// without a final backslash but for a drive's root. Neither resolves a link.
std::wstring LongPathOf(const std::wstring& path);

// Where the file or folder open as `file` lies, as the system names it once every link on the way
// is followed (GetFinalPathNameByHandleW), as a drive path without the "\\?\" prefix and without a
// final backslash but for a drive's root. Nothing when the query fails, and for a path on a share
// (UNC) or on a volume without a drive letter (a volume GUID), which no drive path names.
std::optional<std::wstring> FinalPathOf(HANDLE file);

// Opens the folder at `path` as itself, never through a link, to be held while the run relies on
// it: listing and traversing it, sharing reading and writing but not deletion, so that nobody can
// rename or remove it, and so put a link in its place, while the handle is open. An invalid handle
// when it cannot be opened, is not a folder, or is a reparse point (a junction or a symbolic link).
platform::UniqueHandle HoldFolder(const std::wstring& path);

// While required (an elevated run), whether the file open as `file` lies at `path` as the system
// names it: its final path is the long form of `path`, ignoring case. A folder that the run holds
// can still be made a junction in place, so the files that the run creates and renames are checked
// through their handles before they are written and before they are renamed. Always true while not
// required, and for a name that holds nothing (the step then fails on its own).
bool LiesWhereNamed(HANDLE file, const std::wstring& path);
bool LiesWhereNamed(const std::wstring& path);  // the file or folder at `path`, opened as itself
class HeldFolders;
// While required, `held` (when given) names the folders that the run holds: a file directly in one
// of them is opened relative to that folder's handle (HeldFolderOf).
class FilesMustLieWhereNamed {
 public:
  explicit FilesMustLieWhereNamed(bool required, const HeldFolders* held = nullptr);
  ~FilesMustLieWhereNamed();
  FilesMustLieWhereNamed(const FilesMustLieWhereNamed&) = delete;
  FilesMustLieWhereNamed& operator=(const FilesMustLieWhereNamed&) = delete;
};

// The folders that a run holds (HoldFolder) until its last change; each folder on a way once.
class HeldFolders {
 public:
  // Keeps `folder`, held, as the folder at `path` (a final path, with or without its backslash).
  void Keep(const std::wstring& path, platform::UniqueHandle folder);
  // The handle of the held folder at `path` (any case, with or without its final backslash);
  // nullptr when that folder is not held.
  HANDLE HandleOf(const std::wstring& path) const;
  // Holds every existing folder between `root` (held already) and the file at `path`, below it;
  // false when one of them cannot be held, a link among them. A missing folder ends the way: the
  // run creates none, and the file fails at its turn.
  bool HoldOnTheWay(const std::wstring& root, const std::wstring& path);
  // True when a folder on the way to `path` was missing when the way was held: it may have been made
  // since by another program, a link among them, and was never held, so that there is nothing of
  // the run's to delete there.
  bool WayWasMissing(const std::wstring& path) const;
  void Clear();

 private:
  std::set<std::wstring> paths_;    // upper-cased
  std::set<std::wstring> missing_;  // upper-cased: the first missing folder of a way
  std::vector<platform::UniqueHandle> handles_;
  std::map<std::wstring, HANDLE> byPath_;  // upper-cased, without the final backslash; owned in handles_
};
// While files must lie where named: the handle of the held folder that holds the file at `path`
// directly. Opened relative to it by its own name, as itself (platform::OpenInFolder), the file is
// an entry of that folder, which nobody can rename or put a link in place of while it is held: it
// lies where named with no final path to read. nullptr when not required or not held.
HANDLE HeldFolderOf(const std::wstring& path);
// Gives the file open as `file` the second name `link` through that handle, made relative to the
// held folder that holds it (HeldFolderOf) when there is one: a folder of the run's that was
// emptied and made a mount point since cannot send the name elsewhere. FALSE with the error set.
BOOL GiveSecondName(HANDLE file, const std::wstring& link);

// The attribute query behind ResolveInside's, IsLinkedFolder's and HoldFolder's checks of linked
// folders; tests replace it, since Wine makes no junctions (it follows a Unix symbolic link without
// showing it as a reparse point). Empty restores GetFileAttributesW.
using AttributeQuery = std::function<DWORD(const std::wstring& path)>;
void SetAttributeQueryForTesting(AttributeQuery query);

// The final-path query behind FinalPathOf: given the handle and what the system answered (with its
// "\\?\" prefix), the answer to use. Tests replace it to stand for links that Wine cannot make, and
// since Wine's GetFinalPathNameByHandleW need not answer as Windows' does. Empty: the system's.
using FinalPathQuery = std::function<std::optional<std::wstring>(HANDLE file, std::optional<std::wstring> system)>;
void SetFinalPathQueryForTesting(FinalPathQuery query);
