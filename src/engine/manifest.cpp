#include "engine/manifest.h"

#include "ids.h"
#include "config/registry_store.h"
#include "config/zefro_names.h"
#include "engine/log_file.h"
#include "engine/paths.h"
#include "engine/staged_reads.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/textfile.h"

#include <iterator>
#include <map>
#include <memory>

using platform::ExtractFileName;
using platform::ExtractFilePath;
using platform::FileExists;
using platform::LoadResString;

namespace {

using namespace zefro;

// The section's heading as the manifest writes it.
const wchar_t* SectionKey(ManifestSection section) {
  switch (section) {
    case ManifestSection::LocalFiles: return kLocalFilesSection;
    case ManifestSection::ExtraLocalFiles: return kExtraLocalFilesSection;
    case ManifestSection::DeleteLocalFiles: return kDeleteLocalFilesSection;
  }
  return L"";
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

struct Folders {
  std::wstring exe, zefro64, ascom;
};

struct Entry {
  std::wstring text;         // the line without its double quotes, trimmed
  std::wstring folder;       // the folder it goes into
  std::wstring relative;     // what the entry adds below its folder
  std::wstring destination;
  std::wstring sourceName;   // the source below the staging folder
  std::wstring sourcePath;
  bool usable = true;
};

// Derives an entry's destination and source from its line; `path` is where sources are looked up.
Entry ResolveEntry(const std::wstring& line, const std::wstring& path, const Folders& folders) {
  Entry entry;
  for (wchar_t c : line)
    if (c != L'"') entry.text += c;
  entry.text = platform::Trim(entry.text);
  const std::wstring& text = entry.text;

  std::wstring& sourceName = entry.sourceName;
  if (StartsWith(text, kZefro64Prefix) || StartsWith(text, kAscomPrefix)) {
    const bool is64 = StartsWith(text, kZefro64Prefix);
    const std::wstring& folder = is64 ? folders.zefro64 : folders.ascom;
    entry.relative = text.substr(is64 ? std::size(kZefro64Prefix) - 1 : std::size(kAscomPrefix) - 1);
    entry.folder = folder;
    entry.usable = !folder.empty();
    entry.destination = folder + entry.relative;
    // Such sources lie directly in `path`, under their bare file name.
    sourceName = entry.usable ? ExtractFileName(entry.destination) : text;
  } else {
    entry.relative = text;
    entry.folder = folders.exe;
    std::wstring inFolder = text;
    if (!path.empty() && path.back() == L'\\' && !inFolder.empty() && inFolder[0] == L'\\')
      inFolder.erase(0, 1);
    entry.destination = folders.exe + inFolder;
    sourceName = text;
  }
  if (!entry.relative.empty() && entry.relative[0] == L'\\') entry.relative.erase(0, 1);
  if (!sourceName.empty() && sourceName[0] == L'\\') sourceName.erase(0, 1);
  entry.sourcePath = path + sourceName;
  return entry;
}

// The staged file of each usable entry in the section between `beginKey` and `endKey` (both
// upper-cased), by its line; an entry refused later only closes its file again.
std::map<size_t, StagedFileFound> FindStagedFilesOfSection(const std::vector<std::wstring>& lines,
                                                          const std::wstring& beginKey, const std::wstring& endKey,
                                                          const std::wstring& path, const Folders& folders) {
  std::vector<size_t> lineNumbers;
  std::vector<std::wstring> paths;
  bool inSection = false;
  for (size_t lineNumber = 0; lineNumber < lines.size(); ++lineNumber) {
    const std::wstring line = platform::Trim(lines[lineNumber]);
    const std::wstring key = platform::UpperLocale(line);
    if (!inSection) {
      inSection = key == beginKey;
      continue;
    }
    if (key == endKey) {
      inSection = false;
      continue;
    }
    if (line.empty()) continue;
    const Entry entry = ResolveEntry(line, path, folders);
    if (!entry.usable || EntryLeavesFolder(entry.relative)) continue;
    lineNumbers.push_back(lineNumber);
    paths.push_back(entry.sourcePath);
  }
  std::vector<StagedFileFound> found = FindStagedFiles(paths);
  std::map<size_t, StagedFileFound> byLine;
  for (size_t i = 0; i < found.size(); ++i) byLine.emplace(lineNumbers[i], std::move(found[i]));
  return byLine;
}

// A folder of the registry for the 64-bit edition or ASCOM, as the run uses it. Elevated, one inside
// the Windows folder is not known: no part of Zefro belongs there, and any of the user's programs
// can write the registry, or make a link of a folder of theirs. So the folder is known only as the
// system names it: held (nobody can then rename it and put a link in its place), with a final path
// that its text names itself, with no link on its way and on no share, outside the Windows folder.
std::wstring KnownFolder(UpdateRun& run, const std::wstring& text) {
  std::wstring folder = UsableFolder(text).value_or(L"");
  if (folder.empty() || !run.RunsElevated()) return folder;
  platform::UniqueHandle held = HoldFolder(folder);
  const std::optional<std::wstring> final = held.IsValid() ? FinalPathOf(held.Get()) : std::nullopt;
  if (!final || platform::UpperLocale(*final) != platform::UpperLocale(LongPathOf(folder)) ||
      InsideWindowsFolder(*final))
    return {};
  run.HoldUntilTheEnd(*final, std::move(held));
  folder = *final;
  AddTrailingBackslash(folder);
  return folder;
}

}  // namespace

std::wstring Zefro64Folder(UpdateRun& run) {
  std::wstring text;
  run.Settings().ReadText(kUpdatesKey, kZefro64Value, text);
  std::wstring folder = KnownFolder(run, text);
  // Elevated, the default folder is held and checked as a recorded one is.
  if (folder.empty() && FileExists(kDefault64Exe))
    folder = run.RunsElevated() ? KnownFolder(run, kDefault64Folder) : std::wstring(kDefault64Folder);
  return folder;
}

bool EntryLeavesFolder(const std::wstring& relative) {
  if (relative.find(L':') != std::wstring::npos) return true;
  if (!relative.empty() && (relative[0] == L'\\' || relative[0] == L'/')) return true;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of(L"\\/", start);
    std::wstring segment = relative.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (platform::Trim(segment) == L"..") return true;
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return false;
}

namespace {

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A line as sha256sum prints it: 64 hexadecimal digits, a blank, a blank or '*', the file's path.
std::optional<std::pair<platform::Sha256Digest, std::wstring>> ChecksumLine(const std::wstring& line) {
  constexpr size_t kDigits = 64;
  if (line.size() <= kDigits + 2 || line[kDigits] != L' ' || (line[kDigits + 1] != L' ' && line[kDigits + 1] != L'*'))
    return std::nullopt;
  platform::Sha256Digest digest = {};
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = HexDigit(line[2 * i]), low = HexDigit(line[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<BYTE>(high * 16 + low);
  }
  return std::make_pair(digest, line.substr(kDigits + 2));
}

}  // namespace

std::wstring ChecksumKey(const std::wstring& relative) {
  std::wstring key = relative;
  for (wchar_t& c : key)
    if (c == L'/') c = L'\\';
  if (key.compare(0, 2, L".\\") == 0) key.erase(0, 2);
  return platform::UpperLocale(key);
}

ReleaseManifest ReadReleaseManifest(const ReleaseFolders& folders) {
  ReleaseManifest manifest;
  manifest.path = folders.staging + kManifestName;
  try {
    manifest.bytes = ReadStagedFileBytes(manifest.path);
  } catch (const platform::Exception& e) {
    manifest.readError = e.Message();
    return manifest;
  }
  const std::wstring beginKey = platform::UpperLocale(kSha256Section);
  const std::wstring endKey = platform::UpperLocale(kSectionEnd);
  bool inSection = false;
  for (const std::wstring& raw : platform::AnsiLines(manifest.bytes)) {
    const std::wstring line = platform::Trim(raw);
    const std::wstring key = platform::UpperLocale(line);
    if (!inSection) {
      inSection = key == beginKey;
      continue;
    }
    if (key == endKey) {
      inSection = false;
      continue;
    }
    const auto checksum = ChecksumLine(line);
    if (!checksum) continue;  // the file it meant to list counts as unlisted
    const auto [listed, isNew] = manifest.checksums.emplace(ChecksumKey(checksum->second), checksum->first);
    if (!isNew && listed->second != checksum->first) listed->second.reset();
  }
  return manifest;
}

bool ManifestMayBeRead(UpdateRun& run, const ReleaseManifest& manifest) {
  if (!manifest.readError.empty()) return true;
  const UpdateRun::ManifestVerdict verdict = run.CheckManifest(manifest.bytes, manifest.path + kSignatureSuffix);
  if (verdict == UpdateRun::ManifestVerdict::Accepted) return true;
  std::wstring message = LoadResString(IDS_MANIFEST_NOT_SIGNED) + manifest.path;
  LastRunReason reason = LastRunReason::ManifestNotSigned;
  if (verdict == UpdateRun::ManifestVerdict::SignedBeforeInstalled) {
    message = LoadResString(IDS_SIGNED_BEFORE_INSTALLED);
    reason = LastRunReason::SignedBeforeInstalled;
  } else if (verdict == UpdateRun::ManifestVerdict::KeptSignatureUnreadable) {
    message = LoadResString(IDS_KEPT_SIGNATURE_UNREADABLE_NOTHING_CHANGED);
    reason = LastRunReason::KeptSignatureUnreadable;
  }
  run.ShowMessage(message, reason);
  run.Log(message);
  return false;
}

void ReadManifestSection(UpdateRun& run, const ReleaseFolders& releaseFolders, const ReleaseManifest& manifest,
                         ManifestSection section, InstallList& into, std::vector<std::wstring>* named,
                         SectionReport report) {
  const bool written = report == SectionReport::Written;
  auto log = [&](const std::wstring& text) {
    if (written) run.Log(text);
  };
  auto show = [&](const std::wstring& text, LastRunReason reason) {
    if (written) run.ShowMessage(text, reason);
  };
  const bool installs = section != ManifestSection::DeleteLocalFiles;
  const std::wstring& path = installs ? releaseFolders.staging : releaseFolders.install;
  const std::wstring beginSectionKey = SectionKey(section);
  try {
    RegistryStore& store = run.Settings();
    // Every staged file's size is a value of one key.
    const RegistryStore::KeysKeptOpen keysKeptOpen(store);
    Folders folders{releaseFolders.install, Zefro64Folder(run), {}};
    std::wstring ascom;
    store.ReadText(kUpdatesKey, kAscomValue, ascom);
    folders.ascom = KnownFolder(run, ascom);
    const bool elevated = run.RunsElevated();

    if (!manifest.readError.empty()) throw platform::Exception(manifest.readError);
    const std::vector<std::wstring> lines = platform::AnsiLines(manifest.bytes);
    const std::wstring beginKey = platform::UpperLocale(beginSectionKey);
    const std::wstring endKey = platform::UpperLocale(kSectionEnd);
    // The staged files of the section are found all at once, before its lines are read in turn.
    std::map<size_t, StagedFileFound> staged;  // by line
    if (installs) staged = FindStagedFilesOfSection(lines, beginKey, endKey, path, folders);
    bool inSection = false;
    for (size_t lineNumber = 0; lineNumber < lines.size(); ++lineNumber) {
      const std::wstring line = platform::Trim(lines[lineNumber]);
      const std::wstring key = platform::UpperLocale(line);
      if (!inSection) {
        if (key == beginKey) {
          inSection = true;
          log(LoadResString(IDS_SECTION_BEGIN) + beginSectionKey);
        }
        continue;
      }
      if (key == endKey) {
        inSection = false;
        log(LoadResString(IDS_SECTION_END) + kSectionEnd);
        continue;
      }
      if (line.empty()) continue;

      const Entry entry = ResolveEntry(line, path, folders);
      if (EntryLeavesFolder(entry.relative)) {
        log(LoadResString(IDS_ENTRY_REFUSED) + entry.text);
        continue;
      }
      // The path that Windows will act on is the one checked, used and logged.
      std::wstring destination = entry.destination;
      // An entry that names no file at all is left to the lookup below, which finds none.
      if (entry.usable && !entry.relative.empty()) {
        const std::optional<std::wstring> resolved = ResolveInside(entry.folder, entry.destination, elevated);
        // Elevated, no folder on the way can be renamed and put back as a link while the run uses it.
        if (!resolved || (elevated && !run.Held().HoldOnTheWay(entry.folder, *resolved))) {
          log(LoadResString(IDS_ENTRY_REFUSED) + entry.text);
          continue;
        }
        destination = *resolved;
      }
      // Zefro's 64-bit edition is installed under the name of the 32-bit one.
      if (installs && platform::UpperLocale(ExtractFileName(destination)) == L"ZEFRO64.EXE")
        destination = ExtractFilePath(destination) + kExeName;
      if (named != nullptr && entry.usable) named->push_back(destination);
      // A deletion's file is an installed one, which the run reads nothing of: its directory entry
      // says whether it is there. Opened with the user's rights, a file that a user's program held
      // alone (or that users cannot read) would be skipped as missing and never deleted.
      std::optional<int64_t> stagedSize;
      std::shared_ptr<platform::UniqueHandle> stagedOpenToCopy;
      if (entry.usable && installs) {
        // Found with every usable entry of the section that stays in its folder, as this one does.
        if (const auto found = staged.find(lineNumber); found != staged.end()) {
          stagedSize = found->second.size;
          stagedOpenToCopy = std::move(found->second.openToCopy);
        }
      } else if (entry.usable) {
        stagedSize = FileSizeOf(entry.sourcePath);
      }
      // Zefro's program refused: the installed one is restarted, and Zefro reads that from the reason.
      const bool isZefro = platform::UpperLocale(destination) == platform::UpperLocale(releaseFolders.install + kExeName);
      const LastRunReason refused = isZefro ? LastRunReason::ZefroRefusedInstalledRestarted : LastRunReason::SizeRefused;
      if (!stagedSize) {
        log(LoadResString(IDS_FILE_NOT_FOUND) + entry.sourcePath);
        // Without its program the release is not installed, whatever else is.
        if (written && installs && isZefro) run.FileNotUpdated(LastRunReason::ZefroRefusedInstalledRestarted);
        continue;
      }
      int64_t expected = -1;
      if (installs) {
        // Named after the staged file itself, whether or not the staging folder ends in a backslash.
        store.ReadInt64(kFilesKey, ExtractFileName(entry.sourceName), expected);
        const int64_t actual = *stagedSize;
        if (expected != actual) {
          std::wstring message = platform::FormatText(
              LoadResString(IDS_SIZE_MISMATCH), {std::to_wstring(expected), std::to_wstring(actual), entry.sourcePath});
          show(message, refused);
          log(message);
          // Zefro's release lists it, and it is not installed: the update is incomplete.
          if (written) run.FileNotUpdated(refused);
          continue;
        }
      }
      std::optional<platform::Sha256Digest> sha256;
      const auto listed = installs ? manifest.checksums.find(ChecksumKey(entry.sourceName)) : manifest.checksums.end();
      if (listed != manifest.checksums.end()) sha256 = listed->second;
      into.push_back({entry.sourcePath, destination, expected, sha256, std::move(stagedOpenToCopy)});
      log(LoadResString(IDS_ADDED_SOURCE) + entry.sourcePath);
      log(LoadResString(IDS_DESTINATION) + destination);
    }
  } catch (const platform::Exception& e) {
    // The manifest and the registry keys are released by now.
    into.clear();
    show(e.Message(), LastRunReason::ManifestUnreadable);
    log(LoadResString(IDS_MANIFEST_ERROR) + e.Message());
  }
}
