// Detached CMS (PKCS #7) signatures over a block of bytes, as `openssl cms -sign -binary -outform DER`
// makes them, checked offline with crypt32.
#pragma once

#include "platform/win.h"

#include <string>
#include <vector>

namespace platform {

// The certificate (DER) of the one signer of `signature`, a DER-encoded detached CMS signature of
// `content` with signed attributes, when it verifies over exactly these bytes: the signer's
// signature over its signed attributes, and their message digest equal to the SHA-256 of
// `content`. Empty when it does not verify, when the signature is not CMS, names no signer or more
// than one, or carries no certificate of its signer, and when crypt32 cannot be loaded. No chain is
// built: the caller compares the certificate itself with the one it trusts.
std::vector<BYTE> DetachedSignerOf(const std::string& signature, const std::string& content);

}  // namespace platform
