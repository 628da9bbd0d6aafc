// Installing staged files with a .old backup, and deleting installed files, on real files.
#include "fixtures.h"

#include "engine/files.h"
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

}  // namespace

TEST_F(FilesTest, ExchangeLogsEveryStepAndKeepsTheInstalledFileAsBackup) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Lines()> log;
    std::string destAfter, oldAfter;  // "<none>" when absent
    int copied;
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
      {"a read-only backup",
       [&] {
         WriteBytes(org, "new");
         WriteBytes(dst, "cur");
         WriteBytes(old, "older");
         ::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_READONLY);
       },
       [&] {
         return concat({L"Effacé : " + old, L"Effacement de " + old + L" a échoué..",
                        L"Renomme : " + dst + into + old, L"Ne peut renomer : " + dst},
                       copyLines());
       },
       "new", "older", 1},
      {"a destination folder that does not exist",
       [&] { WriteBytes(org, "new"); dst = temp / L"Nowhere\\viewer.dll"; old = dst + L".old"; },
       [&] {
         return Lines{L"N'existe pas [non fatal] : " + dst, L"Copie le fichier : " + org + into + dst,
                      L"Copie échouée -> " + org + into + dst, L"OK ", L""};
       },
       "<none>", "<none>", 0},
      {"a source missing after the rename: the installed file stays", [&] { WriteBytes(dst, "cur"); },
       [&] {
         return Lines{L"Renomme : " + dst + into + old, L"Renommé...", L"N'existe pas [non fatal] : " + org,
                      L"Version précédente conservée : " + dst};
       },
       "cur", "cur", 0},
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
                      L"Copie échouée -> " + org + into + dst, L"Version précédente conservée : " + dst,
                      L"OK ", L""};
       },
       "cur", "cur", 0},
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
    c.arrange();
    Engine().InstallFile({org, dst});
    EXPECT_EQ(LogLines(), c.log());
    EXPECT_EQ(Exists(dst) ? ReadBytes(dst) : "<none>", c.destAfter);
    EXPECT_EQ(Exists(old) ? ReadBytes(old) : "<none>", c.oldAfter);
    EXPECT_EQ(Engine().filesInstalled, c.copied);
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
    Engine().InstallFile({org, dst});
    const Lines log = LogLines();
    EXPECT_EQ(ReadBytes(dst), c.replaced ? "new version" : current);
    EXPECT_EQ(Engine().filesInstalled, c.replaced ? 1 : 0);
    EXPECT_FALSE(Exists(dst + L".update-tmp"));
    if (c.replaced) {
      EXPECT_EQ(log, (Lines{L"Renomme : " + dst + L" en " + old, L"Renommé...",
                            L"Copie le fichier : " + org + L" en " + dst, L"Fichier copié !", L"OK ", L""}));
      EXPECT_EQ(ReadBytes(old), current);
    } else {
      EXPECT_NE(std::find(log.begin(), log.end(), L"Copie échouée -> " + org + L" en " + dst), log.end());
      EXPECT_NE(std::find(log.begin(), log.end(), L"Version précédente conservée : " + dst), log.end());
    }
  }
}

TEST_F(FilesTest, AStagedFileThatCannotBeReadLeavesTheInstalledFileWhole) {
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  platform::UniqueHandle locked(::CreateFileW(org.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(locked.IsValid());
  Engine().InstallFile({org, dst});
  EXPECT_EQ(ReadBytes(dst), "cur");
  EXPECT_EQ(ReadBytes(old), "cur");
  EXPECT_EQ(Engine().filesInstalled, 0);
  EXPECT_EQ(LogLines(), (Lines{L"Renomme : " + dst + L" en " + old, L"Renommé...",
                               L"Copie le fichier : " + org + L" en " + dst,
                               L"Copie échouée -> " + org + L" en " + dst,
                               L"Version précédente conservée : " + dst, L"OK ", L""}));
}

TEST_F(FilesTest, AnInstalledFileDeepInItsFoldersIsReplacedLikeAnyOther) {
  std::wstring deep = temp / L"App";
  while (deep.size() < 290) deep += L"\\Sous-dossier de Zefro";
  const std::wstring installed = deep + L"\\viewer.dll";
  ASSERT_GT(installed.size(), 300u);
  WriteBytes(org, "new");
  WriteBytes(installed, "cur");
  ASSERT_EQ(ReadBytes(installed), "cur");
  Engine().InstallFile({org, installed});
  EXPECT_EQ(ReadBytes(installed), "new");
  EXPECT_EQ(ReadBytes(installed + L".old"), "cur");
  EXPECT_EQ(Engine().filesInstalled, 1);
}

TEST_F(FilesTest, TheSamePairTwiceLeavesTheFirstCopyAsBackup) {
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  Engine().InstallFile({org, dst});
  Engine().InstallFile({org, dst});
  EXPECT_EQ(ReadBytes(dst), "new");
  EXPECT_EQ(ReadBytes(old), "new");
  EXPECT_EQ(Engine().filesInstalled, 2);
}

TEST_F(FilesTest, ADryRunLogsAndCountsButChangesNoFile) {
  SetDebuggerAttachedForTesting(true);
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  WriteBytes(old, "older");
  Engine().InstallFile({org, dst});
  EXPECT_EQ(LogLines().size(), 8u);
  EXPECT_EQ(LogLines()[5], L"Fichier copié !");
  EXPECT_EQ(Engine().filesInstalled, 1);
  EXPECT_EQ(ReadBytes(dst), "cur");
  EXPECT_EQ(ReadBytes(old), "older");
  EXPECT_EQ(ReadBytes(org), "new");
}

TEST_F(FilesTest, DeleteFileLogsOnlyWhatItTriesAndWaitsOutPassingLocks) {
  const std::wstring gone = temp / L"App\\gone.dll";
  const std::wstring plain = temp / L"App\\plain.dll";
  const std::wstring locked = temp / L"App\\locked.dll";
  WriteBytes(plain, "p");
  WriteBytes(locked, "l");
  ::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY);
  const std::wstring busy = temp / L"App\\busy.dll";
  WriteBytes(busy, "b");
  fixtures::HelperProcess holder(fixtures::Helper::HoldOpen, busy, 500);
  ASSERT_TRUE(holder.Ready());
  Engine().DeleteInstalledFile(gone);
  Engine().DeleteInstalledFile(plain);
  Engine().DeleteInstalledFile(locked);
  Engine().DeleteInstalledFile(busy);
  EXPECT_EQ(LogLines(), (Lines{L"Effacé : " + plain, L"Effacé : " + locked,
                               L"Effacement de " + locked + L" a échoué..", L"Effacé : " + busy}));
  EXPECT_FALSE(Exists(plain));
  EXPECT_TRUE(Exists(locked));
  EXPECT_FALSE(Exists(busy)) << "deleted once its holder let it go";
  ::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, ADryRunDeletesNothing) {
  const std::wstring plain = temp / L"App\\plain.dll";
  WriteBytes(plain, "p");
  SetDebuggerAttachedForTesting(true);
  Engine().DeleteInstalledFile(plain);
  EXPECT_EQ(LogLines(), Lines{L"Effacé : " + plain});
  EXPECT_TRUE(Exists(plain));
}

TEST_F(FilesTest, LeftoversOfCutShortExchangesAreRemovedForTheReleasesFilesOnly) {
  const std::wstring sub = temp / L"App\\Plugins\\";
  const Lines removed = {dst + L".update-tmp", dst + L".UPDATE-DEL", sub + L"export.dll.update-tmp"};
  const Lines kept = {temp / L"App\\other.dll.update-tmp", dst + L".update-tmp.txt", dst + L".old",
                      sub + L"viewer.dll.update-del"};
  for (const std::wstring& file : removed) WriteBytes(file, "x");
  for (const std::wstring& file : kept) WriteBytes(file, "x");
  RemoveLeftoversOfExchanges({{org, dst}, {org, sub + L"EXPORT.DLL"}, {org, temp / L"Missing\\a.dll"}});
  for (const std::wstring& file : removed) EXPECT_FALSE(Exists(file)) << platform::WideToUtf8(file);
  for (const std::wstring& file : kept) EXPECT_TRUE(Exists(file)) << platform::WideToUtf8(file);
}
