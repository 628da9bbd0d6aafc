// Deletions and attribute changes through checked handles.
#include "engine/checked_changes.h"

#include "engine/files.h"
#include "engine/paths.h"
#include "platform/handles.h"
#include "platform/native_files.h"
#include "platform/text.h"

namespace {

HandleFactsQuery g_handleFacts;
DispositionExRefusal g_dispositionExRefusal;

// The class and flags of the extended disposition, which older headers lack.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDeleteFlag = 0x1, kPosixSemanticsFlag = 0x2, kIgnoreReadOnlyFlag = 0x10;
struct DispositionEx {
  DWORD flags;
};

std::optional<HandleFacts> FactsOf(HANDLE file, const std::wstring& path) {
  std::optional<HandleFacts> facts;
  // Not GetFileInformationByHandle: it also asks for the volume's serial number, which under Wine
  // costs several times a deletion by name; these two ask only the file.
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
      ::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
    facts = HandleFacts{basic.FileAttributes, standard.NumberOfLinks};
  return g_handleFacts ? g_handleFacts(path, file, facts) : facts;
}

// What may stand at the name: a file that the run named must be that file itself, while a link at
// a name of the updater's own is another program's doing and goes as itself.
enum class AtTheName { NamedFile, Leftover };

// Opens the file at `path` as itself (a reparse point is opened, never followed), for deletion and
// for its attributes, sharing everything so that a reader's handle does not keep it, waiting out
// passing locks. Refused as ERROR_CANT_ACCESS_FILE when it is a folder, a reparse point that the
// run named, or does not lie where it is named. A file in a folder that the run holds is opened
// relative to that folder's handle, and lies where named by that alone: its final path, which
// costs more than the deletion under Wine, is not read.
DWORD OpenChecked(const std::wstring& path, AtTheName what, platform::UniqueHandle& file, HandleFacts& facts,
                  bool waitOutLocks = true) {
  constexpr DWORD kAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE heldFolder = HeldFolderOf(path);
  auto open = [&] {
    file.Reset(heldFolder != nullptr
                   ? platform::OpenInFolder(heldFolder, platform::ExtractFileName(path), kAccess, kShare)
                   : ::CreateFileW(path.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    return file.IsValid() ? TRUE : FALSE;
  };
  const DWORD error = waitOutLocks ? WithLockRetries(open) : open() ? 0 : ::GetLastError();
  if (error != 0) return error;
  const std::optional<HandleFacts> found = FactsOf(file.Get(), path);
  if (!found) return ::GetLastError() != 0 ? ::GetLastError() : DWORD{ERROR_CANT_ACCESS_FILE};
  facts = *found;
  const bool link = (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) || (link && what == AtTheName::NamedFile) ||
      (heldFolder == nullptr && !LiesWhereNamed(file.Get(), path))) {
    file.Reset();
    return ERROR_CANT_ACCESS_FILE;
  }
  return 0;
}

// True when the attribute of the file open as `file` may be cleared: it has no other name, or its
// only other name is the run's own backup link between an installed file and its `.old`.
bool AttributeIsOnlyThisFiles(HANDLE file, const std::wstring& path, const HandleFacts& facts) {
  if (facts.links <= 1) return true;
  if (facts.links > 2) return false;
  const std::optional<FileIdentity> self = IdentityOf(file);
  if (!self) return false;
  constexpr size_t kOld = 4;  // ".old"
  const bool isBackup = path.size() > kOld && platform::UpperLocale(path.substr(path.size() - kOld)) == L".OLD";
  const std::wstring otherName = isBackup ? path.substr(0, path.size() - kOld) : path + L".old";
  // Opened as itself: a symbolic link at that name to the file would pass for the run's own link,
  // while the file's second name lies elsewhere.
  platform::UniqueHandle other(::CreateFileW(otherName.c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!other.IsValid()) return false;
  const std::optional<HandleFacts> otherFacts = FactsOf(other.Get(), otherName);
  if (!otherFacts || (otherFacts->attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) return false;
  return IdentityOf(other.Get()) == self;
}

BOOL SetAttributesThrough(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic = {};  // times left at zero stay as they are
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
}

// Marks the checked file for deletion through its handle: the name goes when the handle closes.
DWORD MarkForDeletion(HANDLE file, const std::wstring& path, const HandleFacts& facts) {
  DWORD error = g_dispositionExRefusal ? g_dispositionExRefusal(file) : 0;
  if (error == 0) {
    // Never the attribute: another name of the file would lose it too.
    DispositionEx disposition{kDeleteFlag | kPosixSemanticsFlag | kIgnoreReadOnlyFlag};
    if (::SetFileInformationByHandle(file, kFileDispositionInfoEx, &disposition, sizeof disposition)) return 0;
    error = ::GetLastError();
  }
  // Only a system or a volume without these flags falls back; any other refusal (a loaded program,
  // access denied) is the deletion's answer.
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) return error;
  const bool readOnly = (facts.attributes & FILE_ATTRIBUTE_READONLY) != 0;
  const DWORD cleared = facts.attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (readOnly) {
    if (!AttributeIsOnlyThisFiles(file, path, facts)) return ERROR_ACCESS_DENIED;
    if (!SetAttributesThrough(file, cleared)) return ::GetLastError();
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};  // its one member, which the headers rename
  if (::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) return 0;
  error = ::GetLastError();
  if (readOnly) SetAttributesThrough(file, facts.attributes);  // the file stays as it was
  return error;
}

DWORD Remove(const std::wstring& path, AtTheName what, bool waitOutLocks = true) {
  platform::UniqueHandle file;
  HandleFacts facts;
  if (const DWORD error = OpenChecked(path, what, file, facts, waitOutLocks)) return error;
  return MarkForDeletion(file.Get(), path, facts);
}

}  // namespace

void SetHandleFactsQueryForTesting(HandleFactsQuery query) { g_handleFacts = std::move(query); }
void SetDispositionExRefusalForTesting(DispositionExRefusal refusal) { g_dispositionExRefusal = std::move(refusal); }

DWORD RemoveFile(const std::wstring& path) { return Remove(path, AtTheName::NamedFile); }

DWORD RemoveLeftover(const std::wstring& path) { return Remove(path, AtTheName::Leftover); }

DWORD RemoveFileOnce(const std::wstring& path) { return Remove(path, AtTheName::NamedFile, false); }

void ClearReadOnly(const std::wstring& path) {
  platform::UniqueHandle file;
  HandleFacts facts;
  if (OpenChecked(path, AtTheName::NamedFile, file, facts) != 0 || !(facts.attributes & FILE_ATTRIBUTE_READONLY) ||
      !AttributeIsOnlyThisFiles(file.Get(), path, facts))
    return;
  SetAttributesThrough(file.Get(), facts.attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}
