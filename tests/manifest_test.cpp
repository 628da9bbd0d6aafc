// Reading the release manifest into pairs of source and destination paths.
#include "fixtures.h"

#include "engine/file_exchange.h"
#include "engine/manifest.h"
#include "engine/staged_reads.h"
#include "engine/paths.h"
#include "platform/handles.h"

#include <winioctl.h>

using fixtures::ReadBytes;
using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;
using fixtures::ManifestTest;
using fixtures::Pairs;

}  // namespace

TEST_F(ManifestTest, InstallEntriesOfEveryFormBecomeSourceAndDestinationPairs) {
  Stage(L"viewer.dll", 10);
  Stage(L"Plugins\\export.dll", 11);
  Stage(L"export64.dll", 12);
  Stage(L"Zefro64.exe", 13);
  Stage(L"mount.dll", 14);
  Manifest("[LocalFiles]\r\n\"viewer.dll\"\r\n\\Plugins\\export.dll\r\n{ZEFRO64}Plugins\\export64.dll\r\n"
           "{ZEFRO64}Zefro64.exe\r\n{ASCOM}Drivers\\mount.dll\r\n[end]\r\n");
  const Pairs expected = {
      {stage + L"viewer.dll", app + L"viewer.dll"},
      {stage + L"Plugins\\export.dll", app + L"Plugins\\export.dll"},
      {stage + L"export64.dll", app64 + L"Plugins\\export64.dll"},
      {stage + L"Zefro64.exe", app64 + L"zefro.exe"},
      {stage + L"mount.dll", ascom + L"Drivers\\mount.dll"},
  };
  EXPECT_EQ(Read(ManifestSection::LocalFiles), expected);
  Lines log = {L"Début de section ->[LocalFiles]"};
  for (const auto& [source, destination] : expected) {
    log.push_back(L"Ajouté (origine) : " + source);
    log.push_back(L"Destination : " + destination);
  }
  log.push_back(L"Fin de section ->[end]");
  EXPECT_EQ(LogLines(), log);
  EXPECT_TRUE(messageBoxes.empty());
}

TEST_F(ManifestTest, DeletionEntriesAreListedWhenTheFileExistsInTheInstallationFolder) {
  WriteBytes(app + L"oldfilter.dll", "a");
  WriteBytes(app + L"oldmount.dll", "b");
  WriteBytes(app + L"Zefro64.exe", "c");
  Manifest("[DeleteLocalFiles]\noldfilter.dll\n{ASCOM}Drivers\\oldmount.dll\n{ZEFRO64}Zefro64.exe\nabsent.dll\n[end]\n");
  const Pairs expected = {
      {app + L"oldfilter.dll", app + L"oldfilter.dll"},
      {app + L"oldmount.dll", ascom + L"Drivers\\oldmount.dll"},
      {app + L"Zefro64.exe", app64 + L"Zefro64.exe"},  // no renaming without the size check
  };
  EXPECT_EQ(Read(ManifestSection::DeleteLocalFiles), expected);
  EXPECT_EQ(LogLines()[7], L"Erreur fichier non trouvé ->" + app + L"absent.dll");
}

TEST_F(ManifestTest, SectionsAreFoundByTheirKeyLines) {
  Stage(L"a.dll", 1);
  Stage(L"b.dll", 2);
  struct Case {
    const char* name;
    std::string manifest;
    Lines sources;  // file names, in the staging folder
    Lines log;
  };
  const std::wstring nf = L"Erreur fichier non trouvé ->" + stage;
  const std::wstring begin = L"Début de section ->[LocalFiles]", end = L"Fin de section ->[end]";
  auto added = [&](const std::wstring& f) {
    return Lines{L"Ajouté (origine) : " + stage + f, L"Destination : " + app + f};
  };
  auto concat = [](std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {"section absent", "[Other]\na.dll\n[end]\n", {}, {}},
      {"key in another case with blanks and tabs", " \t[localFILES]  \na.dll\n[END]\n", {L"a.dll"},
       concat({{begin}, added(L"a.dll"), {end}})},
      {"two sections with the same key", "[LocalFiles]\na.dll\n[end]\ntext\n[LocalFiles]\nb.dll\n[end]\n",
       {L"a.dll", L"b.dll"}, concat({{begin}, added(L"a.dll"), {end, begin}, added(L"b.dll"), {end}})},
      {"unclosed section runs to the end", "[LocalFiles]\na.dll\n\n   \nb.dll", {L"a.dll", L"b.dll"},
       concat({{begin}, added(L"a.dll"), added(L"b.dll")})},
      {"another key inside is an entry", "[LocalFiles]\n[ExtraLocalFiles]\n[LocalFiles]\n[end]\n", {},
       {begin, nf + L"[ExtraLocalFiles]", nf + L"[LocalFiles]", end}},
      {"a line of quotes only", "[LocalFiles]\n\"\"\"\"\n[end]\n", {}, {begin, nf, end}},
      {"a marker in another case is a plain entry", "[LocalFiles]\n{Zefro64}a.dll\n[end]\n", {},
       {begin, nf + L"{Zefro64}a.dll", end}},
      {"reading stops at Ctrl-Z", "[LocalFiles]\na.dll\x1A\nb.dll\n[end]\n", {L"a.dll"},
       concat({{begin}, added(L"a.dll")})},
      {"a byte-order mark stays part of the first line", "\xEF\xBB\xBF[LocalFiles]\na.dll\n[end]\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installs.clear();
    ClearLog();
    Manifest(c.manifest);
    Pairs expected;
    for (const std::wstring& f : c.sources) expected.emplace_back(stage + f, app + f);
    EXPECT_EQ(Read(ManifestSection::LocalFiles), expected);
    EXPECT_EQ(LogLines(), c.log);
  }
}

TEST_F(ManifestTest, A64BitEntryWithoutItsFolderIsNotFoundAndShowsTheWholeEntry) {
  Stage(L"Zefro64.exe", 3);
  Manifest("[LocalFiles]\n{ZEFRO64}Zefro64.exe\n[end]\n");
  // A folder that is not an absolute path to an existing folder is not known either.
  for (const std::wstring& folder : {std::wstring(), std::wstring(L"Zefro64\\"), temp / L"Missing64\\"}) {
    SCOPED_TRACE(platform::WideToUtf8(folder));
    registry.SetText(L"\\Updates", L"zefro64_exepath", folder);
    ClearLog();
    installs.clear();
    EXPECT_TRUE(Read(ManifestSection::LocalFiles).empty());
    EXPECT_EQ(LogLines()[1], L"Erreur fichier non trouvé ->" + stage + L"{ZEFRO64}Zefro64.exe");
  }
}

// The folders of the 64-bit edition and of ASCOM come from a registry that any of the user's programs
// can write: elevated, the updater takes none inside the Windows folder, however it is spelled.
TEST_F(ManifestTest, ElevatedA64BitOrAscomFolderInsideTheWindowsFolderIsNotKnown) {
  wchar_t buffer[MAX_PATH + 1] = {};
  ASSERT_GT(::GetWindowsDirectoryW(buffer, MAX_PATH + 1), 0u);
  const std::wstring windows = buffer;
  const std::wstring sibling = windows + L"2\\";  // shares the Windows folder's name as a prefix only
  ASSERT_TRUE(::CreateDirectoryW(sibling.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  Stage(L"x.dll", 4);
  struct Case { const char* name; std::wstring folder; bool inside; std::wstring resolved; };
  const Case cases[] = {
      {"the Windows folder", windows + L"\\", true, windows + L"\\"},
      {"a folder inside it", windows + L"\\system32\\", true, windows + L"\\system32\\"},
      {"in other letters", platform::UpperLocale(windows) + L"\\System32\\", true,
       platform::UpperLocale(windows) + L"\\System32\\"},
      {"through ..", windows + L"\\system32\\..\\", true, windows + L"\\"},
      {"a folder whose name only starts like it", sibling, false, sibling},
      {"the installation's own 64-bit folder", app64, false, app64},
  };
  for (const char* prefix : {"{ZEFRO64}", "{ASCOM}"}) {
    for (const Case& c : cases) {
      for (const bool elevated : {true, false}) {
        SCOPED_TRACE(std::string(prefix) + " " + c.name + (elevated ? " (elevated)" : ""));
        registry.SetText(L"\\Updates", prefix == std::string("{ASCOM}") ? L"ASCOM_exepath" : L"zefro64_exepath",
                         c.folder);
        services.isElevated = [elevated] { return elevated; };
        NewEngine();
        installs.clear();
        Manifest("[LocalFiles]\n" + std::string(prefix) + "x.dll\n[end]\n");
        const Pairs pairs = Read(ManifestSection::LocalFiles);
        if (elevated && c.inside) {
          EXPECT_TRUE(pairs.empty());
          EXPECT_EQ(LogLines()[1], L"Erreur fichier non trouvé ->" + stage + platform::AnsiToWide(prefix) + L"x.dll");
        } else {
          ASSERT_EQ(pairs.size(), 1u);
          EXPECT_EQ(platform::UpperLocale(pairs[0].second), platform::UpperLocale(c.resolved + L"x.dll"));
        }
      }
    }
    registry.SetText(L"\\Updates", L"zefro64_exepath", app64);
    registry.SetText(L"\\Updates", L"ASCOM_exepath", ascom);
  }
  ::RemoveDirectoryW(sibling.c_str());
}

// Elevated, the 64-bit and ASCOM folders are known only as the system names them, with no link on
// their way: a junction to the Windows folder is no way around the rule above. Wine makes no
// junctions (it follows a Unix symbolic link without showing it as a reparse point), and its
// GetFinalPathNameByHandleW need not answer as Windows' does: the attribute and final-path seams
// stand for the links here.
TEST_F(ManifestTest, ElevatedA64BitOrAscomFolderReachedThroughALinkOrAShareIsNotKnown) {
  wchar_t buffer[MAX_PATH + 1] = {};
  ASSERT_GT(::GetWindowsDirectoryW(buffer, MAX_PATH + 1), 0u);
  const std::wstring windows = buffer;
  const std::wstring edition = temp / L"Edition";  // the folder that the registry names, without its backslash
  ::CreateDirectoryW(edition.c_str(), nullptr);
  Stage(L"x.dll", 4);
  std::wstring finalPath;   // what the system answers for the folder; empty: its own answer
  bool reparsePoint = false;
  SetFinalPathQueryForTesting([&](HANDLE, std::optional<std::wstring> system) -> std::optional<std::wstring> {
    const std::wstring itself = L"\\\\?\\" + edition;
    if (finalPath.empty() || !system || platform::UpperLocale(*system) != platform::UpperLocale(itself)) return system;
    return finalPath;
  });
  SetAttributeQueryForTesting([&](const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool isEdition = platform::UpperLocale(path) == platform::UpperLocale(edition);
    return reparsePoint && isEdition ? attributes | FILE_ATTRIBUTE_REPARSE_POINT : attributes;
  });
  struct Case { const char* name; std::wstring finalPath; bool reparsePoint; bool known; };
  const Case cases[] = {
      {"a folder of its own", L"", false, true},
      {"a junction to the Windows folder", L"\\\\?\\" + windows + L"\\System32", false, false},
      {"a link on its way to another folder", L"\\\\?\\" + temp / L"Elsewhere", false, false},
      {"on an administrative share", L"\\\\?\\UNC\\localhost\\C$\\Windows", false, false},
      {"itself a reparse point", L"", true, false},
  };
  for (const char* prefix : {"{ZEFRO64}", "{ASCOM}"}) {
    const wchar_t* value = prefix == std::string("{ASCOM}") ? L"ASCOM_exepath" : L"zefro64_exepath";
    registry.SetText(L"\\Updates", value, edition + L"\\");
    for (const Case& c : cases) {
      for (const bool elevated : {true, false}) {
        SCOPED_TRACE(std::string(prefix) + " " + c.name + (elevated ? " (elevated)" : ""));
        finalPath = c.finalPath;
        reparsePoint = c.reparsePoint;
        services.isElevated = [elevated] { return elevated; };
        NewEngine();
        installs.clear();
        Manifest("[LocalFiles]\n" + std::string(prefix) + "x.dll\n[end]\n");
        const Pairs pairs = Read(ManifestSection::LocalFiles);
        if (elevated && !c.known) {
          EXPECT_TRUE(pairs.empty());
          EXPECT_EQ(LogLines()[1], L"Erreur fichier non trouvé ->" + stage + platform::AnsiToWide(prefix) + L"x.dll");
          continue;
        }
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(platform::UpperLocale(pairs[0].second), platform::UpperLocale(edition + L"\\x.dll"));
      }
    }
    registry.SetText(L"\\Updates", value, value == std::wstring(L"ASCOM_exepath") ? ascom : app64);
  }
  SetFinalPathQueryForTesting(nullptr);
  SetAttributeQueryForTesting(nullptr);
}

// Under Wine, which applies sharing to folders as Windows does, a folder that an elevated run knows
// is held: nobody can rename it, which a link in its place would need first, until the run lets go.
TEST_F(ManifestTest, AKnownFolderIsHeldAgainstTheRenameThatWouldMakeWayForALink) {
  Stage(L"x.dll", 4);
  services.isElevated = [] { return true; };
  const std::wstring moved = temp / L"Moved";
  const std::wstring app64Path = app64.substr(0, app64.size() - 1);
  Manifest("[LocalFiles]\n{ZEFRO64}x.dll\n[end]\n");
  ASSERT_EQ(Read(ManifestSection::LocalFiles).size(), 1u);
  EXPECT_FALSE(::MoveFileW(app64Path.c_str(), moved.c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(fixtures::Exists(app64 + L"."));
  // Files inside it are still the run's to create and rename.
  WriteBytes(app64 + L"x.dll.update-tmp", "new");
  EXPECT_TRUE(::MoveFileExW((app64 + L"x.dll.update-tmp").c_str(), (app64 + L"x.dll").c_str(), MOVEFILE_REPLACE_EXISTING));
  NewEngine();  // the run that held it is gone
  EXPECT_TRUE(::MoveFileW(app64Path.c_str(), moved.c_str())) << ::GetLastError();
  ::MoveFileW(moved.c_str(), app64Path.c_str());
}

// Elevated, every existing folder between the installation folder and a destination is held from
// the manifest's reading to the run's end: under Wine, which applies sharing to folders, nobody can
// rename one away to put a link in its place. The run's own work inside stays possible: a rename on
// Windows opens its folder for adding a file, sharing reading and writing, which the held handles
// share; that very open is made here, and Wine applies the same sharing rules to it.
TEST_F(ManifestTest, FoldersOnTheWayToADestinationAreHeldWhileTheRunUsesThem) {
  Stage(L"Plugins\\Deeper\\filter.dll", 4);
  Stage(L"Missing\\late.dll", 4);
  const std::wstring plugins = app + L"Plugins";
  const std::wstring deeper = plugins + L"\\Deeper";
  ::CreateDirectoryW(plugins.c_str(), nullptr);
  ::CreateDirectoryW(deeper.c_str(), nullptr);
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    services.isElevated = [elevated] { return elevated; };
    NewEngine();
    installs.clear();
    Manifest("[LocalFiles]\nPlugins\\Deeper\\filter.dll\nMissing\\late.dll\n[end]\n");
    const Pairs pairs = Read(ManifestSection::LocalFiles);
    // A folder that is missing is not made, and its entry fails at its turn as it always has.
    EXPECT_EQ(pairs, (Pairs{{stage + L"Plugins\\Deeper\\filter.dll", deeper + L"\\filter.dll"},
                      {stage + L"Missing\\late.dll", app + L"Missing\\late.dll"}}));
    for (const std::wstring& folder : {plugins, deeper}) {
      SCOPED_TRACE(platform::WideToUtf8(folder));
      const std::wstring aside = folder + L"-aside";
      const BOOL moved = ::MoveFileW(folder.c_str(), aside.c_str());
      EXPECT_EQ(moved != FALSE, !elevated);
      if (moved) {
        ::MoveFileW(aside.c_str(), folder.c_str());
      } else {
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      }
    }
    platform::UniqueHandle asARenameOpensIt(::CreateFileW(deeper.c_str(), FILE_ADD_FILE | SYNCHRONIZE,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_TRUE(asARenameOpensIt.IsValid()) << ::GetLastError();
    asARenameOpensIt.Reset();
    WriteBytes(deeper + L"\\filter.dll.update-tmp", "new");
    EXPECT_TRUE(::MoveFileExW((deeper + L"\\filter.dll.update-tmp").c_str(), (deeper + L"\\filter.dll").c_str(),
                              MOVEFILE_REPLACE_EXISTING));
  }
  NewEngine();  // the elevated run that held them is gone
}

// The destination is the path that Windows acts on: resolved, inside its folder, and, for an
// elevated updater, reached through no linked folder.
TEST_F(ManifestTest, DestinationsAreResolvedAndMustStayInsideTheirFolder) {
  // Wine makes no junctions: the attribute query says which folders are links.
  SetAttributeQueryForTesting([&](const std::wstring& path) {
    if (platform::UpperLocale(path) == platform::UpperLocale(app + L"Linked")) return DWORD{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT};
    return ::GetFileAttributesW(path.c_str());
  });
  struct Case { const char* line; std::wstring staged; bool elevated; std::wstring destination; };  // empty: refused
  const Case cases[] = {
      {"viewer.dll.", L"viewer.dll.", false, app + L"viewer.dll"},
      {"viewer.dll . .", L"viewer.dll . .", false, app + L"viewer.dll"},
      {".\\viewer.dll", L"viewer.dll", false, app + L"viewer.dll"},
      {"Plugins\\.\\export.dll", L"Plugins\\export.dll", false, app + L"Plugins\\export.dll"},
      {"Linked\\filter.dll", L"Linked\\filter.dll", false, app + L"Linked\\filter.dll"},
      {"Linked\\filter.dll", L"Linked\\filter.dll", true, L""},
      {"Linked\\Deeper\\filter.dll", L"Linked\\Deeper\\filter.dll", true, L""},
      {"Plugins\\filter.dll", L"Plugins\\filter.dll", true, app + L"Plugins\\filter.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + (c.elevated ? " (elevated)" : ""));
    services.isElevated = [&] { return c.elevated; };
    NewEngine();
    installs.clear();
    fixtures::RemoveTree(stage);
    Stage(c.staged, 4);
    Manifest("[LocalFiles]\n" + std::string(c.line) + "\n[end]\n");
    const Pairs pairs = Read(ManifestSection::LocalFiles);
    if (c.destination.empty()) {
      EXPECT_TRUE(pairs.empty());
      EXPECT_EQ(LogLines()[1], L"Entrée refusée (chemin hors du dossier) ->" + platform::AnsiToWide(c.line));
    } else {
      ASSERT_EQ(pairs.size(), 1u);
      EXPECT_EQ(pairs[0].second, c.destination);
      EXPECT_EQ(LogLines()[2], L"Destination : " + c.destination);
    }
  }
  SetAttributeQueryForTesting(nullptr);
}

TEST_F(ManifestTest, SizeCheckRefusesAFileWhoseSizeDiffersOrIsNotRecorded) {
  Stage(L"good.dll", 5);
  Stage(L"empty.dll", 0);
  Stage(L"short.dll", 4, false);
  registry.SetInt64(L"\\Updates\\files", L"short.dll", 40);
  Stage(L"unknown.dll", 7, false);
  // A scanner that holds a staged file open without sharing does not hide its size.
  Stage(L"scanned.dll", 6);
  const platform::UniqueHandle scanner(::CreateFileW((stage + L"scanned.dll").c_str(), GENERIC_READ, 0,
                                                     nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(scanner.IsValid());
  std::wstring logAtBox;
  reporter.onMessage = [&](const std::wstring&) { logAtBox = reporter.logText; };
  Manifest("[LocalFiles]\ngood.dll\nshort.dll\nempty.dll\nunknown.dll\nscanned.dll\n[end]\n");
  const Pairs expected = {{stage + L"good.dll", app + L"good.dll"},
                          {stage + L"empty.dll", app + L"empty.dll"},
                          {stage + L"scanned.dll", app + L"scanned.dll"}};
  EXPECT_EQ(Read(ManifestSection::LocalFiles), expected);
  auto mismatch = [&](const std::wstring& sizes, const std::wstring& file) {
    return L"La taille (" + sizes + L") du fichier (" + stage + file +
           L") ne correspond pas à la taille attendue,une erreur de transfert FTP a du se produire, "
           L"ce fichier ne sera pas mis à jour !";
  };
  EXPECT_EQ(messageBoxes, (Lines{mismatch(L"40/4", L"short.dll"), mismatch(L"-1/7", L"unknown.dll")}));
  // The box comes first, then the same text as a log line.
  EXPECT_EQ(logAtBox.find(L"unknown.dll) ne correspond"), std::wstring::npos);
  const Lines log = LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), mismatch(L"-1/7", L"unknown.dll")), log.end());
}

TEST_F(ManifestTest, TheSizeValueIsNamedAfterTheStagedFileWhenTheStagingFolderLacksItsBackslash) {
  const std::wstring bare = stage.substr(0, stage.size() - 1);  // ...\Stage, as a user might type it
  folders.staging = bare;
  WriteBytes(bare + L"viewer.dll", "12345");
  WriteBytes(bare + L"current_release.txt", "[LocalFiles]\nviewer.dll\n[end]\n");
  registry.SetInt64(L"\\Updates\\files", L"viewer.dll", 5);
  EXPECT_EQ(Read(ManifestSection::LocalFiles), (Pairs{{bare + L"viewer.dll", app + L"viewer.dll"}}));
  EXPECT_TRUE(messageBoxes.empty());
}

TEST_F(ManifestTest, AStagedFileAbove4GiBIsCheckedWithItsWholeSize) {
  const std::wstring big = stage + L"huge.bin";
  {
    platform::UniqueHandle file(::CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.IsValid());
    DWORD ignored = 0;
    ::DeviceIoControl(file.Get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER size;
    size.QuadPart = (int64_t{1} << 32) + 5;
    ASSERT_TRUE(::SetFilePointerEx(file.Get(), size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(file.Get()));
  }
  EXPECT_EQ(FileSizeOf(big), (int64_t{1} << 32) + 5);
  EXPECT_FALSE(FileSizeOf(stage + L"absent.bin"));
  EXPECT_FALSE(FileSizeOf(stage));  // a folder
  registry.SetInt64(L"\\Updates\\files", L"huge.bin", (int64_t{1} << 32) + 5);
  Manifest("[LocalFiles]\nhuge.bin\n[end]\n");
  EXPECT_EQ(Read(ManifestSection::LocalFiles), (Pairs{{big, app + L"huge.bin"}}));
  EXPECT_TRUE(messageBoxes.empty());
}

TEST_F(ManifestTest, EntriesThatWouldLeaveTheirFolderAreRefusedAndSubFoldersPass) {
  Stage(L"Plugins\\export.dll", 3);
  Stage(L"evil.dll", 3);
  const char* refused[] = {
      "..\\evil.dll",      "Plugins\\..\\..\\evil.dll", "C:\\Windows\\evil.dll", "\\\\server\\share\\evil.dll",
      "evil.dll:stream",   "{ASCOM}..\\evil.dll",       "{ZEFRO64}\\\\host\\evil.dll", "../evil.dll",
  };
  std::string manifest = "[LocalFiles]\n";
  for (const char* entry : refused) manifest += std::string(entry) + "\n";
  manifest += "\\Plugins\\export.dll\n[end]\n";
  Manifest(manifest);
  EXPECT_EQ(Read(ManifestSection::LocalFiles),
            (Pairs{{stage + L"Plugins\\export.dll", app + L"Plugins\\export.dll"}}));
  const Lines log = LogLines();
  for (size_t i = 0; i < std::size(refused); ++i)
    EXPECT_EQ(log[1 + i], L"Entrée refusée (chemin hors du dossier) ->" + platform::AnsiToWide(refused[i]));
}

TEST_F(ManifestTest, AFailedReadingEmptiesBothListsWithThePairsOfEarlierCalls) {
  Stage(L"a.dll", 1);
  Manifest("[LocalFiles]\na.dll\n[end]\n");
  EXPECT_EQ(Read(ManifestSection::LocalFiles).size(), 1u);
  ::DeleteFileW((stage + L"current_release.txt").c_str());
  ClearLog();
  EXPECT_TRUE(Read(ManifestSection::ExtraLocalFiles).empty());
  ASSERT_EQ(messageBoxes.size(), 1u);
  EXPECT_FALSE(messageBoxes[0].empty());
  EXPECT_EQ(LogLines(), (Lines{L"Erreur dans \"LoadFilesToReplace\" -> " + messageBoxes[0]}));
}

TEST(EntryLeavesFolder, TableOfRelativePaths) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"a.dll", false},        {L"Plugins\\a.dll", false}, {L"a..b.dll", false}, {L"..a\\b", false},
      {L"", false},             {L"..", true},              {L"x\\..", true},     {L"x/../y", true},
      {L"\\rooted", true},      {L"/rooted", true},         {L"C:a", true},       {L"a:b", true},
  };
  for (const auto& [path, leaves] : cases) EXPECT_EQ(EntryLeavesFolder(path), leaves) << platform::WideToUtf8(path);
}

// Elevated, each staged file is opened once, with the user's rights, when its size is checked, and
// the copy reads that handle, which lets others only read the file: a program that writes the file
// after the check, or puts another of the same size in its place, changes nothing that is installed.
// A file that another program was writing during the check is found by its size all the same, and
// preparing opens it again. Not elevated, the directory entry gives the size and nothing is held.
TEST_F(ManifestTest, ElevatedTheStagedFileCopiedIsTheOneWhoseSizeWasChecked) {
  ReleaseTest::Stage(L"viewer.dll", "new viewer");
  ReleaseTest::Stage(L"filter.dll", "new filter");
  WriteBytes(app + L"viewer.dll", "old viewer");
  WriteBytes(app + L"filter.dll", "old filter");
  Manifest("[LocalFiles]\nviewer.dll\nfilter.dll\n[end]\n");
  auto openForWriting = [](const std::wstring& path) {
    return platform::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
  };
  auto held = [](const InstallPair& pair) { return pair.stagedOpenToCopy && pair.stagedOpenToCopy->IsValid(); };
  const Pairs expected = {{stage + L"viewer.dll", app + L"viewer.dll"}, {stage + L"filter.dll", app + L"filter.dll"}};
  {
    const platform::UniqueHandle writer = openForWriting(stage + L"filter.dll");
    ASSERT_TRUE(writer.IsValid());
    const StagedReadsWithTheUsersRights asTheUser(true);
    EXPECT_EQ(Read(ManifestSection::LocalFiles), expected);
  }
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_TRUE(held(installs[0]));
  EXPECT_FALSE(held(installs[1])) << "being written during the check: opened again by preparing";
  EXPECT_FALSE(openForWriting(stage + L"viewer.dll").IsValid()) << "nobody writes a checked staged file";
  ASSERT_TRUE(::MoveFileW((stage + L"viewer.dll").c_str(), (stage + L"viewer.moved").c_str()));
  WriteBytes(stage + L"viewer.dll", "bad viewer");
  for (const InstallPair& pair : installs) InstallFile(Engine(), pair);
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "new viewer");
  EXPECT_EQ(ReadBytes(app + L"filter.dll"), "new filter");
  EXPECT_FALSE(held(installs[0])) << "let go once copied";

  installs.clear();
  EXPECT_EQ(Read(ManifestSection::LocalFiles), expected);
  EXPECT_FALSE(held(installs[0]) || held(installs[1])) << "not elevated";
}
