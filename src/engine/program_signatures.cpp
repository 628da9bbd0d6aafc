#include "engine/program_signatures.h"

#include "platform/signature.h"

namespace {

// The certificate itself is the anchor: a publisher's self-signed certificate ends in a root that
// the machine need not trust, so that fault alone is forgiven; any other fault of the chain (expired
// without a time stamp, revoked) is not. Comparing the encoded bytes compares the thumbprints.
bool SignedWith(const platform::SignatureCheck& check, const std::vector<BYTE>& certificate) {
  return (check.result == 0 || check.result == CERT_E_UNTRUSTEDROOT) && !check.signer.empty() &&
         check.signer == certificate;
}

bool Unsigned(LONG result) { return result == TRUST_E_NOSIGNATURE || result == TRUST_E_SUBJECT_FORM_UNKNOWN; }

}  // namespace

ProgramSignatureRule::ProgramSignatureRule(const std::wstring& updater) {
  // An unsigned updater, as every development build is, needs no trust provider loaded at all.
  if (!platform::CarriesSignature(updater)) return;
  const platform::SignatureCheck self = platform::CheckSignature(updater);
  if (Unsigned(self.result)) return;
  if (SignedWith(self, self.signer)) {
    updater_ = Updater::Signed;
    certificate_ = self.signer;
  } else {
    updater_ = Updater::Broken;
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
