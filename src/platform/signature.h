// Authenticode signatures, as Windows checks them, offline.
#pragma once

#include "platform/win.h"

#include <string>
#include <vector>

namespace platform {

struct SignatureCheck {
  // What WinVerifyTrust answered: 0 (valid, chain trusted), CERT_E_UNTRUSTEDROOT (valid, the chain
  // ends in a root this machine does not trust, as a self-signed certificate's does),
  // TRUST_E_NOSIGNATURE, TRUST_E_BAD_DIGEST (altered after signing), or another trust error.
  LONG result = TRUST_E_NOSIGNATURE;
  // The signer's certificate as encoded (DER), when the signature names one.
  std::vector<BYTE> signer;
};

// Checks the signature of `path`, read through `file` when it is given (an open handle with read
// access). No user interface, no revocation check, and no download: an offline machine never waits.
// Loads wintrust from the system folder; without it, the answer is TRUST_E_PROVIDER_UNKNOWN.
SignatureCheck CheckSignature(const std::wstring& path, HANDLE file = nullptr);

// True when the program or library open as `file` has a certificate table, where an Authenticode
// signature lives. False for a file without one, which is unsigned; no library is loaded to tell.
bool CarriesSignature(HANDLE file);

// The same question asked of an image's headers in memory: a loaded module (the running program's
// is GetModuleHandleW(nullptr)), or a program file's bytes. Whatever happens to the file later, the
// running program's answer stays the one its loader mapped.
bool ImageCarriesSignature(const void* image);

// True when `file` (open with read access) is the very file that `image` was mapped from (a loaded
// module: the running program's is GetModuleHandleW(nullptr)), under whatever name it was opened:
// the system compares the files behind the image and behind a mapping of `file`
// (NtAreMappedFilesTheSame, which the loader itself uses), so that no name stands between them. A
// copy of the same bytes is another file; a hard link to it is the same file.
bool IsFileOfImage(const void* image, HANDLE file);

// Opens the running program's own file (`image`, the name the system gave the image when it mapped
// it) for reading, once, and keeps it open for the life of the process, shared for reading and
// renaming only: no program can then take the file alone, which would keep the run from opening
// it to verify its signature, nor write it. Called at start-up, before anything else can hold the
// file.
void HoldOwnProgramFile(const std::wstring& image);
// That handle; INVALID_HANDLE_VALUE when it was never opened or could not be.
HANDLE OwnProgramFile();

// True when the file starts with the headers of a program or library (MZ, then PE at the offset
// that the MZ header gives), whatever its name.
bool IsProgramImage(HANDLE file);

}  // namespace platform
