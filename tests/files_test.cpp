// Installing staged files with a .old backup, and deleting installed files, on real files.
#include "fixtures.h"

#include "platform/handles.h"

using fixtures::Exists;
using fixtures::ReadBytes;
using fixtures::UpdaterTest;
using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;

class FilesTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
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
      {"a source missing after the rename", [&] { WriteBytes(dst, "cur"); },
       [&] {
         return Lines{L"Renomme : " + dst + into + old, L"Renommé...", L"N'existe pas [non fatal] : " + org};
       },
       "<none>", "cur", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RemoveTree(temp / L"Stage");
    fixtures::RemoveTree(temp / L"App");
    ::CreateDirectoryW((temp / L"App").c_str(), nullptr);
    dst = temp / L"App\\viewer.dll";
    old = dst + L".old";
    ClearLog();
    Exec().FileCopied = 0;
    c.arrange();
    Exec().ExchangeFile(org, dst);
    EXPECT_EQ(LogLines(), c.log());
    EXPECT_EQ(Exists(dst) ? ReadBytes(dst) : "<none>", c.destAfter);
    EXPECT_EQ(Exists(old) ? ReadBytes(old) : "<none>", c.oldAfter);
    EXPECT_EQ(Exec().FileCopied, c.copied);
    ::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(FilesTest, ADestinationHeldOpenIsNotReplacedAndNothingIsCounted) {
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  {
    platform::UniqueHandle held(::CreateFileW(dst.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.IsValid());
    Exec().ExchangeFile(org, dst);
  }
  const Lines log = LogLines();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], L"Ne peut renomer : " + dst);
  EXPECT_NE(std::find(log.begin(), log.end(), L"Copie échouée -> " + org + L" en " + dst), log.end());
  EXPECT_EQ(ReadBytes(dst), "cur");
  EXPECT_EQ(Exec().FileCopied, 0);
}

TEST_F(FilesTest, TheSamePairTwiceLeavesTheFirstCopyAsBackup) {
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  Exec().ExchangeFile(org, dst);
  Exec().ExchangeFile(org, dst);
  EXPECT_EQ(ReadBytes(dst), "new");
  EXPECT_EQ(ReadBytes(old), "new");
  EXPECT_EQ(Exec().FileCopied, 2);
}

TEST_F(FilesTest, ADryRunLogsAndCountsButChangesNoFile) {
  SetDebuggerAttachedForTesting(true);
  WriteBytes(org, "new");
  WriteBytes(dst, "cur");
  WriteBytes(old, "older");
  Exec().ExchangeFile(org, dst);
  EXPECT_EQ(LogLines().size(), 8u);
  EXPECT_EQ(LogLines()[5], L"Fichier copié !");
  EXPECT_EQ(Exec().FileCopied, 1);
  EXPECT_EQ(ReadBytes(dst), "cur");
  EXPECT_EQ(ReadBytes(old), "older");
  EXPECT_EQ(ReadBytes(org), "new");
}

TEST_F(FilesTest, DeleteFileLogsOnlyWhatItTriesAndDeletesInADryRunToo) {
  const std::wstring gone = temp / L"App\\gone.dll";
  const std::wstring plain = temp / L"App\\plain.dll";
  const std::wstring locked = temp / L"App\\locked.dll";
  WriteBytes(plain, "p");
  WriteBytes(locked, "l");
  ::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY);
  SetDebuggerAttachedForTesting(true);
  Exec().DeleteFile(gone);
  Exec().DeleteFile(plain);
  Exec().DeleteFile(locked);
  EXPECT_EQ(LogLines(), (Lines{L"Effacé : " + plain, L"Effacé : " + locked,
                               L"Effacement de " + locked + L" a échoué.."}));
  EXPECT_FALSE(Exists(plain));
  EXPECT_TRUE(Exists(locked));
  ::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}
