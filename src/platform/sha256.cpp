/*
 * Feeds bytes into a CryptoAPI hash object and reads the digest out at the end. Sha256Of and
 * Sha256OfFile both drive a Sha256Hash piece by piece. A failed set-up leaves the handles at zero,
 * which Add and Digest then report as failure.
 */
#include "platform/sha256.h"

#include <wincrypt.h>

#include <vector>

namespace platform {

Sha256Hash::Sha256Hash() {
  if (!::CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    provider_ = 0;
    return;
  }
  if (!::CryptCreateHash(provider_, CALG_SHA_256, 0, 0, &hash_)) hash_ = 0;
}

Sha256Hash::~Sha256Hash() {
  // The hash belongs to the provider, so it goes first.
  if (hash_ != 0) ::CryptDestroyHash(hash_);
  if (provider_ != 0) ::CryptReleaseContext(provider_, 0);
}

bool Sha256Hash::Add(const BYTE* data, DWORD size) { return hash_ != 0 && ::CryptHashData(hash_, data, size, 0); }

// Reading the value finishes the hash; CryptoAPI accepts no more data after it.
std::optional<Sha256Digest> Sha256Hash::Digest() {
  Sha256Digest digest = {};
  DWORD size = static_cast<DWORD>(digest.size());
  if (hash_ == 0 || !::CryptGetHashParam(hash_, HP_HASHVAL, digest.data(), &size, 0) || size != digest.size())
    return std::nullopt;
  return digest;
}


std::optional<Sha256Digest> Sha256Of(const void* data, size_t size) {
  Sha256Hash hash;
  const BYTE* bytes = static_cast<const BYTE*>(data);
  // The length passed on is a DWORD, so a 2.5 GiB block goes in as parts of 1, 1 and 0.5 GiB. The
  // loop tests at its end, so empty input still makes one pass.
  constexpr size_t kChunk = 1u << 30;
  do {
    const DWORD part = static_cast<DWORD>(size < kChunk ? size : kChunk);
    if (!hash.Add(bytes, part)) return std::nullopt;
    bytes += part;
    size -= part;
  } while (size > 0);
  return hash.Digest();
}

std::optional<Sha256Digest> Sha256OfFile(HANDLE file) {
  LARGE_INTEGER zero = {}, was = {};
  if (!::SetFilePointerEx(file, zero, &was, FILE_CURRENT) || !::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN))
    return std::nullopt;
  Sha256Hash hash;
  std::vector<BYTE> buffer(1 << 16);
  bool read = true;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      // A failure leaves the loop instead of returning, so that the file pointer is still
      // restored.
      read = false;
      break;
    }
    if (got == 0) break;
    if (!hash.Add(buffer.data(), got)) {
      read = false;
      break;
    }
  }
  ::SetFilePointerEx(file, was, nullptr, FILE_BEGIN);
  return read ? hash.Digest() : std::nullopt;
}

std::wstring Sha256Text(const Sha256Digest& digest) {
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text;
  for (BYTE b : digest) {
    // High half first: 0xA7 becomes "a7".
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

}  // namespace platform
