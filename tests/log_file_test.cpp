// The update log: the file's name and lines, and how the open file is shared.
#include "fixtures.h"

#include "engine/log_file.h"
#include "platform/datetime.h"

using fixtures::EngineTest;

namespace {

// Checks the log from its text helpers up to the bytes on disk: padding, time stamps and line
// layout are tried on fixed times, then lines are appended through the engine and through LogFile
// directly. The file tests read the log back between appends, so they rely on each line being
// written at once. Their steps build on one another: a folder is missing for one append and
// present for the next, and a file's expected content includes what was written before.
SYSTEMTIME At(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0) {
  SYSTEMTIME t = {};
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

struct FixedFormats : ::testing::Test {
  void SetUp() override {
    // The format settings are global. They are pinned so that the results do not follow the
    // machine's regional settings, and put back so that later tests see the former ones.
    saved = platform::FormatSettings;
    platform::FormatSettings.ShortDateFormat = L"dd/MM/yyyy";
    platform::FormatSettings.LongTimeFormat = L"HH:mm:ss";
  }
  void TearDown() override { platform::FormatSettings = saved; }
  platform::TFormatSettings saved;
};

}  // namespace

TEST(PadNumber, PadsToTheDigitsOfItsModulusAndNeverCuts) {
  struct Case { int64_t value, modulus; const wchar_t* expected; };
  // The width is the number of zeros in the modulus: 100 turns 7 into "07", while 123 is already
  // wider and stays whole. Moduli 7 and 1000000 pad nothing.
  const Case cases[] = {
      {7, 100, L"07"},      {10, 100, L"10"},       {123, 100, L"123"},    {0, 100, L"00"},
      {5, 1000, L"005"},    {42, 1000, L"042"},     {999, 1000, L"999"},   {12345, 1000, L"12345"},
      {5, 10000, L"0005"},  {123, 10000, L"0123"},  {5, 100000, L"00005"}, {1234, 100000, L"01234"},
      {123456, 100000, L"123456"}, {5, 7, L"5"},    {5, 10, L"5"},         {5, 1000000, L"5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PadNumber(c.value, c.modulus), c.expected) << c.value << " mod " << c.modulus;
}

TEST(AddTrailingBackslash, AddsOnlyWhenMissing) {
  std::wstring a = L"C:\\App";
  std::wstring b = L"C:\\App\\";
  AddTrailingBackslash(a);
  AddTrailingBackslash(b);
  EXPECT_EQ(a, L"C:\\App\\");
  EXPECT_EQ(b, L"C:\\App\\");
}

TEST(TimeStampText, NamesTheLogFileWithTwoDigitFields) {
  // The 999 milliseconds are dropped, not rounded up: the stamp still says 03s. It has no colon,
  // which a Windows file name could not hold.
  EXPECT_EQ(TimeStampText(At(2016, 11, 22, 9, 5, 3, 999)), L"2016-11-22-09h05m03s");
  EXPECT_EQ(TimeStampText(At(2024, 1, 2, 23, 59, 0)), L"2024-01-02-23h59m00s");
}

TEST_F(FixedFormats, LogFileLineHasDateTimeAndLeavesOutTheTimeAtMidnight) {
  EXPECT_EQ(LogFileLine(At(2016, 11, 22, 9, 5, 7), L"Fichiers copiés : 3"),
            L"22/11/2016 09:05:07 : Fichiers copiés : 3");
  // The time is left out only when milliseconds are zero too; a single one brings back 00:00:00.
  EXPECT_EQ(LogFileLine(At(2016, 11, 22, 0, 0, 0, 0), L"x"), L"22/11/2016 : x");
  EXPECT_EQ(LogFileLine(At(2016, 11, 22, 0, 0, 0, 1), L"x"), L"22/11/2016 00:00:00 : x");
}

TEST_F(EngineTest, LogFileIsAppendedInAnsiAndAnUnwritableFolderLeavesTheViewComplete) {
  Engine().Log(L"première ligne");
  Engine().Log(L"deuxième");
  const std::string file = fixtures::ReadBytes(temp / L"test.log");
  ASSERT_FALSE(file.empty());
  // 0xEF is the first byte of a UTF-8 mark. Without the cast, a signed char would be negative and
  // could never equal it, so the check would pass on any file.
  EXPECT_NE(static_cast<unsigned char>(file[0]), 0xEF) << "no byte-order mark";
  EXPECT_NE(file.find(platform::WideToAnsi(L" : première ligne\r\n")), std::string::npos);
  EXPECT_NE(file.find(platform::WideToAnsi(L" : deuxième\r\n")), std::string::npos);
  EXPECT_LT(file.find(platform::WideToAnsi(L"première")), file.find(platform::WideToAnsi(L"deuxième")));

  services.logFolder = temp / L"missing\\folder\\";
  // Kept before the new engine is made, because the view's text starts again with it; both parts
  // together must hold the three lines.
  const std::wstring shown = reporter.logText;
  NewEngine().Log(L"troisième");
  EXPECT_EQ(fixtures::SplitLines(shown + reporter.logText),
            (std::vector<std::wstring>{L"première ligne", L"deuxième", L"troisième"}));
  // The log does not create a missing folder.
  EXPECT_FALSE(fixtures::Exists(temp / L"missing"));
}

TEST_F(EngineTest, TheOpenLogFileCanBeReadAndDeletedByOthersAndAFailedOpenIsTriedAgain) {
  const std::wstring folder = temp / L"Later\\";
  LogFile file(folder + L"update.log");
  // Constructing the object with a missing folder is harmless; the append reports the failure. The
  // same object succeeds once the folder exists, but this line is not kept for later, as the exact
  // bytes below show.
  EXPECT_FALSE(file.Append(L"perdue"));
  ::CreateDirectoryW(folder.c_str(), nullptr);
  EXPECT_TRUE(file.Append(L"première"));
  EXPECT_EQ(fixtures::ReadBytes(folder + L"update.log"), platform::WideToAnsi(L"première\r\n"))
      << "each line can be read at once";
  EXPECT_TRUE(file.Append(L"deuxième"));
  EXPECT_EQ(fixtures::ReadBytes(folder + L"update.log"), platform::WideToAnsi(L"première\r\ndeuxième\r\n"));
  // The log object still has the file open here, so deletion works only if it was opened with
  // delete sharing.
  EXPECT_TRUE(::DeleteFileW((folder + L"update.log").c_str())) << "the file is shared for deletion";
}

// A name that another program prepared under the log's name (a hard link to one of its files) is
// never written through: the log goes to the fallback folder, as it does when its folder refuses
// it. A plain file of that name is appended to, as when two runs start in the same second.
TEST_F(EngineTest, ALogNameThatHoldsALinkSendsTheLogToTheFallbackFolder) {
  const std::wstring folder = temp / L"Updater\\";
  const std::wstring fallback = temp / L"Temp\\";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  ::CreateDirectoryW(fallback.c_str(), nullptr);
  fixtures::WriteBytes(folder + L"update.log", "earlier run\r\n");
  LogFile shared(folder + L"update.log");
  // Open returns whether the log moved to the fallback folder, not whether it succeeded: false
  // here goes with an append that works.
  EXPECT_FALSE(shared.Open(fallback));
  EXPECT_TRUE(shared.Append(L"this run"));
  EXPECT_EQ(fixtures::ReadBytes(folder + L"update.log"), "earlier run\r\nthis run\r\n");

  const std::wstring victim = temp / L"victim.txt";
  fixtures::WriteBytes(victim, "victim");
  // Both names share the same data, so a line appended through linked.log would show up in
  // victim.txt.
  ASSERT_TRUE(::CreateHardLinkW((folder + L"linked.log").c_str(), victim.c_str(), nullptr));
  LogFile linked(folder + L"linked.log");
  EXPECT_TRUE(linked.Open(fallback));
  EXPECT_EQ(linked.Path(), fallback + L"linked.log");
  EXPECT_TRUE(linked.Append(L"line"));
  EXPECT_EQ(fixtures::ReadBytes(victim), "victim");
  EXPECT_EQ(fixtures::ReadBytes(fallback + L"linked.log"), "line\r\n");
}
