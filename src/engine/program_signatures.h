// What a signed updater accepts: only programs signed with its own certificate, so that a program
// dropped into the staging folder by anyone else is never run with the rights of Zefro or of an
// elevated updater, and only a release manifest signed with that same certificate, since the
// manifest decides what is installed and deleted. An unsigned updater checks nothing.
#pragma once

#include "platform/win.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The updater whose signature decides.
struct UpdaterImage {
  std::wstring path;       // its program file
  HANDLE file = nullptr;   // open on that file with read access; invalid when it could not be opened
  bool carriesSignature = false;  // its image has a certificate table, where a signature lives
};

class ProgramSignatureRule {
 public:
  enum class Refusal { None, NotSigned, Altered, OtherCertificate, UpdaterSignatureBroken };

  // The rule of `updater`: its own signature is checked here, through its handle. One that carries
  // a certificate table and cannot be read or verified, for whatever reason, is broken.
  explicit ProgramSignatureRule(const UpdaterImage& updater);

  // Whether the file at `path`, read through `file` (held so that nobody can write it), may be
  // installed. Files that are not programs or libraries are always accepted.
  Refusal Check(const std::wstring& path, HANDLE file) const;

  // Whether a manifest of these bytes may be read, with `signature` the content of its detached
  // signature file (nothing when there is none): always by an unsigned updater; by a signed one
  // only when its one signer is the updater's own certificate and it verifies over exactly these
  // bytes; never by a broken one. A signed updater's `signingTime`, when given, receives the
  // signature's signing time (nothing when it carries none).
  bool AcceptsManifest(const std::string& manifest, const std::string* signature,
                       std::optional<uint64_t>* signingTime = nullptr) const;

  // The signing time of the kept signature of the release installed last (`kept`, its bytes), when
  // it is signed with the updater's own certificate and carries one; nothing otherwise, as if none
  // had been kept.
  std::optional<uint64_t> InstalledSigningTime(const std::string& kept) const;

  // The updater is signed and its signature verifies: staged files must match the manifest's digests.
  bool UpdaterSigned() const { return updater_ == Updater::Signed; }
  // The updater carries a signature that no longer verifies: every program is refused.
  bool UpdaterSignatureBroken() const { return updater_ == Updater::Broken; }

 private:
  enum class Updater { Unsigned, Signed, Broken } updater_ = Updater::Unsigned;
  std::vector<BYTE> certificate_;  // the updater's own, as encoded
};
