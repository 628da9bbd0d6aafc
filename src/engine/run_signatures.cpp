// What a run trusts of the updater's own file and of a release's signatures: the rule made from
// the updater's signature, the manifest's acceptance and the signature of the release installed last.
#include "engine/update_run.h"

#include "ids.h"
#include "engine/installed_release.h"
#include "engine/staged_reads.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/signature.h"
#include "platform/text.h"
#include "platform/textfile.h"

using platform::LoadResString;

void UpdateRun::HoldNamedUpdaterFile() {
  // Shared for reading and renaming only, as start-up holds the running program's file.
  updaterFileHeld_.Reset(::CreateFileW(services_.updaterFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!updaterFileHeld_.IsValid()) {
    const DWORD error = ::GetLastError();
    updaterFileCarriesSignature_ = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    return;
  }
  std::string image;
  char chunk[65536];
  DWORD got = 0;
  BOOL read = TRUE;
  while ((read = ::ReadFile(updaterFileHeld_.Get(), chunk, sizeof chunk, &got, nullptr)) && got > 0)
    image.append(chunk, got);
  // Bytes that another program locks may be the signature: not readable is not unsigned.
  if (!read) {
    updaterFileCarriesSignature_ = true;
    return;
  }
  // Headers cut short are no program's: the checks of its signature then find none either.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  const bool whole = image.size() >= sizeof(IMAGE_DOS_HEADER) && dos->e_lfanew > 0 &&
                     image.size() >= static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64);
  updaterFileCarriesSignature_ = whole && platform::ImageCarriesSignature(image.data());
}

ProgramSignatureRule& UpdateRun::SignatureRule() {
  if (signatureRule_) return *signatureRule_;
  UpdaterImage updater;
  RunningImageFile image;
  if (services_.updaterFile.empty()) {
    // The certificate comes from the very file of the image that runs, opened by the name the system
    // gave the image (in the held folder, elevated): a link re-pointed since the image was mapped
    // would otherwise lend the updater another publisher's certificate. Elevated without that
    // folder, no name is followed at all. Without that file, an updater that carries a signature
    // is a broken one.
    // Whether it carries a signature is read from the image that runs, not from its file: another
    // program may lock or change the file meanwhile.
    updater.carriesSignature =
        services_.updaterCarriesSignature.value_or(platform::ImageCarriesSignature(::GetModuleHandleW(nullptr)));
    if (updater.carriesSignature && (!RunsElevated() || ownFolder_))
      image = OpenRunningImageFile(ownFolder_ ? ownFolder_->path : std::wstring());
    updater.path = image.path;
    updater.file = image.file.Get();
  } else {
    updater.path = services_.updaterFile;
    updater.file = updaterFileHeld_.Get();
    updater.carriesSignature = services_.updaterCarriesSignature.value_or(updaterFileCarriesSignature_);
  }
  signatureRule_.emplace(updater);
  if (signatureRule_->UpdaterSignatureBroken()) Log(LoadResString(IDS_UPDATER_SIGNATURE_BROKEN));
  return *signatureRule_;
}

bool UpdateRun::ReadKeptSignature(std::optional<std::string>& kept) {
  const std::wstring folder = UpdaterFolder();
  try {
    kept = ReadInstalledReleaseSignature(folder);
    return true;
  } catch (const platform::EOSError& e) {
    const std::wstring path = folder + kInstalledReleaseSignatureName;
    LogFailure(LoadResString(IDS_INSTALLED_SIGNATURE_UNREADABLE) + path, {path}, e.Code());
    return false;
  }
}

UpdateRun::ManifestVerdict UpdateRun::CheckManifest(const std::string& manifest, const std::wstring& signatureFile) {
  const ProgramSignatureRule& rule = SignatureRule();
  // An unsigned updater never looks at a signature file, nor at the one kept.
  if (!rule.UpdaterSigned())
    return rule.AcceptsManifest(manifest, nullptr) ? ManifestVerdict::Accepted : ManifestVerdict::NotSigned;
  std::optional<std::string> signature;
  try {
    signature = ReadStagedFileBytes(signatureFile);
  } catch (const platform::Exception&) {
    // Missing or unreadable: the manifest is then as unsigned.
  }
  std::optional<uint64_t> signed_;
  if (!rule.AcceptsManifest(manifest, signature ? &*signature : nullptr, &signed_)) return ManifestVerdict::NotSigned;
  // Any earlier release of the publisher verifies as well as the newest: only its signing time
  // tells that installing it would bring back what a later release mended. One without a signing
  // time could never be compared, now or by the next run.
  std::optional<std::string> kept;
  if (!ReadKeptSignature(kept)) return ManifestVerdict::KeptSignatureUnreadable;
  const std::optional<uint64_t> installed = kept ? rule.InstalledSigningTime(*kept) : std::nullopt;
  if (!signed_ || (installed && *signed_ < *installed)) return ManifestVerdict::SignedBeforeInstalled;
  acceptedSignature_ = *signature;
  acceptedSigningTime_ = *signed_;
  return ManifestVerdict::Accepted;
}

void UpdateRun::KeepInstalledRelease() {
  if (acceptedSignature_.empty() || IsDryRun()) return;
  const std::wstring folder = UpdaterFolder();
  // Another run may have kept a later release's since the manifest was checked: never go back.
  std::optional<std::string> kept;
  if (!ReadKeptSignature(kept))
    throw RunError(zefro::LastRunReason::KeptSignatureUnreadable,
                   LoadResString(IDS_KEPT_SIGNATURE_UNREADABLE_NOTHING_CHANGED));
  const std::optional<uint64_t> keptSigned = kept ? SignatureRule().InstalledSigningTime(*kept) : std::nullopt;
  if (keptSigned && *keptSigned > acceptedSigningTime_) return;
  const DWORD error = KeepInstalledReleaseSignature(folder, acceptedSignature_);
  if (error == 0) return;
  LogFailure(LoadResString(IDS_INSTALLED_SIGNATURE_NOT_KEPT) + folder + kInstalledReleaseSignatureName, {}, error);
  // Changes the kept copy does not cover would let an older release in afterwards.
  throw RunError(zefro::LastRunReason::KeptSignatureNotWritten, LoadResString(IDS_SIGNATURE_NOT_KEPT_NOTHING_CHANGED));
}

bool UpdateRun::ChecksumsRequired() { return SignatureRule().UpdaterSigned(); }

bool UpdateRun::ChecksumRefused(const std::optional<platform::Sha256Digest>& expected, HANDLE file) {
  if (!SignatureRule().UpdaterSigned()) return false;
  return !expected || platform::Sha256OfFile(file) != expected;
}

std::wstring UpdateRun::SignatureRefusal(const std::wstring& path, HANDLE file) {
  switch (SignatureRule().Check(path, file)) {
    case ProgramSignatureRule::Refusal::None: return {};
    case ProgramSignatureRule::Refusal::NotSigned: return LoadResString(IDS_SIGNATURE_NOT_SIGNED);
    case ProgramSignatureRule::Refusal::Altered: return LoadResString(IDS_SIGNATURE_ALTERED);
    case ProgramSignatureRule::Refusal::OtherCertificate: return LoadResString(IDS_SIGNATURE_OTHER_CERTIFICATE);
    case ProgramSignatureRule::Refusal::UpdaterSignatureBroken: return LoadResString(IDS_SIGNATURE_UPDATER_BROKEN);
  }
  return {};
}
