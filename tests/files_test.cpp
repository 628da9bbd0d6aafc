// Installing staged files with a .old backup, and deleting installed files, on real files.
#include "fixtures.h"

#include "engine/file_exchange.h"
#include "engine/files.h"
#include "engine/paths.h"
#include "platform/handles.h"

using fixtures::Exists;
using fixtures::ReadBytes;
using fixtures::ReleaseTest;
using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;

class FilesTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    source = stage + L"viewer.dll";
    installed = app + L"viewer.dll";
    backup = installed + L".old";
  }
  std::wstring source, installed, backup;
};

// What a copier that fails half way leaves in the new version.
void WriteInto(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

std::wstring Reason(DWORD error) { return L"Raison : " + platform::SystemErrorText(error); }

bool Contains(const Lines& lines, const std::wstring& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST_F(FilesTest, ExchangeLogsEveryStepAndKeepsTheInstalledFileAsBackup) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Lines()> log;
    std::string installedAfter, backupAfter;  // "<none>" when absent
    int copied;
    int notUpdated = 0;
  };
  const std::wstring into = L" en ";
  auto copyLines = [&] {
    return Lines{L"Copie le fichier : " + source + into + installed, L"Fichier copié !", L"OK ", L""};
  };
  auto concat = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"a file new in this release", [&] { WriteBytes(source, "new"); },
       [&] { return concat({L"N'existe pas [non fatal] : " + installed}, copyLines()); }, "new", "<none>", 1},
      {"a replaced file with an earlier backup",
       [&] { WriteBytes(source, "new"); WriteBytes(installed, "cur"); WriteBytes(backup, "older"); },
       [&] {
         return concat({L"Effacé : " + backup, L"Effacé...", L"Renomme : " + installed + into + backup, L"Renommé..."},
                       copyLines());
       },
       "new", "cur", 1},
      {"a read-only backup is replaced",
       [&] {
         WriteBytes(source, "new");
         WriteBytes(installed, "cur");
         WriteBytes(backup, "older");
         ::SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_READONLY);
       },
       [&] {
         return concat({L"Effacé : " + backup, L"Effacé...", L"Renomme : " + installed + into + backup, L"Renommé..."},
                       copyLines());
       },
       "new", "cur", 1},
      {"a destination folder that does not exist",
       [&] { WriteBytes(source, "new"); installed = temp / L"Nowhere\\viewer.dll"; backup = installed + L".old"; },
       [&] {
         return Lines{L"N'existe pas [non fatal] : " + installed, L"Copie le fichier : " + source + into + installed,
                      L"Copie échouée -> " + source + into + installed, Reason(ERROR_PATH_NOT_FOUND), L"OK ", L""};
       },
       "<none>", "<none>", 0, 1},
      {"a source missing: the installed file and its backup stay untouched",
       [&] { WriteBytes(installed, "cur"); WriteBytes(backup, "older"); },
       [&] {
         return Lines{L"N'existe pas [non fatal] : " + source, L"Version précédente conservée : " + installed};
       },
       "cur", "older", 0, 1},
      {"a copy that fills the disk half way",
       [&] {
         WriteBytes(source, std::string(3000, 'n'));
         WriteBytes(installed, "cur");
         WriteBytes(backup, "older");
         SetFileCopierForTesting([](const std::wstring&, HANDLE to) {
           WriteInto(to, std::string(1000, 'n'));
           return DWORD{ERROR_DISK_FULL};
         });
       },
       [&] {
         return Lines{L"Copie le fichier : " + source + into + installed,
                      L"Copie échouée -> " + source + into + installed, Reason(ERROR_DISK_FULL),
                      L"Version précédente conservée : " + installed, L"OK ", L""};
       },
       "cur", "older", 0, 1},
      {"a read-only destination",
       [&] {
         WriteBytes(source, "new");
         WriteBytes(installed, "cur");
         ::SetFileAttributesW(installed.c_str(), FILE_ATTRIBUTE_READONLY);
       },
       [&] { return concat({L"Renomme : " + installed + into + backup, L"Renommé..."}, copyLines()); }, "new", "cur", 1},
      {"the new version left half written by a run that was cut short",
       [&] {
         WriteBytes(source, "new");
         WriteBytes(installed, "cur");
         WriteBytes(installed + L".update-tmp", "ne");
       },
       [&] { return concat({L"Renomme : " + installed + into + backup, L"Renommé..."}, copyLines()); }, "new", "cur", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RemoveTree(temp / L"Stage");
    fixtures::RemoveTree(temp / L"App");
    ::CreateDirectoryW((temp / L"App").c_str(), nullptr);
    installed = temp / L"App\\viewer.dll";
    backup = installed + L".old";
    ClearLog();
    NewEngine();  // each case is a run of its own
    c.arrange();
    InstallFile(Engine(), {source, installed});
    EXPECT_EQ(LogLines(), c.log());
    EXPECT_EQ(Exists(installed) ? ReadBytes(installed) : "<none>", c.installedAfter);
    EXPECT_EQ(Exists(backup) ? ReadBytes(backup) : "<none>", c.backupAfter);
    EXPECT_EQ(Engine().filesInstalled, c.copied);
    EXPECT_EQ(Engine().filesNotUpdated, c.notUpdated);
    EXPECT_FALSE(Exists(installed + L".update-tmp")) << "no temporary file is left behind";
    SetFileCopierForTesting(nullptr);
    ::SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::SetFileAttributesW(installed.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// Another program holds a file while the exchange runs: the installed name keeps a whole version,
// and a lock that passes leaves the log of a plain success.
TEST_F(FilesTest, FilesHeldByOtherProgramsAreReplacedOrKeptWhole) {
  const std::wstring dll = fixtures::HostPath(SATELLITE_PARTIAL);
  struct Case {
    const char* name;
    const wchar_t* mode;  // how the helper holds the destination
    DWORD holdMs;
    bool replaced;
  };
  const Case cases[] = {
      {"held open without delete sharing for longer than the waits", L"open", 8000, false},
      {"held open for half a second", L"open", 500, true},
      {"loaded as a module by another program", L"load", 8000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RemoveTree(temp / L"App");
    ClearLog();
    Engine().filesInstalled = 0;
    const std::string current = ReadBytes(dll);
    ASSERT_FALSE(current.empty());
    WriteBytes(installed, current);
    WriteBytes(source, "new version");
    fixtures::HelperProcess holder(L"open" == std::wstring(c.mode) ? fixtures::Helper::HoldOpen
                                                                   : fixtures::Helper::LoadModule,
                                   installed, c.holdMs);
    ASSERT_TRUE(holder.Ready());
    InstallFile(Engine(), {source, installed});
    const Lines log = LogLines();
    EXPECT_EQ(ReadBytes(installed), c.replaced ? "new version" : current);
    EXPECT_EQ(Engine().filesInstalled, c.replaced ? 1 : 0);
    EXPECT_FALSE(Exists(installed + L".update-tmp"));
    if (c.replaced) {
      EXPECT_EQ(log, (Lines{L"Renomme : " + installed + L" en " + backup, L"Renommé...",
                            L"Copie le fichier : " + source + L" en " + installed, L"Fichier copié !", L"OK ", L""}));
      EXPECT_EQ(ReadBytes(backup), current);
    } else {
      // The reason comes right after the failure, and the previous version is still in place.
      const auto failed = std::find(log.begin(), log.end(), L"Copie échouée -> " + source + L" en " + installed);
      ASSERT_NE(failed, log.end());
      ASSERT_NE(failed + 1, log.end());
      EXPECT_EQ(failed[1].rfind(L"Raison : ", 0), 0u) << platform::WideToUtf8(failed[1]);
      EXPECT_TRUE(Contains(log, L"Version précédente conservée : " + installed));
      EXPECT_EQ(Engine().filesNotUpdated, 1);
    }
  }
}

// A staged file that another program keeps to itself for the whole run: whether it could not be
// compared (equal sizes) or not, it could not be copied, and the installed file and its backup are
// left untouched, with the copy's failure: nothing was prepared to compare with at its turn.
TEST_F(FilesTest, AStagedFileThatCannotBeReadLeavesTheInstalledFileAndItsBackupUntouched) {
  struct Case {
    const char* name;
    std::string installedBytes;
    Lines log;
  };
  const Case cases[] = {
      {"of the installed file's size: not compared", "cur",
       {L"Copie le fichier : " + source + L" en " + installed, L"Copie échouée -> " + source + L" en " + installed,
        Reason(ERROR_SHARING_VIOLATION), L"Version précédente conservée : " + installed, L"OK ", L""}},
      {"of another size: not copied", "current",
       {L"Copie le fichier : " + source + L" en " + installed, L"Copie échouée -> " + source + L" en " + installed,
        Reason(ERROR_SHARING_VIOLATION), L"Version précédente conservée : " + installed, L"OK ", L""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewEngine();
    WriteBytes(source, "new");
    WriteBytes(installed, c.installedBytes);
    WriteBytes(backup, "older");
    platform::UniqueHandle locked(::CreateFileW(source.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked.IsValid());
    InstallFile(Engine(), {source, installed});
    EXPECT_EQ(ReadBytes(installed), c.installedBytes);
    EXPECT_EQ(ReadBytes(backup), "older");
    EXPECT_EQ(Engine().filesInstalled, 0);
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(Engine().filesNotUpdated, 1);
  }
}

// Under Wine the Restart Manager names nobody; what it would name reaches the log like this.
TEST_F(FilesTest, TheProgramsHoldingAFileThatCouldNotBeReplacedAreNamedAfterTheReason) {
  std::vector<Lines> asked;
  services.programsHolding = [&](const Lines& files) {
    asked.push_back(files);
    return Lines{L"Zefro (4242)", L"Scanner (17)"};
  };
  WriteBytes(source, "new");
  WriteBytes(installed, "cur");
  SetFileCopierForTesting([](const std::wstring&, HANDLE) { return DWORD{ERROR_ACCESS_DENIED}; });
  InstallFile(Engine(), {source, installed});
  SetFileCopierForTesting(nullptr);
  EXPECT_EQ(LogLines(), (Lines{L"Copie le fichier : " + source + L" en " + installed,
                               L"Copie échouée -> " + source + L" en " + installed, Reason(ERROR_ACCESS_DENIED),
                               L"Utilisé par : Zefro (4242), Scanner (17)",
                               L"Version précédente conservée : " + installed, L"OK ", L""}));
  EXPECT_EQ(asked, std::vector<Lines>{(Lines{source, installed})});
}

TEST_F(FilesTest, AnInstalledFileDeepInItsFoldersIsReplacedLikeAnyOther) {
  std::wstring deep = temp / L"App";
  while (deep.size() < 290) deep += L"\\Sous-dossier de Zefro";
  const std::wstring deepFile = deep + L"\\viewer.dll";
  ASSERT_GT(deepFile.size(), 300u);
  WriteBytes(source, "new");
  WriteBytes(deepFile, "cur");
  ASSERT_EQ(ReadBytes(deepFile), "cur");
  InstallFile(Engine(), {source, deepFile});
  EXPECT_EQ(ReadBytes(deepFile), "new");
  EXPECT_EQ(ReadBytes(deepFile + L".old"), "cur");
  EXPECT_EQ(Engine().filesInstalled, 1);
}

// The three phases of a release's installation over real files: preparing and flushing change no
// installed file and no backup, each prepared copy is held from its creation until its rename, and
// a destination listed again is prepared under a name of its own and swapped after the earlier
// listing, keeping the backup of its first swap.
TEST_F(FilesTest, NothingInstalledChangesUntilTheSwapAndEachCopyIsHeldUntilItsRename) {
  const std::wstring added = app + L"added.dll";
  const std::wstring newer = stage + L"viewer-2.dll";
  WriteBytes(source, "new");
  WriteBytes(newer, "newer");
  WriteBytes(stage + L"added.dll", "added");
  WriteBytes(installed, "cur");
  WriteBytes(backup, "older");
  std::vector<FileExchange> exchanges;
  exchanges.emplace_back(InstallPair{source, installed}, 0);
  exchanges.emplace_back(InstallPair{stage + L"added.dll", added}, 1);
  exchanges.emplace_back(InstallPair{newer, platform::UpperLocale(installed)}, 2);
  ListingsByDestination listings;
  for (FileExchange& exchange : exchanges) exchange.Prepare(Engine(), listings);
  FlushPrepared(Engine(), exchanges);

  EXPECT_TRUE(LogLines().empty()) << "a file's lines come at its turn";
  EXPECT_EQ(ReadBytes(installed), "cur");
  EXPECT_EQ(ReadBytes(backup), "older");
  EXPECT_FALSE(Exists(added));
  const Lines copies = {installed + L".update-tmp", added + L".update-tmp",
                        platform::UpperLocale(installed) + L".2.update-tmp"};
  const std::string contents[] = {"new", "added", "newer"};
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(platform::WideToUtf8(copies[i]));
    platform::UniqueHandle reader(::CreateFileW(copies[i].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    char bytes[16] = {};
    DWORD read = 0;
    EXPECT_TRUE(reader.IsValid() && ::ReadFile(reader.Get(), bytes, sizeof bytes, &read, nullptr)) << "readable by others";
    EXPECT_EQ(std::string(bytes, read), contents[i]);
    platform::UniqueHandle writer(::CreateFileW(copies[i].c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer.IsValid());
    EXPECT_FALSE(::DeleteFileW(copies[i].c_str()));
    EXPECT_FALSE(::MoveFileExW(copies[i].c_str(), (temp / L"elsewhere").c_str(), 0));
  }

  for (FileExchange& exchange : exchanges) exchange.Swap(Engine());
  const std::wstring into = L" en ";
  EXPECT_EQ(LogLines(), (Lines{L"Effacé : " + backup, L"Effacé...", L"Renomme : " + installed + into + backup,
                               L"Renommé...", L"Copie le fichier : " + source + into + installed, L"Fichier copié !",
                               L"OK ", L"", L"N'existe pas [non fatal] : " + added,
                               L"Copie le fichier : " + stage + L"added.dll" + into + added, L"Fichier copié !",
                               L"OK ", L"",
                               L"Copie le fichier : " + newer + into + platform::UpperLocale(installed),
                               L"Fichier copié !", L"OK ", L""}));
  EXPECT_EQ(ReadBytes(installed), "newer") << "the later listing's version";
  EXPECT_EQ(ReadBytes(backup), "cur") << "the backup of the first swap";
  EXPECT_EQ(ReadBytes(added), "added");
  for (const std::wstring& copy : copies) EXPECT_FALSE(Exists(copy));
  EXPECT_EQ(Engine().filesInstalled, 3);
  EXPECT_EQ(Engine().filesNotUpdated, 0);
}

// A release installed again, or a destination listed twice in one run, never costs the backup of
// the version before the release.
TEST_F(FilesTest, TheSamePairTwiceKeepsTheVersionBeforeTheReleaseAsBackup) {
  WriteBytes(source, "new");
  WriteBytes(installed, "cur");
  WriteBytes(backup, "older");
  const std::wstring other = stage + L"viewer-2.dll";
  WriteBytes(other, "newer");
  // The same pair twice, then a later listing under another spelling, with other bytes.
  auto installRelease = [&] {
    std::vector<FileExchange> exchanges;
    exchanges.emplace_back(InstallPair{source, installed}, 0);
    exchanges.emplace_back(InstallPair{source, installed}, 1);
    exchanges.emplace_back(InstallPair{other, platform::UpperLocale(installed)}, 2);
    ListingsByDestination listings;
    for (FileExchange& exchange : exchanges) exchange.Prepare(Engine(), listings);
    FlushPrepared(Engine(), exchanges);
    for (FileExchange& exchange : exchanges) exchange.Swap(Engine());
  };
  installRelease();
  const Lines log = LogLines();
  ASSERT_EQ(log.size(), 13u);
  EXPECT_EQ(Lines(log.begin() + 8, log.end()),
            (Lines{L"Déjà à jour : " + installed,
                   L"Copie le fichier : " + other + L" en " + platform::UpperLocale(installed), L"Fichier copié !",
                   L"OK ", L""}))
      << "the second listing copies nothing, the third keeps the first backup";
  EXPECT_EQ(ReadBytes(installed), "newer");
  EXPECT_EQ(ReadBytes(backup), "cur");
  EXPECT_EQ(Engine().filesInstalled, 2);
  EXPECT_EQ(Engine().filesNotUpdated, 0);

  // A new run of the same release: every file is already up to date, and nothing is touched.
  NewEngine();
  InstallFile(Engine(), {other, installed});
  EXPECT_EQ(LogLines(), Lines{L"Déjà à jour : " + installed});
  EXPECT_EQ(ReadBytes(backup), "cur");
  EXPECT_EQ(Engine().filesInstalled, 0);
  EXPECT_EQ(Engine().filesNotUpdated, 0);

  // The same while another program still has the staged file open for writing.
  platform::UniqueHandle writer(::CreateFileW(other.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.IsValid());
  NewEngine();
  InstallFile(Engine(), {other, installed});
  EXPECT_EQ(LogLines(), Lines{L"Déjà à jour : " + installed});
  EXPECT_EQ(ReadBytes(backup), "cur");
  writer.Reset();

  // The whole release again, after a complete run: nothing is copied.
  NewEngine();
  installRelease();
  EXPECT_EQ(LogLines(), (Lines{L"Déjà à jour : " + installed, L"Déjà à jour : " + installed,
                               L"Déjà à jour : " + platform::UpperLocale(installed)}));
  EXPECT_EQ(Engine().filesInstalled, 0);
  // After a run cut short between the listings: the installed file holds the first listing's
  // version, and the last listing installs its own without touching the backup.
  WriteBytes(installed, "new");
  NewEngine();
  installRelease();
  EXPECT_EQ(LogLines(), (Lines{L"Déjà à jour : " + installed, L"Déjà à jour : " + installed,
                               L"Copie le fichier : " + other + L" en " + platform::UpperLocale(installed),
                               L"Fichier copié !", L"OK ", L""}));
  EXPECT_EQ(ReadBytes(installed), "newer");
  EXPECT_EQ(ReadBytes(backup), "cur");
  EXPECT_EQ(Engine().filesInstalled, 1);
  EXPECT_EQ(Engine().filesNotUpdated, 0);
}

TEST_F(FilesTest, ADryRunLogsAndCountsButChangesNoFile) {
  dryRun = true;
  WriteBytes(source, "new");
  WriteBytes(installed, "cur");
  WriteBytes(backup, "older");
  InstallFile(Engine(), {source, installed});
  EXPECT_EQ(LogLines().size(), 8u);
  EXPECT_EQ(LogLines()[5], L"Fichier copié !");
  EXPECT_EQ(Engine().filesInstalled, 1);
  EXPECT_EQ(ReadBytes(installed), "cur");
  EXPECT_EQ(ReadBytes(backup), "older");
  EXPECT_EQ(ReadBytes(source), "new");
  EXPECT_EQ(Engine().filesNotUpdated, 0);

  // Only a staged file missing at copy time counts in a dry run, and no attribute is cleared.
  ::SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_READONLY);
  ::DeleteFileW(source.c_str());
  InstallFile(Engine(), {source, installed});
  EXPECT_EQ(Engine().filesNotUpdated, 1);
  EXPECT_TRUE(::GetFileAttributesW(backup.c_str()) & FILE_ATTRIBUTE_READONLY);
  ::SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, DeleteFileLogsOnlyWhatItTriesAndWaitsOutPassingLocks) {
  const std::wstring gone = temp / L"App\\gone.dll";
  const std::wstring plain = temp / L"App\\plain.dll";
  const std::wstring readOnly = temp / L"App\\locked.dll";
  WriteBytes(plain, "p");
  WriteBytes(readOnly, "l");
  ::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY);
  const std::wstring busy = temp / L"App\\busy.dll";
  WriteBytes(busy, "b");
  const std::wstring held = temp / L"App\\held.dll";
  WriteBytes(held, "h");
  fixtures::HelperProcess holder(fixtures::Helper::HoldOpen, busy, 500);
  fixtures::HelperProcess keeper(fixtures::Helper::HoldOpen, held, 8000);
  ASSERT_TRUE(holder.Ready());
  ASSERT_TRUE(keeper.Ready());
  DeleteInstalledFile(Engine(), gone);
  DeleteInstalledFile(Engine(), plain);
  DeleteInstalledFile(Engine(), readOnly);
  DeleteInstalledFile(Engine(), busy);
  DeleteInstalledFile(Engine(), held);
  EXPECT_EQ(LogLines(), (Lines{L"Effacé : " + plain, L"Effacé : " + readOnly, L"Effacé : " + busy,
                               L"Effacé : " + held, L"Effacement de " + held + L" a échoué..",
                               Reason(ERROR_SHARING_VIOLATION)}));
  EXPECT_FALSE(Exists(plain));
  EXPECT_FALSE(Exists(readOnly)) << "a read-only file is deleted all the same";
  EXPECT_FALSE(Exists(busy)) << "deleted once its holder let it go";
  EXPECT_TRUE(Exists(held));
  EXPECT_EQ(Engine().filesNotUpdated, 1) << "only the deletion that failed counts";
}

TEST_F(FilesTest, ADryRunDeletesNothing) {
  const std::wstring plain = temp / L"App\\plain.dll";
  WriteBytes(plain, "p");
  dryRun = true;
  DeleteInstalledFile(Engine(), plain);
  EXPECT_EQ(LogLines(), Lines{L"Effacé : " + plain});
  EXPECT_TRUE(Exists(plain));
}

TEST_F(FilesTest, LeftoversOfCutShortExchangesAreRemovedForTheReleasesFilesOnly) {
  const std::wstring sub = temp / L"App\\Plugins\\";
  WriteBytes(installed, "cur");
  WriteBytes(backup, "cur");
  WriteBytes(sub + L"export.dll", "cur");
  const Lines removed = {installed + L".update-tmp", installed + L".UPDATE-DEL", sub + L"export.dll.update-tmp",
                         installed + L".12.update-tmp", sub + L"EXPORT.DLL.3.update-tmp"};
  const Lines kept = {temp / L"App\\other.dll.update-tmp", installed + L".update-tmp.txt", installed + L".old",
                      sub + L"viewer.dll.update-del", temp / L"App\\other.dll.2.update-tmp",
                      installed + L".2x.update-tmp", installed + L".4.update-del"};
  for (const std::wstring& file : removed) WriteBytes(file, "x");
  for (const std::wstring& file : kept) WriteBytes(file, "x");
  RepairCutShortExchanges(Engine(), {installed, sub + L"EXPORT.DLL", temp / L"Missing\\a.dll"});
  for (const std::wstring& file : removed) EXPECT_FALSE(Exists(file)) << platform::WideToUtf8(file);
  for (const std::wstring& file : kept) EXPECT_TRUE(Exists(file)) << platform::WideToUtf8(file);
  EXPECT_TRUE(LogLines().empty()) << "nothing was put back";
}

// An updater killed between the probe's deletion mark and its clearing loses the probed file's
// name; its second name keeps the bytes, and the next run gives the name back. A second name beside
// its whole file is only removed.
TEST_F(FilesTest, AFileWhoseProbeWasCutShortTakesItsNameBackFromItsSecondName) {
  const std::wstring listed = temp / L"App\\obsolete.dll", other = temp / L"App\\other.dll";
  WriteBytes(installed, "cur");
  WriteBytes(backup + L".update-probe", "previous");       // the backup's name lost
  WriteBytes(listed + L".update-probe", "listed");         // a file listed for deletion, its name lost
  WriteBytes(other, "other");
  WriteBytes(other + L".update-probe", "other");           // beside its whole file
  RepairCutShortExchanges(Engine(), {installed}, {listed, other});
  EXPECT_EQ(ReadBytes(backup), "previous");
  EXPECT_EQ(ReadBytes(listed), "listed");
  EXPECT_EQ(ReadBytes(other), "other");
  for (const std::wstring& file : {backup, listed, other}) EXPECT_FALSE(Exists(file + L".update-probe"));
  EXPECT_EQ(LogLines(), (Lines{L"Version précédente remise en place : " + listed,
                               L"Version précédente remise en place : " + backup}));

  // A second name that a probe could not remove (a loaded program's) goes with the file when the
  // run deletes it: left, the next repair would bring the deleted file back.
  ASSERT_TRUE(::CreateHardLinkW((other + L".update-probe").c_str(), other.c_str(), nullptr));
  DeleteInstalledFile(Engine(), other);
  EXPECT_FALSE(Exists(other));
  EXPECT_FALSE(Exists(other + L".update-probe"));
  RepairCutShortExchanges(Engine(), {installed}, {other});
  EXPECT_FALSE(Exists(other)) << "nothing to bring back";
}

// What a cut-short exchange leaves, and read-only files: the names and bytes once the next run has
// repaired what it found and, where the release allows, installed the new version.
TEST_F(FilesTest, CutShortExchangesAreRepairedAndReadOnlyFilesNeverBlockAnUpdate) {
  const std::wstring aside = installed + L".update-del";
  const std::wstring leftover = installed + L".update-tmp";
  auto readOnly = [](const std::wstring& path) { ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY); };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool install;                 // the release has a usable staged file for it
    std::function<void()> after;  // what a later run does
    std::string installedAfter, backupAfter, asideAfter;  // "<none>" when absent
    Lines logged;                 // lines the log must hold
    int notUpdated;
  };
  const std::wstring putBack = L"Version précédente remise en place : " + installed;
  const Case cases[] = {
      {"an installed file missing beside its moved-aside copy, with a staged file",
       [&] { WriteBytes(aside, "cur"); WriteBytes(source, "new"); }, true, nullptr, "new", "cur", "<none>",
       {putBack, L"Fichier copié !"}, 0},
      {"an installed file missing beside its moved-aside copy, without a usable staged file",
       [&] { WriteBytes(aside, "cur"); }, false, nullptr, "cur", "<none>", "<none>", {putBack}, 0},
      {"a moved-aside copy beside a whole installed file and its backup",
       [&] { WriteBytes(installed, "new"); WriteBytes(backup, "cur"); WriteBytes(aside, "cur"); }, false, nullptr,
       "new", "cur", "<none>", {}, 0},
      {"a moved-aside copy that is the only previous version becomes the backup",
       [&] { WriteBytes(installed, "new"); WriteBytes(aside, "cur"); }, false, nullptr, "new", "cur", "<none>", {}, 0},
      {"a failed move back: the installed name stays empty until the next run puts it back",
       [&] {
         WriteBytes(installed, "cur");
         WriteBytes(source, "new");
         // Every rename onto the installed name fails; moving it aside works.
         SetRenameRefusalForTesting([&](const std::wstring&, const std::wstring& to) {
           return to == installed ? DWORD{ERROR_ACCESS_DENIED} : DWORD{0};
         });
       },
       true,
       [&] {
         EXPECT_FALSE(Exists(installed)) << "right after the failed exchange";
         SetRenameRefusalForTesting(nullptr);
         RepairCutShortExchanges(Engine(), {installed});
       },
       "cur", "cur", "<none>",
       {L"Copie échouée -> " + source + L" en " + installed, Reason(ERROR_ACCESS_DENIED),
        L"Fichier installé absent : " + installed + L" (version précédente dans " + aside + L")", putBack},
       1},
      {"a read-only installed file, backup and leftover",
       [&] {
         WriteBytes(installed, "cur");
         WriteBytes(backup, "older");
         WriteBytes(leftover, "ne");
         WriteBytes(source, "new");
         for (const std::wstring& file : {installed, backup, leftover}) readOnly(file);
       },
       true, nullptr, "new", "cur", "<none>", {L"Effacé...", L"Renommé...", L"Fichier copié !"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::wstring& file : {installed, backup, aside, leftover})
      ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    fixtures::RemoveTree(temp / L"Stage");
    fixtures::RemoveTree(temp / L"App");
    ::CreateDirectoryW((temp / L"App").c_str(), nullptr);
    ClearLog();
    Engine().filesNotUpdated = 0;
    c.arrange();
    RepairCutShortExchanges(Engine(), {installed});
    if (c.install) InstallFile(Engine(), {source, installed});
    if (c.after) c.after();
    SetRenameRefusalForTesting(nullptr);
    EXPECT_EQ(Exists(installed) ? ReadBytes(installed) : "<none>", c.installedAfter);
    EXPECT_EQ(Exists(backup) ? ReadBytes(backup) : "<none>", c.backupAfter);
    EXPECT_EQ(Exists(aside) ? ReadBytes(aside) : "<none>", c.asideAfter);
    EXPECT_FALSE(Exists(leftover));
    const Lines log = LogLines();
    for (const std::wstring& line : c.logged) EXPECT_TRUE(Contains(log, line)) << platform::WideToUtf8(line);
    EXPECT_EQ(Engine().filesNotUpdated, c.notUpdated);
  }
}

TEST_F(FilesTest, AReadOnlyStagedFileIsReplacedByTheNextReleasesToo) {
  int copied = 0;
  for (const char* version : {"v1", "v2", "v3"}) {
    SCOPED_TRACE(version);
    NewEngine();  // each release is a run of its own
    ::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteBytes(source, version);
    ::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY);
    InstallFile(Engine(), {source, installed});
    EXPECT_EQ(ReadBytes(installed), version);
    copied += Engine().filesInstalled;
  }
  EXPECT_EQ(ReadBytes(backup), "v2");
  EXPECT_EQ(copied, 3);
  EXPECT_EQ(Engine().filesNotUpdated, 0);
  for (const std::wstring& file : {source, installed, backup}) ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The staging folder can be written by the user's programs at any moment: a staged file changed
// after its size was checked is not installed.
TEST_F(FilesTest, AStagedFileWhoseSizeChangedAfterTheCheckIsNotInstalled) {
  WriteBytes(source, "new");
  WriteBytes(installed, "cur");
  SetFileCopierForTesting([&](const std::wstring& from, HANDLE to) {
    WriteBytes(from, "new and more");  // another program, just before the copy
    return CopyStagedFileInto(from, to);
  });
  InstallFile(Engine(), {source, installed, 3});
  SetFileCopierForTesting(nullptr);
  EXPECT_EQ(LogLines(), (Lines{L"Copie le fichier : " + source + L" en " + installed,
                               L"Taille modifiée après vérification : " + source,
                               L"Version précédente conservée : " + installed, L"OK ", L""}));
  EXPECT_EQ(ReadBytes(installed), "cur");
  EXPECT_FALSE(Exists(installed + L".update-tmp"));
  EXPECT_EQ(Engine().filesNotUpdated, 1);
  // The size that was checked installs.
  InstallFile(Engine(), {source, installed, 12});
  EXPECT_EQ(ReadBytes(installed), "new and more");
}

TEST(RunningUpdater, IsFoundUnderAnySpellingOfItsPathButNotInACopy) {
  const std::wstring self = platform::ProgramFileName();
  wchar_t shortName[MAX_PATH] = {};
  ::GetShortPathNameW(self.c_str(), shortName, MAX_PATH);
  for (const std::wstring& spelling : {self, platform::UpperLocale(self), self + L".", std::wstring(shortName),
                                       platform::ExtractFilePath(self) + L".\\" + platform::ExtractFileName(self)}) {
    SCOPED_TRACE(platform::WideToUtf8(spelling));
    EXPECT_TRUE(IsTheRunningUpdater(spelling));
  }
  fixtures::TempDir temp;
  const std::wstring copy = temp / platform::ExtractFileName(self);
  ASSERT_TRUE(::CopyFileW(self.c_str(), copy.c_str(), FALSE));
  EXPECT_FALSE(IsTheRunningUpdater(copy)) << "the same bytes, another file";
  EXPECT_FALSE(IsTheRunningUpdater(temp / L"missing.exe"));
}

// A signed updater installs only programs signed with its own certificate; an unsigned one checks
// nothing; one whose own signature no longer verifies installs no program at all.
TEST_F(FilesTest, ASignedUpdaterInstallsOnlyProgramsSignedWithItsOwnCertificate) {
  const std::string signedDir = SIGNED_DIR;
  auto signedFile = [&](const char* name) { return fixtures::HostPath((signedDir + "/" + name).c_str()); };
  struct Staged { const char* name; std::wstring from; };
  const Staged staged[] = {
      {"signed with the updater's certificate", signedFile("zefro-a.exe")},
      {"one byte flipped after signing", signedFile("zefro-altered.exe")},
      {"unsigned", fixtures::HostPath(UNSIGNED_PROGRAM)},
      {"signed with another certificate", signedFile("zefro-b.exe")},
      {"a resource-only library, unsigned", fixtures::HostPath(SATELLITE_FILE)},
      {"a resource-only library signed with the updater's certificate", signedFile("satellite-a.ENU")},
      {"not a program", L""},
  };
  const std::wstring notSigned = L"fichier non signé", altered = L"fichier modifié après sa signature",
                     other = L"signé par un autre certificat que la mise à jour",
                     broken = L"la signature de la mise à jour n'est plus valide";
  struct Updater { const char* name; std::wstring file; std::vector<std::wstring> refusals; };  // "" installs
  const Updater updaters[] = {
      {"a signed updater", signedFile("zefro-a.exe"), {L"", altered, notSigned, other, notSigned, L"", L""}},
      {"an unsigned updater", fixtures::HostPath(UNSIGNED_PROGRAM), {L"", L"", L"", L"", L"", L"", L""}},
      {"an updater whose signature no longer verifies", signedFile("zefro-altered.exe"),
       {broken, broken, broken, broken, broken, broken, L""}},
  };
  for (const Updater& updater : updaters) {
    SCOPED_TRACE(updater.name);
    services.updaterFile = updater.file;
    NewEngine();
    for (size_t i = 0; i < std::size(staged); ++i) {
      SCOPED_TRACE(staged[i].name);
      if (staged[i].from.empty()) {
        WriteBytes(source, "MZ but no program");
      } else {
        WriteBytes(source, "");  // the staging folder
        ASSERT_TRUE(::CopyFileW(staged[i].from.c_str(), source.c_str(), FALSE));
      }
      WriteBytes(installed, "cur");
      ClearLog();
      Engine().filesNotUpdated = 0;
      // A signed updater also requires the staged file's digest, which these pairs give.
      const std::string staged = ReadBytes(source);
      InstallFile(Engine(), {source, installed, -1, platform::Sha256Of(staged.data(), staged.size())});
      const Lines log = LogLines();
      if (updater.refusals[i].empty()) {
        EXPECT_EQ(ReadBytes(installed), ReadBytes(source));
        EXPECT_EQ(Engine().filesNotUpdated, 0);
      } else {
        EXPECT_EQ(ReadBytes(installed), "cur");
        EXPECT_TRUE(Contains(log, L"Signature refusée : " + source + L" (" + updater.refusals[i] + L")"))
            << platform::WideToUtf8(log.size() > 3 ? log[3] : L"");
        EXPECT_TRUE(Contains(log, L"Version précédente conservée : " + installed));
        EXPECT_EQ(Engine().filesNotUpdated, 1);
      }
      EXPECT_FALSE(Exists(installed + L".update-tmp"));
    }
  }
}

// The previous version is kept or nothing is replaced: a backup that another program holds, and so
// cannot be removed, leaves the installed file as it is and counts it.
TEST_F(FilesTest, AnInstalledFileWhosePreviousVersionCannotBeKeptIsNotReplaced) {
  WriteBytes(source, "new");
  WriteBytes(installed, "cur");
  WriteBytes(backup, "older");
  fixtures::HelperProcess holder(fixtures::Helper::HoldOpen, backup, 8000);
  ASSERT_TRUE(holder.Ready());
  InstallFile(Engine(), {source, installed});
  EXPECT_EQ(LogLines(), (Lines{L"Effacé : " + backup, L"Effacement de " + backup + L" a échoué..",
                               Reason(ERROR_SHARING_VIOLATION), L"Version précédente conservée : " + installed}));
  EXPECT_EQ(ReadBytes(installed), "cur");
  EXPECT_EQ(ReadBytes(backup), "older");
  EXPECT_EQ(Engine().filesInstalled, 0);
  EXPECT_EQ(Engine().filesNotUpdated, 1);
}

// The new version's name is never written through: whatever another program left under it (a link
// to one of its files) is removed, or, when it cannot be, the file fails; the linked file is
// never touched.
TEST_F(FilesTest, AFilePlantedUnderTheNewVersionsNameIsNeverWrittenThrough) {
  const std::wstring planted = installed + L".update-tmp";
  const std::wstring victim = temp / L"victim.txt";
  struct Case { const char* name; bool held, readOnlyVictim; };
  const Case cases[] = {
      {"left alone", false, false},
      {"held by its planter", true, false},
      {"a link to a read-only file, whose attribute is not ours to clear", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::SetFileAttributesW(victim.c_str(), FILE_ATTRIBUTE_NORMAL);
    fixtures::RemoveTree(temp / L"App");
    ClearLog();
    Engine().filesNotUpdated = 0;
    WriteBytes(source, "new");
    WriteBytes(installed, "cur");
    WriteBytes(victim, "victim");
    if (c.readOnlyVictim) ::SetFileAttributesW(victim.c_str(), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(::CreateHardLinkW(planted.c_str(), victim.c_str(), nullptr));
    std::unique_ptr<fixtures::HelperProcess> holder;
    if (c.held) {
      holder = std::make_unique<fixtures::HelperProcess>(fixtures::Helper::HoldOpen, planted, 8000);
      ASSERT_TRUE(holder->Ready());
    }
    InstallFile(Engine(), {source, installed});
    const bool refused = c.held || c.readOnlyVictim;
    EXPECT_EQ(ReadBytes(victim), "victim");
    EXPECT_EQ((::GetFileAttributesW(victim.c_str()) & FILE_ATTRIBUTE_READONLY) != 0, c.readOnlyVictim);
    EXPECT_EQ(ReadBytes(installed), refused ? "cur" : "new");
    EXPECT_EQ(Engine().filesNotUpdated, refused ? 1 : 0);
    if (refused) {
      EXPECT_TRUE(Contains(LogLines(), Reason(ERROR_FILE_EXISTS)));
      EXPECT_TRUE(Contains(LogLines(), L"Version précédente conservée : " + installed));
    }
    holder.reset();
  }
  ::SetFileAttributesW(victim.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::SetFileAttributesW(planted.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Between its checks and its rename, the new version can be neither written, nor renamed, nor
// deleted by anyone else: the bytes installed are the bytes checked.
TEST_F(FilesTest, TheCheckedNewVersionCannotBeSwappedBeforeItsRename) {
  WriteBytes(source, "new");
  WriteBytes(installed, "cur");
  const std::wstring newVersion = installed + L".update-tmp";
  std::vector<DWORD> swapErrors;
  NewVersionChecks checks;
  checks.signatureRefusal = [&](const std::wstring& path, HANDLE) {
    EXPECT_EQ(path, newVersion);
    platform::UniqueHandle writer(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    swapErrors.push_back(writer.IsValid() ? 0 : ::GetLastError());
    swapErrors.push_back(::MoveFileExW(path.c_str(), (temp / L"elsewhere").c_str(), 0) ? 0 : ::GetLastError());
    swapErrors.push_back(::DeleteFileW(path.c_str()) ? 0 : ::GetLastError());
    return std::wstring();
  };
  const NewVersionResult result = InstallNewVersion(source, installed, checks);
  EXPECT_EQ(result.error, 0u);
  EXPECT_EQ(swapErrors, (std::vector<DWORD>{ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION}));
  EXPECT_EQ(ReadBytes(installed), "new");
  EXPECT_FALSE(Exists(temp / L"elsewhere"));
}

// Only a refusal as access denied (a loaded program) moves the installed file aside; any other
// failure leaves it under its name and tries no second rename.
TEST_F(FilesTest, OnlyAccessDeniedMovesTheInstalledFileAside) {
  const std::wstring newVersion = installed + L".update-tmp";
  const std::wstring aside = installed + L".update-del";
  struct Case {
    const char* name;
    DWORD refusal;
    std::vector<std::pair<std::wstring, std::wstring>> renames;
  };
  const Case cases[] = {
      {"write protected", ERROR_WRITE_PROTECT, {{newVersion, installed}}},
      {"access denied", ERROR_ACCESS_DENIED,
       {{newVersion, installed}, {installed, aside}, {newVersion, installed}, {aside, installed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(source, "new");
    WriteBytes(installed, "cur");
    std::vector<std::pair<std::wstring, std::wstring>> renames;
    SetRenameRefusalForTesting([&](const std::wstring& from, const std::wstring& to) {
      renames.emplace_back(from, to);
      return to == installed && from == newVersion ? c.refusal : DWORD{0};
    });
    const NewVersionResult result = InstallNewVersion(source, installed);
    SetRenameRefusalForTesting(nullptr);
    EXPECT_EQ(result.error, c.refusal);
    EXPECT_EQ(renames, c.renames);
    EXPECT_EQ(ReadBytes(installed), "cur");
    EXPECT_FALSE(Exists(aside));
    EXPECT_FALSE(Exists(newVersion));
  }
}

// A release installed again while another program keeps the installed file to itself: the file
// cannot be compared while preparing, so it is compared again at its turn, before its backup is
// touched. Readable by then it is up to date; still unreadable it is left as it is, and counted. A
// destination listed twice, whose later listing compares only at its turn, is held to the same
// rule. (A byte-range lock would do the same on Windows; the Wine of these tests lets another
// handle read past one.)
TEST_F(FilesTest, AFileThatCouldNotBeComparedIsComparedAgainAtItsTurnBeforeItsBackupIsTouched) {
  struct Case {
    const char* name;
    bool heldAtItsTurn;
    bool listedTwice;
    DWORD error;  // of the reads that failed
    int notUpdated;
  };
  const Case cases[] = {
      {"readable again at its turn", false, false, 0, 0},
      {"held for the whole run", true, false, ERROR_SHARING_VIOLATION, 1},
      {"listed twice, readable again at its turn", false, true, 0, 0},
      {"listed twice, held for the whole run", true, true, ERROR_SHARING_VIOLATION, 2},
  };
  const std::wstring firstListing = stage + L"viewer-first.dll";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewEngine();
    WriteBytes(source, "release");
    WriteBytes(firstListing, "the release's first listing");
    WriteBytes(installed, "release");
    WriteBytes(backup, "before the release");
    platform::UniqueHandle holder(::CreateFileW(installed.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.IsValid());
    std::vector<FileExchange> exchanges;
    if (c.listedTwice) exchanges.emplace_back(InstallPair{firstListing, installed}, 0);
    exchanges.emplace_back(InstallPair{source, installed}, 1);
    ListingsByDestination listings;
    for (FileExchange& exchange : exchanges) exchange.Prepare(Engine(), listings);
    FlushPrepared(Engine(), exchanges);
    if (!c.heldAtItsTurn) holder.Reset();
    for (FileExchange& exchange : exchanges) exchange.Swap(Engine());
    holder.Reset();
    const Lines untouched = {L"Ne peut renomer : " + installed, Reason(c.error),
                             L"Version précédente conservée : " + installed};
    const Lines each = c.heldAtItsTurn ? untouched : Lines{L"Déjà à jour : " + installed};
    Lines log;
    for (size_t i = 0; i < exchanges.size(); ++i) log.insert(log.end(), each.begin(), each.end());
    EXPECT_EQ(LogLines(), log);
    EXPECT_EQ(ReadBytes(backup), "before the release");
    EXPECT_EQ(ReadBytes(installed), "release");
    EXPECT_EQ(Engine().filesNotUpdated, c.notUpdated);
    EXPECT_EQ(Engine().filesInstalled, 0);
    for (const size_t listing : {0, 1})
      for (const bool listedBefore : {false, true})
        EXPECT_FALSE(Exists(NewVersionName(installed, listing, listedBefore))) << "no prepared copy is left";
  }
}

// A destination listed twice whose first staged file is read-only: the first listing installs a
// read-only file, and the second clears that attribute before its own rename, as the first did.
// Windows refuses to rename over a read-only file (access denied, which would take the move-aside
// path); the Wine of these tests let it pass through the handle, so the refusal is Windows'.
TEST_F(FilesTest, EveryListingOfADestinationClearsTheReadOnlyAttributeBeforeItsRename) {
  const std::wstring second = stage + L"viewer-2.dll";
  WriteBytes(source, "first");
  ::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY);
  WriteBytes(second, "second version");
  WriteBytes(installed, "cur");
  std::vector<FileExchange> exchanges;
  exchanges.emplace_back(InstallPair{source, installed}, 0);
  exchanges.emplace_back(InstallPair{second, installed}, 1);
  ListingsByDestination listings;
  for (FileExchange& exchange : exchanges) exchange.Prepare(Engine(), listings);
  FlushPrepared(Engine(), exchanges);
  std::vector<std::pair<std::wstring, std::wstring>> renames;
  SetRenameRefusalForTesting([&](const std::wstring& from, const std::wstring& to) {
    renames.emplace_back(from, to);
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
    return readOnly ? DWORD{ERROR_ACCESS_DENIED} : DWORD{0};
  });
  exchanges[0].Swap(Engine());
  ASSERT_TRUE(::GetFileAttributesW(installed.c_str()) & FILE_ATTRIBUTE_READONLY) << "the first listing's version";
  exchanges[1].Swap(Engine());
  SetRenameRefusalForTesting(nullptr);
  ::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadBytes(installed), "second version");
  EXPECT_EQ(ReadBytes(backup), "cur");
  EXPECT_EQ(Engine().filesInstalled, 2);
  EXPECT_EQ(Engine().filesNotUpdated, 0);
  EXPECT_FALSE(Exists(installed + L".update-del"));
  for (const auto& [from, to] : renames) EXPECT_NE(to, installed + L".update-del") << "never moved aside";
}

// A file that another program writes where the release installs one that preparing found missing
// (while the box for files in use is open, say) is never renamed over: the rename into the free
// name fails at once, and the file's version is kept as the backup before the new one is put in
// place, whether or not an older backup was there.
TEST_F(FilesTest, AFileWrittenWhereTheReleaseInstallsAMissingOneIsKeptAsTheBackup) {
  const std::wstring into = L" en ";
  struct Case {
    const char* name;
    bool olderBackup;
  };
  for (const Case& c : {Case{"no backup", false}, Case{"an older backup", true}}) {
    SCOPED_TRACE(c.name);
    NewEngine();
    ::DeleteFileW(installed.c_str());
    ::DeleteFileW(backup.c_str());
    WriteBytes(source, "new");
    if (c.olderBackup) WriteBytes(backup, "older");
    std::vector<FileExchange> exchanges;
    exchanges.emplace_back(InstallPair{source, installed}, 0);
    ListingsByDestination listings;
    exchanges[0].Prepare(Engine(), listings);
    FlushPrepared(Engine(), exchanges);
    WriteBytes(installed, "written meanwhile");
    exchanges[0].Swap(Engine());
    EXPECT_EQ(ReadBytes(installed), "new");
    EXPECT_EQ(ReadBytes(backup), "written meanwhile");
    EXPECT_EQ(Engine().filesInstalled, 1);
    EXPECT_EQ(Engine().filesNotUpdated, 0);
    Lines expected;
    if (c.olderBackup) expected = {L"Effacé : " + backup, L"Effacé..."};
    const Lines exchange = {L"N'existe pas [non fatal] : " + installed,
                            L"Copie le fichier : " + source + into + installed,
                            L"Renomme : " + installed + into + backup,
                            L"Renommé...",
                            L"Fichier copié !",
                            L"OK ",
                            L""};
    expected.insert(expected.end(), exchange.begin(), exchange.end());
    EXPECT_EQ(LogLines(), expected);
  }
}

// A file that preparing could not compare (another program kept it to itself) is compared at its
// turn with its prepared copy, which is what would be installed: a staged file rewritten meanwhile
// (while the box was open) does not make a file already at the release lose the backup that holds
// the version before the release.
TEST_F(FilesTest, AFileThatCouldNotBeComparedIsComparedWithItsPreparedCopyAtItsTurn) {
  WriteBytes(source, "new");
  WriteBytes(installed, "new");
  WriteBytes(backup, "before the release");
  std::vector<FileExchange> exchanges;
  exchanges.emplace_back(InstallPair{source, installed}, 0);
  ListingsByDestination listings;
  {
    platform::UniqueHandle alone(::CreateFileW(installed.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(alone.IsValid());
    exchanges[0].Prepare(Engine(), listings);
  }
  FlushPrepared(Engine(), exchanges);
  WriteBytes(source, "rewritten");
  exchanges[0].Swap(Engine());
  EXPECT_EQ(ReadBytes(installed), "new");
  EXPECT_EQ(ReadBytes(backup), "before the release");
  EXPECT_EQ(LogLines(), Lines{L"Déjà à jour : " + installed});
  EXPECT_EQ(Engine().filesNotUpdated, 0);
  EXPECT_FALSE(Exists(installed + L".update-tmp"));
}
