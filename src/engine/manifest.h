// What a release installs and deletes: the sections of its manifest, read into pairs of a staged
// file and the installed file it replaces.
#pragma once

#include "engine/update_run.h"
#include "platform/handles.h"
#include "platform/sha256.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A staged file and the installed file it replaces.
struct InstallPair {
  std::wstring source;
  std::wstring destination;
  int64_t expectedSize = -1;  // the size Zefro recorded for the staged file; -1: not checked
  // The staged file's SHA-256 as the manifest gives it; nothing when it gives none.
  std::optional<platform::Sha256Digest> sha256 = std::nullopt;
  // Elevated: the staged file as it was opened with the user's rights when its size was checked,
  // letting others only read it since, for the first preparing of the pair to copy from; empty
  // otherwise, and once taken (FileExchange::Prepare).
  std::shared_ptr<platform::UniqueHandle> stagedOpenToCopy = nullptr;
};
using InstallList = std::vector<InstallPair>;

// Where a release goes from and to, as read from the registry (each with its final backslash).
struct ReleaseFolders {
  std::wstring install;  // where Zefro is installed
  std::wstring staging;  // where the release was downloaded; it holds the manifest
};

enum class ManifestSection {
  LocalFiles,        // staged files to install, sizes checked
  ExtraLocalFiles,   // the same, in a section of its own
  DeleteLocalFiles,  // installed files to delete
};

// The release manifest of a staging folder, read once: its signature is checked over these bytes
// and every section is read from them, so that no other program can change it in between.
struct ReleaseManifest {
  std::wstring path;
  std::string bytes;
  std::wstring readError;  // why it could not be read; empty when it was
  // The SHA-256 of each staged file that the manifest's [Sha256] section lists, by its path below
  // the staging folder as ChecksumKey gives it; nothing for a file listed with different digests.
  std::map<std::wstring, std::optional<platform::Sha256Digest>> checksums;
};

// Reads the manifest of the staging folder and its [Sha256] section. Raises nothing: a manifest
// that cannot be read keeps the failure's message in readError.
ReleaseManifest ReadReleaseManifest(const ReleaseFolders& folders);

// Whether the run may read the sections of `manifest`: a signed updater reads only a manifest whose
// detached signature (the manifest's name + ".p7s") is its own publisher's, signed no earlier than
// the release installed last, and otherwise says why in one message box and log line. A manifest
// that could not be read is left to its sections, which report that.
bool ManifestMayBeRead(UpdateRun& run, const ReleaseManifest& manifest);

// How the [Sha256] section and the install entries name a staged file, so that both compare: "/"
// read as "\", a leading ".\" dropped, upper-cased.
std::wstring ChecksumKey(const std::wstring& relative);

// Whether a section's reading writes its lines and boxes.
enum class SectionReport { Written, Silent };

// Reads one section of `manifest` and appends its usable entries to `into`. Staged files are
// looked up in the staging folder; a staged file whose size differs from the one Zefro recorded is
// left out, and zefro64.exe is installed as zefro.exe. The files to delete are looked up in the
// installation folder. A manifest that cannot be read empties `into`. Each destination that an
// entry names, whether or not the entry is usable, goes to `named`.
// With SectionReport::Silent nothing is logged, shown or counted: for a step that looks at the
// entries before the step that reads them for the log.
void ReadManifestSection(UpdateRun& run, const ReleaseFolders& folders, const ReleaseManifest& manifest,
                         ManifestSection section, InstallList& into, std::vector<std::wstring>* named = nullptr,
                         SectionReport report = SectionReport::Written);

// Where Zefro's 64-bit edition is installed: the folder it registered, else its default folder when
// it is there, else empty. For an elevated run a folder inside the Windows folder counts as empty.
std::wstring Zefro64Folder(UpdateRun& run);

// True when a manifest entry's relative path would leave its folder: a ".." segment, a drive or any
// ':' (which would also name an alternate data stream), or a path still rooted after its one
// leading backslash is dropped.
bool EntryLeavesFolder(const std::wstring& relative);
