// Detached CMS (PKCS #7) signatures over a block of bytes, as `openssl cms -sign -binary -outform DER`
// makes them, checked offline with crypt32.
#pragma once

#include "platform/win.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What a detached signature that verifies says of itself.
struct DetachedSignature {
  std::vector<BYTE> signer;  // the certificate (DER) of its one signer; empty when it does not verify
  // The signed signingTime attribute as a FILETIME's count (UTC, whole seconds as openssl writes
  // it): the signing machine's clock. Nothing when there is none, or more than one.
  std::optional<uint64_t> signingTime;
};

// DetachedSignerOf's check, with the signing time of a signature that verifies.
DetachedSignature VerifyDetachedSignature(const std::string& signature, const std::string& content);

// A detached signature kept without its content: the signer's signature over its signed attributes
// only (RSA with SHA-256, as scripts/sign-release makes it), verified with the certificate that the
// signature carries, and one message digest among them. The caller compares the certificate.
DetachedSignature VerifyKeptSignature(const std::string& signature);

// The certificate (DER) of the one signer of `signature`, a DER-encoded detached CMS signature of
// `content` with signed attributes, when it verifies over exactly these bytes: the signer's
// signature over its signed attributes, and their message digest equal to the SHA-256 of
// `content`. Empty when it does not verify, when the signature is not CMS, names no signer or more
// than one, or carries no certificate of its signer, and when crypt32 cannot be loaded. No chain is
// built: the caller compares the certificate itself with the one it trusts.
std::vector<BYTE> DetachedSignerOf(const std::string& signature, const std::string& content);

}  // namespace platform
