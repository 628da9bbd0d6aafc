// Installing staged files with a .old backup, and deleting installed files, on real files.
#include "fixtures.h"

#include "engine/files.h"
#include "engine/paths.h"
#include "platform/handles.h"

using fixtures::Exists;
using fixtures::ReadBytes;
using fixtures::EngineTest;
using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;

class FilesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    org = temp / L"Stage\\viewer.dll";
    dst = temp / L"App\\viewer.dll";
    old = dst + L".old";
    ::CreateDirectoryW((temp / L"App").c_str(), nullptr);
  }
  std::wstring org, dst, old;
};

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
    std::string destAfter, oldAfter;  // "<none>" when absent
    int copied;
    int notUpdated = 0;
  };
  const std::wstring into = L" en ";
  auto copyLines = [&] {
    return Lines{L"Copie le fichier : " + org + into + dst, L"Fichier copié !", L"OK ", L""};
  };
  auto concat = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"a file new in this release", [&] { WriteBytes(org, "new"); },
       [&] { return concat({L"N'existe pas [non fatal] : " + dst}, copyLines()); }, "new", "<none>", 1},
      {"a replaced file with an earlier backup",
       [&] { WriteBytes(org, "new"); WriteBytes(dst, "cur"); WriteBytes(old, "older"); },
       [&] {
         return concat({L"Effacé : " + old, L"Effacé...", L"Renomme : " + dst + into + old, L"Renommé..."},
                       copyLines());
       },
       "new", "cur", 1},
      {"a read-only backup is replaced",
       [&] {
         WriteBytes(org, "new");
         WriteBytes(dst, "cur");
         WriteBytes(old, "older");
         ::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_READONLY);
       },
       [&] {
         return concat({L"Effacé : " + old, L"Effacé...", L"Renomme : " + dst + into + old, L"Renommé..."},
                       copyLines());
       },
       "new", "cur", 1},
      {"a destination folder that does not exist",
       [&] { WriteBytes(org, "new"); dst = temp / L"Nowhere\\viewer.dll"; old = dst + L".old"; },
       [&] {
         return Lines{L"N'existe pas [non fatal] : " + dst, L"Copie le fichier : " + org + into + dst,
                      L"Copie échouée -> " + org + into + dst, Reason(ERROR_PATH_NOT_FOUND), L"OK ", L""};
       },
       "<none>", "<none>", 0, 1},
      {"a source missing after the rename: the installed file stays", [&] { WriteBytes(dst, "cur"); },
       [&] {
         return Lines{L"Renomme : " + dst + into + old, L"Renommé...", L"N'existe pas [non fatal] : " + org,
                      L"Version précédente conservée : " + dst};
       },
       "cur", "cur", 0, 1},
      {"a copy that fills the disk half way",
       [&] {
         WriteBytes(org, std::string(3000, 'n'));
         WriteBytes(dst, "cur");
         SetFileCopierForTesting([](const std::wstring&, const std::wstring& to) {
           WriteBytes(to, std::string(1000, 'n'));
           ::SetLastError(ERROR_DISK_FULL);
           return FALSE;
         });
       },
       [&] {
         return Lines{L"Renomme : " + dst + into + old, L"Renommé...", L"Copie le fichier : " + org + into + dst,
                      L"Copie échouée -> " + org + into + dst, Reason(ERROR_DISK_FULL),
                      L"Version précédente conservée : " + dst, L"OK ", L""};
       },
       "cur", "cur", 0, 1},
      {"a read-only destination",
       [&] {
         WriteBytes(org, "new");
         WriteBytes(dst, "cur");
         ::SetFileAttributesW(dst.c_str(), FILE_ATTRIBUTE_READONLY);
       },
       [&] { return concat({L"Renomme : " + dst + into + old, L"Renommé..."}, copyLines()); }, "new", "cur", 1},
      {"the new version left half written by a run that was cut short",
       [&] {
         WriteBytes(org, "new");
         WriteBytes(dst, "cur");
         WriteBytes(dst + L".update-tmp", "ne");
       },
       [&] { return concat({L"Renomme : " + dst + into + old, L"Renommé..."}, copyLines()); }, "new", "cur", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RemoveTree(temp / L"Stage");
    fixtures::RemoveTree(temp / L"App");
    ::CreateDirectoryW((temp / L"App").c_str(), nullptr);
    dst = temp / L"App\\viewer.dll";
    old = dst + L".old";
    ClearLog();
    Engine().filesInstalled = 0;
    Engine().filesNotUpdated = 0;
    c.arrange();
    InstallFile(Engine(), {org, dst});
    EXPECT_EQ(LogLines(), c.log());
    EXPECT_EQ(Exists(dst) ? ReadBytes(dst) : "<none>", c.destAfter);
    EXPECT_EQ(Exists(old) ? ReadBytes(old) : "<none>", c.oldAfter);
    EXPECT_EQ(Engine().filesInstalled, c.copied);
    EXPECT_EQ(Engine().filesNotUpdated, c.notUpdated);
    EXPECT_FALSE(Exists(dst + L".update-tmp")) << "no temporary file is left behind";
    SetFileCopierForTesting(nullptr);
    ::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::SetFileAttributesW(dst.c_str(), FILE_ATTRIBUTE_NORMAL);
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
    WriteBytes(dst, current);
    WriteBytes(org, "new version");
    fixtures::HelperProcess holder(L"open" == std::wstring(c.mode) ? fixtures::Helper::HoldOpen
                                                                   : fixtures::Helper::LoadModule,
                                   dst, c.holdMs);
    ASSERT_TRUE(holder.Ready());
    InstallFile(Engine(), {org, dst});
    const Lines log = LogLines();
    EXPECT_EQ(ReadBytes(dst), c.replaced ? "new version" : current);
    EXPECT_EQ(Engine().filesInstalled, c.replaced ? 1 : 0);
    EXPECT_FALSE(Exists(dst + L".update-tmp"));
    if (c.replaced) {
      EXPECT_EQ(log, (Lines{L"Renomme : " + dst + L" en " + old, L"Renommé...",
                            L"Copie le fichier : " + org + L" en " + dst, L"Fichier copié !", L"OK ", L""}));
      EXPECT_EQ(ReadBytes(old), current);
    } else {
      // The reason comes right after the failure, and the previous version is still in place.
      const auto failed = std::find(log.begin(), log.end(), L"Copie échouée -> " + org + L" en " + dst);
      ASSERT_NE(failed, log.end());
      ASSERT_NE(failed + 1, log.end());
      EXPECT_EQ(failed[1].rfind(L"Raison : ", 0), 0u) << platform::WideToUtf8(failed[1]);
      EXPECT_TRUE(Contains(log, L"Version précédente conservée : " + dst));
      EXPECT_EQ(Engine().filesNotUpdated, 1);
    }
  }
}

TEST_F(FilesTest, AStagedFileThatCannotBeReadLeavesTheInstalledFileWhole) {
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  platform::UniqueHandle locked(::CreateFileW(org.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(locked.IsValid());
  InstallFile(Engine(), {org, dst});
  EXPECT_EQ(ReadBytes(dst), "cur");
  EXPECT_EQ(ReadBytes(old), "cur");
  EXPECT_EQ(Engine().filesInstalled, 0);
  EXPECT_EQ(LogLines(), (Lines{L"Renomme : " + dst + L" en " + old, L"Renommé...",
                               L"Copie le fichier : " + org + L" en " + dst,
                               L"Copie échouée -> " + org + L" en " + dst, Reason(ERROR_SHARING_VIOLATION),
                               L"Version précédente conservée : " + dst, L"OK ", L""}));
  EXPECT_EQ(Engine().filesNotUpdated, 1);
}

// Under Wine the Restart Manager names nobody; what it would name reaches the log like this.
TEST_F(FilesTest, TheProgramsHoldingAFileThatCouldNotBeReplacedAreNamedAfterTheReason) {
  std::vector<Lines> asked;
  services.programsHolding = [&](const Lines& files) {
    asked.push_back(files);
    return Lines{L"Zefro (4242)", L"Scanner (17)"};
  };
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  SetFileCopierForTesting([](const std::wstring&, const std::wstring&) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  InstallFile(Engine(), {org, dst});
  SetFileCopierForTesting(nullptr);
  EXPECT_EQ(LogLines(), (Lines{L"Renomme : " + dst + L" en " + old, L"Renommé...",
                               L"Copie le fichier : " + org + L" en " + dst,
                               L"Copie échouée -> " + org + L" en " + dst, Reason(ERROR_ACCESS_DENIED),
                               L"Utilisé par : Zefro (4242), Scanner (17)",
                               L"Version précédente conservée : " + dst, L"OK ", L""}));
  EXPECT_EQ(asked, std::vector<Lines>{(Lines{org, dst})});
}

TEST_F(FilesTest, AnInstalledFileDeepInItsFoldersIsReplacedLikeAnyOther) {
  std::wstring deep = temp / L"App";
  while (deep.size() < 290) deep += L"\\Sous-dossier de Zefro";
  const std::wstring installed = deep + L"\\viewer.dll";
  ASSERT_GT(installed.size(), 300u);
  WriteBytes(org, "new");
  WriteBytes(installed, "cur");
  ASSERT_EQ(ReadBytes(installed), "cur");
  InstallFile(Engine(), {org, installed});
  EXPECT_EQ(ReadBytes(installed), "new");
  EXPECT_EQ(ReadBytes(installed + L".old"), "cur");
  EXPECT_EQ(Engine().filesInstalled, 1);
}

TEST_F(FilesTest, TheSamePairTwiceLeavesTheFirstCopyAsBackup) {
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  InstallFile(Engine(), {org, dst});
  InstallFile(Engine(), {org, dst});
  EXPECT_EQ(ReadBytes(dst), "new");
  EXPECT_EQ(ReadBytes(old), "new");
  EXPECT_EQ(Engine().filesInstalled, 2);
}

TEST_F(FilesTest, ADryRunLogsAndCountsButChangesNoFile) {
  dryRun = true;
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  WriteBytes(old, "older");
  InstallFile(Engine(), {org, dst});
  EXPECT_EQ(LogLines().size(), 8u);
  EXPECT_EQ(LogLines()[5], L"Fichier copié !");
  EXPECT_EQ(Engine().filesInstalled, 1);
  EXPECT_EQ(ReadBytes(dst), "cur");
  EXPECT_EQ(ReadBytes(old), "older");
  EXPECT_EQ(ReadBytes(org), "new");
  EXPECT_EQ(Engine().filesNotUpdated, 0);

  // Only a staged file missing at copy time counts in a dry run, and no attribute is cleared.
  ::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_READONLY);
  ::DeleteFileW(org.c_str());
  InstallFile(Engine(), {org, dst});
  EXPECT_EQ(Engine().filesNotUpdated, 1);
  EXPECT_TRUE(::GetFileAttributesW(old.c_str()) & FILE_ATTRIBUTE_READONLY);
  ::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_NORMAL);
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
  WriteBytes(dst, "cur");
  WriteBytes(old, "cur");
  WriteBytes(sub + L"export.dll", "cur");
  const Lines removed = {dst + L".update-tmp", dst + L".UPDATE-DEL", sub + L"export.dll.update-tmp"};
  const Lines kept = {temp / L"App\\other.dll.update-tmp", dst + L".update-tmp.txt", dst + L".old",
                      sub + L"viewer.dll.update-del"};
  for (const std::wstring& file : removed) WriteBytes(file, "x");
  for (const std::wstring& file : kept) WriteBytes(file, "x");
  RepairCutShortExchanges(Engine(), {dst, sub + L"EXPORT.DLL", temp / L"Missing\\a.dll"});
  for (const std::wstring& file : removed) EXPECT_FALSE(Exists(file)) << platform::WideToUtf8(file);
  for (const std::wstring& file : kept) EXPECT_TRUE(Exists(file)) << platform::WideToUtf8(file);
  EXPECT_TRUE(LogLines().empty()) << "nothing was put back";
}

// What a cut-short exchange leaves, and read-only files: the names and bytes once the next run has
// repaired what it found and, where the release allows, installed the new version.
TEST_F(FilesTest, CutShortExchangesAreRepairedAndReadOnlyFilesNeverBlockAnUpdate) {
  const std::wstring aside = dst + L".update-del";
  const std::wstring leftover = dst + L".update-tmp";
  auto readOnly = [](const std::wstring& path) { ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY); };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool install;                 // the release has a usable staged file for it
    std::function<void()> after;  // what a later run does
    std::string destAfter, oldAfter, asideAfter;  // "<none>" when absent
    Lines logged;                 // lines the log must hold
    int notUpdated;
  };
  const std::wstring putBack = L"Version précédente remise en place : " + dst;
  const Case cases[] = {
      {"an installed file missing beside its moved-aside copy, with a staged file",
       [&] { WriteBytes(aside, "cur"); WriteBytes(org, "new"); }, true, nullptr, "new", "cur", "<none>",
       {putBack, L"Fichier copié !"}, 0},
      {"an installed file missing beside its moved-aside copy, without a usable staged file",
       [&] { WriteBytes(aside, "cur"); }, false, nullptr, "cur", "<none>", "<none>", {putBack}, 0},
      {"a moved-aside copy beside a whole installed file and its backup",
       [&] { WriteBytes(dst, "new"); WriteBytes(old, "cur"); WriteBytes(aside, "cur"); }, false, nullptr,
       "new", "cur", "<none>", {}, 0},
      {"a moved-aside copy that is the only previous version becomes the backup",
       [&] { WriteBytes(dst, "new"); WriteBytes(aside, "cur"); }, false, nullptr, "new", "cur", "<none>", {}, 0},
      {"a failed move back: the installed name stays empty until the next run puts it back",
       [&] {
         WriteBytes(dst, "cur");
         WriteBytes(org, "new");
         // Every rename onto the installed name fails; moving it aside works.
         SetFileMoverForTesting([&](const std::wstring& from, const std::wstring& to, DWORD flags) {
           if (to == dst) {
             ::SetLastError(ERROR_ACCESS_DENIED);
             return FALSE;
           }
           return ::MoveFileExW(from.c_str(), to.c_str(), flags);
         });
       },
       true,
       [&] {
         EXPECT_FALSE(Exists(dst)) << "right after the failed exchange";
         SetFileMoverForTesting(nullptr);
         RepairCutShortExchanges(Engine(), {dst});
       },
       "cur", "cur", "<none>",
       {L"Copie échouée -> " + org + L" en " + dst, Reason(ERROR_ACCESS_DENIED),
        L"Fichier installé absent : " + dst + L" (version précédente dans " + aside + L")", putBack},
       1},
      {"a read-only installed file, backup and leftover",
       [&] {
         WriteBytes(dst, "cur");
         WriteBytes(old, "older");
         WriteBytes(leftover, "ne");
         WriteBytes(org, "new");
         for (const std::wstring& file : {dst, old, leftover}) readOnly(file);
       },
       true, nullptr, "new", "cur", "<none>", {L"Effacé...", L"Renommé...", L"Fichier copié !"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::wstring& file : {dst, old, aside, leftover})
      ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    fixtures::RemoveTree(temp / L"Stage");
    fixtures::RemoveTree(temp / L"App");
    ::CreateDirectoryW((temp / L"App").c_str(), nullptr);
    ClearLog();
    Engine().filesNotUpdated = 0;
    c.arrange();
    RepairCutShortExchanges(Engine(), {dst});
    if (c.install) InstallFile(Engine(), {org, dst});
    if (c.after) c.after();
    SetFileMoverForTesting(nullptr);
    EXPECT_EQ(Exists(dst) ? ReadBytes(dst) : "<none>", c.destAfter);
    EXPECT_EQ(Exists(old) ? ReadBytes(old) : "<none>", c.oldAfter);
    EXPECT_EQ(Exists(aside) ? ReadBytes(aside) : "<none>", c.asideAfter);
    EXPECT_FALSE(Exists(leftover));
    const Lines log = LogLines();
    for (const std::wstring& line : c.logged) EXPECT_TRUE(Contains(log, line)) << platform::WideToUtf8(line);
    EXPECT_EQ(Engine().filesNotUpdated, c.notUpdated);
  }
}

TEST_F(FilesTest, AReadOnlyStagedFileIsReplacedByTheNextReleasesToo) {
  for (const char* version : {"v1", "v2", "v3"}) {
    SCOPED_TRACE(version);
    ::SetFileAttributesW(org.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteBytes(org, version);
    ::SetFileAttributesW(org.c_str(), FILE_ATTRIBUTE_READONLY);
    InstallFile(Engine(), {org, dst});
    EXPECT_EQ(ReadBytes(dst), version);
  }
  EXPECT_EQ(ReadBytes(old), "v2");
  EXPECT_EQ(Engine().filesInstalled, 3);
  EXPECT_EQ(Engine().filesNotUpdated, 0);
  for (const std::wstring& file : {org, dst, old}) ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The staging folder can be written by the user's programs at any moment: a staged file changed
// after its size was checked is not installed.
TEST_F(FilesTest, AStagedFileWhoseSizeChangedAfterTheCheckIsNotInstalled) {
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  SetFileCopierForTesting([&](const std::wstring& from, const std::wstring& to) {
    WriteBytes(from, "new and more");  // another program, just before the copy
    return ::CopyFileW(from.c_str(), to.c_str(), FALSE);
  });
  InstallFile(Engine(), {org, dst, 3});
  SetFileCopierForTesting(nullptr);
  EXPECT_EQ(LogLines(), (Lines{L"Renomme : " + dst + L" en " + old, L"Renommé...",
                               L"Copie le fichier : " + org + L" en " + dst,
                               L"Taille modifiée après vérification : " + org,
                               L"Version précédente conservée : " + dst, L"OK ", L""}));
  EXPECT_EQ(ReadBytes(dst), "cur");
  EXPECT_FALSE(Exists(dst + L".update-tmp"));
  EXPECT_EQ(Engine().filesNotUpdated, 1);
  // The size that was checked installs.
  InstallFile(Engine(), {org, dst, 12});
  EXPECT_EQ(ReadBytes(dst), "new and more");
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
        WriteBytes(org, "MZ but no program");
      } else {
        WriteBytes(org, "");  // the staging folder
        ASSERT_TRUE(::CopyFileW(staged[i].from.c_str(), org.c_str(), FALSE));
      }
      WriteBytes(dst, "cur");
      ClearLog();
      Engine().filesNotUpdated = 0;
      InstallFile(Engine(), {org, dst});
      const Lines log = LogLines();
      if (updater.refusals[i].empty()) {
        EXPECT_EQ(ReadBytes(dst), ReadBytes(org));
        EXPECT_EQ(Engine().filesNotUpdated, 0);
      } else {
        EXPECT_EQ(ReadBytes(dst), "cur");
        EXPECT_TRUE(Contains(log, L"Signature refusée : " + org + L" (" + updater.refusals[i] + L")"))
            << platform::WideToUtf8(log.size() > 3 ? log[3] : L"");
        EXPECT_TRUE(Contains(log, L"Version précédente conservée : " + dst));
        EXPECT_EQ(Engine().filesNotUpdated, 1);
      }
      EXPECT_FALSE(Exists(dst + L".update-tmp"));
    }
  }
}
