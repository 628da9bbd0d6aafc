#include "engine/program_signatures.h"

#include "platform/release_signature.h"
#include "platform/signature.h"

namespace {

// The certificate itself is the anchor: a publisher's self-signed certificate ends in a root that
// the machine need not trust, so that fault alone is forgiven; any other fault of the chain (expired
// without a time stamp, for instance) is not. Revocation is never asked about (the check passes
// WTD_REVOKE_NONE): a machine without network would otherwise refuse every signed program, so a
// revoked certificate passes as long as the rest of its chain does. Comparing the encoded bytes
// compares the thumbprints.
bool SignedWith(const platform::SignatureCheck& check, const std::vector<BYTE>& certificate) {
  return (check.result == 0 || check.result == CERT_E_UNTRUSTEDROOT) && !check.signer.empty() &&
         check.signer == certificate;
}

bool Unsigned(LONG result) { return result == TRUST_E_NOSIGNATURE || result == TRUST_E_SUBJECT_FORM_UNKNOWN; }

bool IsOpen(HANDLE file) { return file != nullptr && file != INVALID_HANDLE_VALUE; }

}  // namespace

ProgramSignatureRule::ProgramSignatureRule(const UpdaterImage& updater) {
  // An unsigned updater, as every development build is, needs no trust provider loaded at all.
  if (!updater.carriesSignature) return;
  // From here on nothing but a signature that verifies makes a signed updater: another program that
  // locks the file, or damages it, must not turn the updater into one that checks nothing.
  updater_ = Updater::Broken;
  if (!IsOpen(updater.file)) return;
  const platform::SignatureCheck self = platform::CheckSignature(updater.path, updater.file);
  if (SignedWith(self, self.signer)) {
    updater_ = Updater::Signed;
    certificate_ = self.signer;
  }
}

ProgramSignatureRule::Refusal ProgramSignatureRule::Check(const std::wstring& path, HANDLE file) const {
  if (updater_ == Updater::Unsigned || !platform::IsProgramImage(file)) return Refusal::None;
  if (updater_ == Updater::Broken) return Refusal::UpdaterSignatureBroken;
  const platform::SignatureCheck check = platform::CheckSignature(path, file);
  if (SignedWith(check, certificate_)) return Refusal::None;
  if (Unsigned(check.result)) return Refusal::NotSigned;
  if (check.result == TRUST_E_BAD_DIGEST) return Refusal::Altered;
  return Refusal::OtherCertificate;
}

bool ProgramSignatureRule::AcceptsManifest(const std::string& manifest, const std::string* signature,
                                           std::optional<uint64_t>* signingTime) const {
  switch (updater_) {
    case Updater::Unsigned: return true;
    case Updater::Broken: return false;
    case Updater::Signed: break;
  }
  if (signature == nullptr) return false;
  const platform::DetachedSignature verified = platform::VerifyDetachedSignature(*signature, manifest);
  if (verified.signer.empty() || verified.signer != certificate_) return false;
  if (signingTime != nullptr) *signingTime = verified.signingTime;
  return true;
}

std::optional<uint64_t> ProgramSignatureRule::InstalledSigningTime(const std::string& kept) const {
  if (updater_ != Updater::Signed) return std::nullopt;
  const platform::DetachedSignature verified = platform::VerifyKeptSignature(kept);
  if (verified.signer.empty() || verified.signer != certificate_) return std::nullopt;
  return verified.signingTime;
}
