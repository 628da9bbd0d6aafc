/*
 * Opens files, links them and reads their index through ntdll calls that work on open handles.
 * Calls() looks the functions up once and keeps them for the life of the process. OpenInFolder and
 * LinkThrough first make sure that the whole set was found and that a name relative to a folder is
 * a plain leaf name, then build the native structures and pass the status through Succeeded, which
 * turns a failure into a Win32 last error. FileInternalIndex needs one function only and reports
 * failure by an empty result.
 */
#include "platform/native_files.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// The system writes into this block, so the order and size of its fields must stay as the native
// interface lays them out.
struct IoStatus {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
// Both lengths count bytes, not characters, and `length` leaves out any terminator.
struct NtName {
  USHORT length, maximumLength;
  wchar_t* buffer;
};
struct ObjectAttributes {
  ULONG length;
  HANDLE rootDirectory;
  NtName* objectName;
  ULONG attributes;
  void* securityDescriptor;
  void* securityQualityOfService;
};

using CreateFileFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*, IoStatus*, LARGE_INTEGER*, ULONG, ULONG,
                                  ULONG, ULONG, void*, ULONG);
using SetInformationFn = LONG(NTAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
using QueryInformationFn = LONG(NTAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
using ToNtNameFn = BOOLEAN(NTAPI*)(const wchar_t*, NtName*, wchar_t**, void*);
using FreeNtNameFn = void(NTAPI*)(NtName*);
using ToErrorFn = ULONG(NTAPI*)(LONG);

// The calls of ntdll, found once.
struct Native {
  CreateFileFn createFile;
  SetInformationFn setInformation;
  QueryInformationFn queryInformation;
  ToNtNameFn toNtName;
  FreeNtNameFn freeNtName;
  ToErrorFn toError;
  bool Found() const {
    return createFile && setInformation && queryInformation && toNtName && freeNtName && toError;
  }
};

// The static is filled on the first call, and C++ makes other threads wait until it is. A function
// that was not found stays null, which Found() reports.
const Native& Calls() {
  static const Native calls = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto find = [ntdll](const char* name) {
      return ntdll != nullptr ? reinterpret_cast<void*>(::GetProcAddress(ntdll, name)) : nullptr;
    };
    return Native{reinterpret_cast<CreateFileFn>(find("NtCreateFile")),
                  reinterpret_cast<SetInformationFn>(find("NtSetInformationFile")),
                  reinterpret_cast<QueryInformationFn>(find("NtQueryInformationFile")),
                  reinterpret_cast<ToNtNameFn>(find("RtlDosPathNameToNtPathName_U")),
                  reinterpret_cast<FreeNtNameFn>(find("RtlFreeUnicodeString")),
                  reinterpret_cast<ToErrorFn>(find("RtlNtStatusToDosError"))};
  }();
  return calls;
}

// Sets the error of a failed status; true for a success.
bool Succeeded(const Native& calls, LONG status) {
  // An NTSTATUS is signed: errors and warnings have the top bit set and so are negative, while
  // success and informational codes are not.
  if (status >= 0) return true;
  ::SetLastError(calls.toError(status));
  return false;
}

// A name that stays inside the folder it is given relative to.
bool IsLeafName(const std::wstring& name) {
  // The colon is refused because it would name a drive or an alternate stream. The size limit
  // keeps the byte count within the USHORT of NtName: 0xFFF0 bytes are 32760 characters.
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/:") == std::wstring::npos &&
         name.size() * sizeof(wchar_t) <= 0xFFF0;
}

}  // namespace

HANDLE OpenInFolder(HANDLE folder, const std::wstring& name, DWORD access, DWORD share) {
  const Native& calls = Calls();
  if (!calls.Found()) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
  }
  if (!IsLeafName(name)) {
    ::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // The structure only points at the characters of `name`, which outlives the call; the const_cast
  // is there because the field is not const.
  NtName ntName{static_cast<USHORT>(name.size() * sizeof(wchar_t)), static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                const_cast<wchar_t*>(name.c_str())};
  constexpr ULONG kCaseInsensitive = 0x40;
  // With `folder` as the root directory, the system looks the name up from that handle and not
  // from a path.
  ObjectAttributes attributes{sizeof(ObjectAttributes), folder, &ntName, kCaseInsensitive, nullptr, nullptr};
  constexpr ULONG kOpen = 1;
  constexpr ULONG kSynchronousIo = 0x20, kNonDirectory = 0x40, kOpenReparsePoint = 0x200000;
  HANDLE file = nullptr;
  IoStatus status = {};
  // Synchronous mode requires the SYNCHRONIZE right, so it is added to whatever access the caller
  // asked for.
  if (!Succeeded(calls, calls.createFile(&file, access | SYNCHRONIZE, &attributes, &status, nullptr, 0, share, kOpen,
                                         kSynchronousIo | kNonDirectory | kOpenReparsePoint, nullptr, 0)))
    return INVALID_HANDLE_VALUE;
  return file;
}

BOOL LinkThrough(HANDLE file, HANDLE folder, const std::wstring& link) {
  const Native& calls = Calls();
  if (!calls.Found()) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  if (folder != nullptr && !IsLeafName(link)) {
    ::SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  NtName converted = {};
  // A full path has to be put into native form first. The conversion allocates `converted`, which
  // is freed once its characters have been copied into the request.
  if (folder == nullptr && !calls.toNtName(link.c_str(), &converted, nullptr, nullptr)) {
    ::SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  const wchar_t* name = folder != nullptr ? link.c_str() : converted.buffer;
  // Counted in bytes without the terminator; the buffer below holds the fixed part, the name and
  // one spare zero character.
  const ULONG nameBytes = folder != nullptr ? static_cast<ULONG>(link.size() * sizeof(wchar_t)) : converted.length;
  // FILE_LINK_INFORMATION, which the headers lack, is laid out as FILE_RENAME_INFO.
  std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // A name that is already taken makes the call fail, and the existing file stays as it is.
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = folder;
  info->FileNameLength = nameBytes;
  std::memcpy(info->FileName, name, nameBytes);
  if (folder == nullptr) calls.freeNtName(&converted);
  constexpr int kFileLinkInformation = 11;
  IoStatus status = {};
  return Succeeded(calls, calls.setInformation(file, &status, buffer.data(), static_cast<ULONG>(buffer.size()),
                                               kFileLinkInformation))
             ? TRUE
             : FALSE;
}

std::optional<uint64_t> FileInternalIndex(HANDLE file) {
  const Native& calls = Calls();
  // Tests its own function alone, so the index can still be read when another one is missing.
  if (calls.queryInformation == nullptr) return std::nullopt;
  constexpr int kFileInternalInformation = 6;
  LARGE_INTEGER index = {};
  IoStatus status = {};
  if (calls.queryInformation(file, &status, &index, sizeof index, kFileInternalInformation) < 0) return std::nullopt;
  return static_cast<uint64_t>(index.QuadPart);
}

}  // namespace platform
