// The signature of the release installed last, kept in the updater's own folder so that a signed
// updater can tell a release signed before it from a newer one.
#pragma once

#include "platform/win.h"

#include <optional>
#include <string>

constexpr wchar_t kInstalledReleaseSignatureName[] = L"installed_release.p7s";

// The kept signature's bytes; nothing when there is none (no such file, as for a first signed
// release). Passing locks are waited out; a copy that still cannot be read (another program holds
// it alone or locks it, it is a folder) throws platform::EOSError with the reason: taken for
// absent, it would let an older release in.
std::optional<std::string> ReadInstalledReleaseSignature(const std::wstring& updaterFolder);

// Keeps `signature` as the installed release's: written in full under a fresh name beside it, on
// the disk, then renamed over the kept one, so that a cut-short run leaves the old one or the new
// one whole. Returns 0 or the error that stopped it (nothing is left under the fresh name then).
DWORD KeepInstalledReleaseSignature(const std::wstring& updaterFolder, const std::string& signature);
