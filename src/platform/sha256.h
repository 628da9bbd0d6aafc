// SHA-256 digests through the CryptoAPI of advapi32, which every Windows version the updater runs
// on has (bcrypt's one-call hash exists only from Windows 10).
#pragma once

#include "platform/win.h"

#include <array>
#include <optional>
#include <string>

namespace platform {

using Sha256Digest = std::array<BYTE, 32>;

// A digest made of bytes given piece by piece, through a verification-only context of the
// CryptoAPI (no key container is ever created or opened).
class Sha256Hash {
 public:
  Sha256Hash();
  ~Sha256Hash();
  Sha256Hash(const Sha256Hash&) = delete;
  Sha256Hash& operator=(const Sha256Hash&) = delete;
  // False when the system offers no SHA-256 provider or the bytes cannot be added.
  bool Add(const BYTE* data, DWORD size);
  // The digest of every byte added; nothing when the system offers no SHA-256 provider.
  std::optional<Sha256Digest> Digest();

 private:
  ULONG_PTR provider_ = 0;  // HCRYPTPROV
  ULONG_PTR hash_ = 0;      // HCRYPTHASH
};

// The digest of `size` bytes at `data`; nothing when the system offers no SHA-256 provider.
std::optional<Sha256Digest> Sha256Of(const void* data, size_t size);

// The digest of the whole file open as `file` (read access), read from its first byte whatever
// its file pointer; the pointer is put back where it was. Nothing when the file cannot be read.
std::optional<Sha256Digest> Sha256OfFile(HANDLE file);

// The digest as 64 lower-case hexadecimal digits.
std::wstring Sha256Text(const Sha256Digest& digest);

}  // namespace platform
