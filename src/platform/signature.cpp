/*
 * Reads the headers of program files and mapped images to tell whether they carry a signature, and
 * has WinVerifyTrust judge a signature and name its signer. File checks go through positioned
 * reads, so they do not depend on where the file pointer stands. The handle to the running
 * program's own file is process-wide state: HoldOwnProgramFile sets it and OwnProgramFile hands it
 * out. IsFileOfImage ties an open file to a mapped image through the system's own comparison.
 */
#include "platform/signature.h"

#include "platform/elevation.h"
#include "platform/handles.h"
#include "platform/text.h"

#include <softpub.h>
#include <wintrust.h>

#include <cstring>

namespace platform {

namespace {

// The offset travels in the OVERLAPPED structure, so no seek is needed; on a synchronous handle
// the read still moves the file pointer. A short read, as at the end of the file, counts as
// failure.
bool ReadAt(HANDLE file, uint32_t offset, void* into, DWORD size) {
  OVERLAPPED at = {};
  at.Offset = offset;
  DWORD got = 0;
  return ::ReadFile(file, into, size, &got, &at) && got == size;
}

}  // namespace

bool CarriesSignature(HANDLE file) {
  if (!IsProgramImage(file)) return false;
  uint32_t peOffset = 0;
  uint16_t magic = 0;
  // The optional header follows the PE signature and the 20-byte file header; its data directories
  // start 96 bytes in for a 32-bit image and 112 for a 64-bit one, the certificate table 4th of them.
  if (!ReadAt(file, 0x3C, &peOffset, 4) || !ReadAt(file, peOffset + 24, &magic, 2)) return false;
  // With peOffset 240 the optional header starts at 264, and a 64-bit image has its directories at
  // 376. Entries are 8 bytes and the certificate table has index 4, so it is read at 408.
  const uint32_t directories = peOffset + 24 + (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? 112 : 96);
  IMAGE_DATA_DIRECTORY certificates = {};
  if (!ReadAt(file, directories + IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY), &certificates,
              sizeof certificates))
    return false;
  return certificates.VirtualAddress != 0 && certificates.Size != 0;
}

// No length is passed in, so the caller must supply memory that holds the complete headers.
bool ImageCarriesSignature(const void* image) {
  const BYTE* base = static_cast<const BYTE*>(image);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
  const BYTE* nt = base + dos->e_lfanew;
  if (reinterpret_cast<const IMAGE_NT_HEADERS32*>(nt)->Signature != IMAGE_NT_SIGNATURE) return false;
  // Magic is the first field of the optional header in both layouts, so it can be read through the
  // 32-bit type before the layout is known.
  const WORD magic = reinterpret_cast<const IMAGE_NT_HEADERS32*>(nt)->OptionalHeader.Magic;
  DWORD directoryCount = 0;
  const IMAGE_DATA_DIRECTORY* directories = nullptr;
  if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    const auto& optional = reinterpret_cast<const IMAGE_NT_HEADERS64*>(nt)->OptionalHeader;
    directoryCount = optional.NumberOfRvaAndSizes;
    directories = optional.DataDirectory;
  } else {
    const auto& optional = reinterpret_cast<const IMAGE_NT_HEADERS32*>(nt)->OptionalHeader;
    directoryCount = optional.NumberOfRvaAndSizes;
    directories = optional.DataDirectory;
  }
  // The count comes first: an image may declare fewer directories, and then the entry at this
  // index does not exist.
  return directoryCount > IMAGE_DIRECTORY_ENTRY_SECURITY && directories[IMAGE_DIRECTORY_ENTRY_SECURITY].Size != 0;
}

bool IsFileOfImage(const void* image, HANDLE file) {
  if (image == nullptr || file == nullptr || file == INVALID_HANDLE_VALUE) return false;
  // Exported by ntdll on every version of Windows NT, which every process has loaded.
  using AreMappedFilesTheSame = LONG(NTAPI*)(PVOID fileMappedAsImage, PVOID fileMappedAsData);
  auto same = reinterpret_cast<AreMappedFilesTheSame>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtAreMappedFilesTheSame")));
  if (same == nullptr) return false;
  UniqueHandle mapping(::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.IsValid()) return false;  // an empty file, a folder, or a handle without read access
  // One byte is enough, since the view only has to identify the file behind it.
  void* view = ::MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 1);
  if (view == nullptr) return false;
  const bool isIt = same(const_cast<void*>(image), view) == 0;  // STATUS_SUCCESS
  ::UnmapViewOfFile(view);
  return isIt;
}

namespace {
// The invalid value means that no file is held; the handle is not closed in this code.
HANDLE g_ownProgramFile = INVALID_HANDLE_VALUE;
}  // namespace

void HoldOwnProgramFile(const std::wstring& image) {
  // Once a file is held, later calls change nothing. After a failed open the value is still
  // invalid, so another call tries again.
  if (g_ownProgramFile != INVALID_HANDLE_VALUE || image.empty()) return;
  // Others may read it, and rename it as Zefro does when it replaces the updater after a run (the
  // handle keeps reading the same file), but never write it or take it for themselves alone.
  g_ownProgramFile = ::CreateFileW(image.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE OwnProgramFile() { return g_ownProgramFile; }

bool IsProgramImage(HANDLE file) {
  char mz[2] = {};
  uint32_t peOffset = 0;
  char pe[4] = {};
  // The && chain stops at the first failed read or mismatch, so peOffset is used only after it has
  // been read.
  return ReadAt(file, 0, mz, 2) && mz[0] == 'M' && mz[1] == 'Z' && ReadAt(file, 0x3C, &peOffset, 4) &&
         ReadAt(file, peOffset, pe, 4) && std::memcmp(pe, "PE\0\0", 4) == 0;
}

SignatureCheck CheckSignature(const std::wstring& path, HANDLE file) {
  SignatureCheck check;
  // This answer stands for the early returns below, until WinVerifyTrust gives its own.
  check.result = TRUST_E_PROVIDER_UNKNOWN;
  UniqueModule wintrust(LoadSystemLibrary(L"wintrust.dll"));
  if (!wintrust.IsValid()) return check;
  auto find = [&](const char* name) { return reinterpret_cast<void*>(::GetProcAddress(wintrust.Get(), name)); };
  auto verify = reinterpret_cast<decltype(&::WinVerifyTrust)>(find("WinVerifyTrust"));
  auto providerData = reinterpret_cast<decltype(&::WTHelperProvDataFromStateData)>(find("WTHelperProvDataFromStateData"));
  auto signerOf = reinterpret_cast<decltype(&::WTHelperGetProvSignerFromChain)>(find("WTHelperGetProvSignerFromChain"));
  if (verify == nullptr || providerData == nullptr || signerOf == nullptr) return check;

  WINTRUST_FILE_INFO fileInfo = {};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  fileInfo.hFile = file;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  // VERIFY keeps the provider's state open after the call, so that the signer can be looked up in
  // it. The CLOSE call below must follow to release it.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust that there is no interactive user.
  check.result = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (data.hWVTStateData != nullptr) {
    CRYPT_PROVIDER_DATA* provider = providerData(data.hWVTStateData);
    // Index 0 and FALSE ask for the first signer itself, not for a countersigner such as a
    // timestamp.
    CRYPT_PROVIDER_SGNR* signer = provider != nullptr ? signerOf(provider, 0, FALSE, 0) : nullptr;
    if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain != nullptr &&
        signer->pasCertChain[0].pCert != nullptr) {
      const CERT_CONTEXT* certificate = signer->pasCertChain[0].pCert;
      // The bytes are copied because the certificate belongs to the state that is closed below.
      // They are filled in even when the result is an error, so a signer alone does not mean that
      // the signature verified.
      check.signer.assign(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  // The return value is dropped on purpose: check.result must keep the answer of the verification.
  verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return check;
}

}  // namespace platform
