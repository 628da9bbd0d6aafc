// What a release installs and deletes: the sections of its manifest, read into pairs of a staged
// file and the installed file it replaces.
#pragma once

#include "engine/update_run.h"

#include <cstdint>
#include <string>
#include <vector>

// A staged file and the installed file it replaces.
struct InstallPair {
  std::wstring source;
  std::wstring destination;
  int64_t expectedSize = -1;  // the size Zefro recorded for the staged file; -1: not checked
  bool operator==(const InstallPair&) const = default;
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

// Reads one section of the manifest and appends its usable entries to `into`. Staged files are
// looked up in the staging folder; a staged file whose size differs from the one Zefro recorded is
// left out, and zefro64.exe is installed as zefro.exe. The files to delete are looked up in the
// installation folder. A manifest that cannot be read empties `into`. Each destination that an
// entry names, whether or not the entry is usable, goes to `named`.
void ReadManifestSection(UpdateRun& run, const ReleaseFolders& folders, ManifestSection section,
                         InstallList& into, std::vector<std::wstring>* named = nullptr);

// Where Zefro's 64-bit edition is installed: the folder it registered, else its default folder when
// it is there, else empty. For an elevated run a folder inside the Windows folder counts as empty.
std::wstring Zefro64Folder(UpdateRun& run);

// True when a manifest entry's relative path would leave its folder: a ".." segment, a drive or any
// ':' (which would also name an alternate data stream), or a path still rooted after its one
// leading backslash is dropped.
bool EntryLeavesFolder(const std::wstring& relative);
