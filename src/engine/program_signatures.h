// Which staged programs an updater installs: a signed updater only programs signed with its own
// certificate, so that a program dropped into the staging folder by anyone else is never run with
// the rights of Zefro or of an elevated updater. An unsigned updater checks nothing.
#pragma once

#include "platform/win.h"

#include <string>
#include <vector>

class ProgramSignatureRule {
 public:
  enum class Refusal { None, NotSigned, Altered, OtherCertificate, UpdaterSignatureBroken };

  // The rule of the updater whose program file is `updater`: its own signature is checked here.
  explicit ProgramSignatureRule(const std::wstring& updater);

  // Whether the file at `path`, read through `file` (held so that nobody can write it), may be
  // installed. Files that are not programs or libraries are always accepted.
  Refusal Check(const std::wstring& path, HANDLE file) const;

  // The updater carries a signature that no longer verifies: every program is refused.
  bool UpdaterSignatureBroken() const { return updater_ == Updater::Broken; }

 private:
  enum class Updater { Unsigned, Signed, Broken } updater_ = Updater::Unsigned;
  std::vector<BYTE> certificate_;  // the updater's own, as encoded
};
