// The run frame, the worker's hand-offs to the window and the update log.
#include "fixtures.h"

#include "platform/datetime.h"
#include "engine/log_file.h"

#include <atomic>
#include <stdexcept>
#include <thread>

using fixtures::EngineTest;
using fixtures::UpdaterTest;

namespace {

// Fields that are not passed stay zero, so wDayOfWeek is 0 whatever the date. The milliseconds
// default to 0, which matters to LogFileLine: it treats exact midnight differently from one
// millisecond past it.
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

// Fixes the date and time patterns, so that the expected texts do not depend on the regional
// settings of the machine. The settings outlive a test, so TearDown puts the saved ones back for
// whatever runs next.
struct FixedFormats : ::testing::Test {
  void SetUp() override {
    saved = platform::FormatSettings;
    platform::FormatSettings.ShortDateFormat = L"dd/MM/yyyy";
    platform::FormatSettings.LongTimeFormat = L"HH:mm:ss";
  }
  void TearDown() override { platform::FormatSettings = saved; }
  platform::TFormatSettings saved;
};

}  // namespace

// The modulus only sets the width: 100 gives two digits, 1000 three, 10000 four and 100000 five.
// The value is never reduced by it, so 12345 with 1000 stays "12345". The other moduli tried here,
// 7, 10 and 1000000, add no padding.
TEST(PadNumber, PadsToTheDigitsOfItsModulusAndNeverCuts) {
  struct Case { int64_t value, modulus; const wchar_t* expected; };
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

// Milliseconds are dropped and not rounded: 3.999 seconds gives "03s".
TEST(TimeStampText, NamesTheLogFileWithTwoDigitFields) {
  EXPECT_EQ(TimeStampText(At(2016, 11, 22, 9, 5, 3, 999)), L"2016-11-22-09h05m03s");
  EXPECT_EQ(TimeStampText(At(2024, 1, 2, 23, 59, 0)), L"2024-01-02-23h59m00s");
}

// The time is left out only when hour, minute, second and millisecond are all zero. One
// millisecond after midnight is enough to print "00:00:00", although the milliseconds themselves
// are not shown.
TEST_F(FixedFormats, LogFileLineHasDateTimeAndLeavesOutTheTimeAtMidnight) {
  EXPECT_EQ(LogFileLine(At(2016, 11, 22, 9, 5, 7), L"Fichiers copiés : 3"),
            L"22/11/2016 09:05:07 : Fichiers copiés : 3");
  EXPECT_EQ(LogFileLine(At(2016, 11, 22, 0, 0, 0, 0), L"x"), L"22/11/2016 : x");
  EXPECT_EQ(LogFileLine(At(2016, 11, 22, 0, 0, 0, 1), L"x"), L"22/11/2016 00:00:00 : x");
}

// Windows usually ends its message texts with a line break, which would split a line of the log.
// Codes without a text give an empty string and are skipped.
TEST(SystemErrorText, IsOneLineForEveryErrorTheSystemKnows) {
  int known = 0;
  for (DWORD code = 0; code < 16000; ++code) {
    const std::wstring text = platform::SystemErrorText(code);
    if (text.empty()) continue;
    ++known;
    EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos) << "error " << code;
  }
  // Without this check the loop would also pass if every lookup came back empty.
  EXPECT_GT(known, 100);
}

TEST(ProgramManifest, DeclaresLongPathAwareness) {
  // The test programs carry the program's own resources, its manifest included.
  HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  // Stops the test here, since the calls below need a valid resource handle.
  ASSERT_NE(found, nullptr);
  const char* data = static_cast<const char*>(::LockResource(::LoadResource(nullptr, found)));
  // The length must be given: resource data is a plain block of bytes with no terminating zero to
  // stop at.
  const std::string manifest(data, ::SizeofResource(nullptr, found));
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
                          "true</longPathAware>"),
            std::string::npos);
}

// The prefix "Erreur : " takes 9 characters. With 51 more the text is exactly 60 and stays whole;
// 52 would make 61, so 48 are kept and "..." is added: 9 + 48 + 3 = 60.
TEST(ErrorStatusText, ShowsUpTo51CharactersWholeAndCutsLongerOnesTo60) {
  const std::wstring m51(51, L'a');
  const std::wstring m52(52, L'b');
  EXPECT_EQ(ErrorStatusText(m51), L"Erreur : " + m51);
  EXPECT_EQ(ErrorStatusText(m51).size(), 60u);
  const std::wstring cut = ErrorStatusText(m52);
  EXPECT_EQ(cut.size(), 60u);
  EXPECT_EQ(cut, L"Erreur : " + std::wstring(48, L'b') + L"...");
}

TEST_F(UpdaterTest, RunFrameLogsClosingLinesBeforeTheErrorStatusAndMessageBox) {
  const std::wstring message = L"Quelque chose a échoué pendant la mise à jour de Zefro, vraiment.";
  std::wstring statusAtBox, logAtBox;
  // Takes a copy of the status and the log at the moment the box appears. Looking only after
  // Execute would not show whether they were written before the box. The hook also has to record
  // the text itself for the check on messageBoxes.
  platform::Application.MessageBoxHook = [&](const std::wstring& text) {
    messageBoxes.push_back(text);
    statusAtBox = form->StatusText();
    logAtBox = form->LogText();
  };
  UpdateWorker worker(*form, [&](UpdateRun& run) -> bool {
    run.Log(L"avant");
    throw platform::Exception(message);
  });
  // The worker is a local object here and Execute is called directly, with no Start, so it must
  // not delete itself.
  worker.FreeOnTerminate = false;
  worker.services.logFolder = temp.Path();
  worker.Execute();

  EXPECT_TRUE(form->CloseAllowed());
  EXPECT_FALSE(form->ClosesWhenRunEnds());
  ASSERT_EQ(messageBoxes, std::vector<std::wstring>{message});
  EXPECT_EQ(statusAtBox, ErrorStatusText(message));
  // The message has 65 characters, so the status shows it cut while the box gets it whole.
  EXPECT_EQ(statusAtBox.size(), 60u);
  // The last, empty entry comes from the closing line, whose text carries a line break of its own.
  EXPECT_EQ(fixtures::SplitLines(logAtBox),
            (std::vector<std::wstring>{L"avant", L"Fichiers copiés : 0", L"Terminé ....", L""}));
  // The error itself is not logged, neither in the view nor in the file.
  const std::string file = fixtures::ReadBytes(temp / worker.LogFileName());
  EXPECT_EQ(file.find(platform::WideToAnsi(message)), std::string::npos);
  EXPECT_NE(file.find(platform::WideToAnsi(L" : Terminé ....\r\n\r\n")), std::string::npos);
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" test.
  EXPECT_EQ(worker.LogFileName().rfind(L"update_", 0), 0u);
}

// Exceptions that are not a platform::Exception take another path than in the test above: the
// closing lines are still logged and the window may close, but no message box appears.
TEST_F(UpdaterTest, ForeignExceptionEndsTheWorkerAfterItsClosingLinesWithoutReportOrCrash) {
  struct Case { const char* name; std::function<void()> raise; };
  const Case cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("boom"); }},
      {"int", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new form, or the log lines and the close permission of the previous case
    // would still be there.
    form = std::make_unique<TFormUpdater>();
    messageBoxes.clear();
    bool terminated = false;
    auto* worker = new UpdateWorker(*form, [&](UpdateRun&) {
      c.raise();
      return true;
    });
    worker->services.logFolder = temp.Path();
    worker->OnTerminate = [&] { terminated = true; };
    // The handle is taken before Start because the worker may be gone at any moment afterwards;
    // from then on only the handle may be used, not the pointer.
    HANDLE thread = KeepThread(*worker);
    worker->Start();  // frees itself
    // The main thread has to keep handling messages while it waits, because the worker's calls are
    // carried out there. A plain wait on the handle would block both threads.
    ASSERT_TRUE(PumpUntilEnded(thread));
    ASSERT_TRUE(terminated);
    EXPECT_TRUE(form->CloseAllowed());
    EXPECT_TRUE(messageBoxes.empty());
    EXPECT_EQ(LogLines(), (std::vector<std::wstring>{L"Fichiers copiés : 0", L"Terminé ....", L""}));
  }
}

TEST_F(UpdaterTest, TheWorkerShowsTheRunOnTheTaskbarButtonAndGoesOnWithoutOne) {
  auto runWorker = [&] {
    UpdateWorker worker(*form, [](UpdateRun& run) {
      run.Reporter().ShowProgress(platform::TaskbarState::Waiting);
      run.Reporter().ShowProgress(1, 2);
      run.Log(L"après");
      return true;
    });
    worker.FreeOnTerminate = false;
    worker.services.logFolder = temp.Path();
    worker.Execute();
  };
  runWorker();
  // The run itself asks only for the first two states; the worker adds "no progress" when it ends.
  EXPECT_EQ(taskbar, (std::vector<std::wstring>{L"waiting", L"1/2", L"no progress"}));
  EXPECT_TRUE(form->ClosesWhenRunEnds());

  platform::Application.ResetTaskbar();
  // An empty pointer stands for a system that gives no taskbar button. The run must then log and
  // finish as before.
  platform::Application.TaskbarFactory = [](HWND) { return std::unique_ptr<platform::TaskbarButton>(); };
  taskbar.clear();
  ClearLog();
  // The first run left ClosesWhenRunEnds true, so without this call the last check on it could
  // pass on the old value.
  form->RunClosing(false);  // as a run that starts no Zefro would
  runWorker();
  EXPECT_TRUE(taskbar.empty());
  EXPECT_EQ(LogLines(), (std::vector<std::wstring>{L"après", L"Fichiers copiés : 0", L"Terminé ....", L""}));
  EXPECT_TRUE(form->ClosesWhenRunEnds());
  EXPECT_TRUE(messageBoxes.empty());
}

// Log lines are queued while the run goes on, so any other kind of report must first let the
// waiting lines through. The recorder keeps all calls in one list, which makes their order
// visible.
TEST_F(UpdaterTest, TheWorkerShowsQueuedLinesBeforeEveryLaterReportAndBeforeItEnds) {
  fixtures::RecordingReporter recorder;  // on the main thread, as the window would be
  std::vector<std::wstring> expected;
  for (int i = 0; i < 300; ++i) {
    expected.push_back(L"log l" + std::to_wstring(i));
    // True for 99, 199 and 299, so each status must come after the hundred lines logged before it.
    if (i % 100 == 99) expected.push_back(L"status s" + std::to_wstring(i));
  }
  // The run sends only the first two of these; the worker adds the rest after the run has returned
  // true.
  expected.insert(expected.end(), {L"taskbar 7/9", L"box b", L"closing started", L"log Fichiers copiés : 0",
                                   L"log Terminé ....\r\n", L"taskbar no progress"});
  size_t callsAtEnd = 0;
  bool ended = false;
  auto* worker = new UpdateWorker(recorder, [](UpdateRun& run) {
    for (int i = 0; i < 300; ++i) {
      run.Log(L"l" + std::to_wstring(i));
      if (i % 100 == 99) run.ShowStatus(L"s" + std::to_wstring(i));
    }
    run.Reporter().ShowProgress(7, 9);
    run.ShowMessage(L"b");
    return true;
  });
  worker->services.logFolder = temp.Path();
  worker->OnTerminate = [&] {
    // Counted inside OnTerminate, so a report that arrived after the worker's end would make this
    // number too small, even if the full list were right later.
    callsAtEnd = recorder.calls.size();
    ended = true;
  };
  HANDLE thread = KeepThread(*worker);
  worker->Start();  // frees itself
  ASSERT_TRUE(PumpUntilEnded(thread));
  ASSERT_TRUE(ended);
  EXPECT_EQ(recorder.calls, expected);
  EXPECT_EQ(callsAtEnd, expected.size()) << "every report was shown before the worker ended";
}

TEST_F(EngineTest, LogFileIsAppendedInAnsiAndAnUnwritableFolderLeavesTheViewComplete) {
  Engine().Log(L"première ligne");
  Engine().Log(L"deuxième");
  const std::string file = fixtures::ReadBytes(temp / L"test.log");
  ASSERT_FALSE(file.empty());
  // 0xEF is the first byte of the UTF-8 mark. The cast is needed because char may be signed, and
  // such a byte would then compare as a negative number.
  EXPECT_NE(static_cast<unsigned char>(file[0]), 0xEF) << "no byte-order mark";
  EXPECT_NE(file.find(platform::WideToAnsi(L" : première ligne\r\n")), std::string::npos);
  EXPECT_NE(file.find(platform::WideToAnsi(L" : deuxième\r\n")), std::string::npos);
  EXPECT_LT(file.find(platform::WideToAnsi(L"première")), file.find(platform::WideToAnsi(L"deuxième")));

  // The folder does not exist and logging must not create it; the line still has to reach the
  // view.
  services.logFolder = temp / L"missing\\folder\\";
  // Saved before NewEngine, which starts with an empty view; the two parts together must hold each
  // line once.
  const std::wstring shown = reporter.logText;
  NewEngine().Log(L"troisième");
  EXPECT_EQ(fixtures::SplitLines(shown + reporter.logText),
            (std::vector<std::wstring>{L"première ligne", L"deuxième", L"troisième"}));
  EXPECT_FALSE(fixtures::Exists(temp / L"missing"));
}

TEST_F(UpdaterTest, ExceptionOnTheMainThreadIsRaisedAgainInTheWorker) {
  std::wstring caught;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      // The exception is thrown on the main thread but must come out of this call, in the thread
      // that waits for it. It is caught here because one that leaves a std::thread function ends
      // the whole program.
      platform::Application.Synchronize([] { throw platform::Exception(L"main thread failure"); });
    } catch (const platform::Exception& e) {
      caught = e.Message();
    }
    finished = true;
  });
  // Pumping must come before join: the main thread would otherwise wait for a worker that is
  // itself waiting for the main thread to run its call.
  PumpUntil([&] { return finished.load(); });
  worker.join();
  EXPECT_EQ(caught, L"main thread failure");
}

// Any program can send the owner window the message that carries the worker's calls: it must find
// nothing in it to act on, and the worker's own calls must still go through.
TEST_F(UpdaterTest, TheOwnerWindowActsOnNoPointerThatAMessageCarries) {
  const HWND owner = platform::Application.Handle();
  ::PostMessageW(owner, WM_APP + 1, 0x1234, 0x5678);
  ::SendMessageW(owner, WM_APP + 1, 0xDEAD, 0xBEEF);
  // The condition is never true, so this pumps for the full limit and gives the posted message
  // time to be handled.
  PumpUntil([] { return false; }, 100);
  std::atomic<int> ran{0};
  std::thread worker([&] { platform::Application.Synchronize([&] { ++ran; }); });
  PumpUntil([&] { return ran.load() == 1; });
  worker.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(EngineTest, TheOpenLogFileCanBeReadAndDeletedByOthersAndAFailedOpenIsTriedAgain) {
  const std::wstring folder = temp / L"Later\\";
  LogFile file(folder + L"update.log");
  // The folder is still missing, so the line is refused and lost: the exact comparison below shows
  // that it is not kept for later.
  EXPECT_FALSE(file.Append(L"perdue"));
  ::CreateDirectoryW(folder.c_str(), nullptr);
  // The same object succeeds once the folder exists, so a failed open is not remembered as final.
  EXPECT_TRUE(file.Append(L"première"));
  EXPECT_EQ(fixtures::ReadBytes(folder + L"update.log"), platform::WideToAnsi(L"première\r\n"))
      << "each line can be read at once";
  EXPECT_TRUE(file.Append(L"deuxième"));
  EXPECT_EQ(fixtures::ReadBytes(folder + L"update.log"), platform::WideToAnsi(L"première\r\ndeuxième\r\n"));
  // The LogFile object still has the file open here. Windows refuses to delete an open file unless
  // it was opened with sharing for deletion.
  EXPECT_TRUE(::DeleteFileW((folder + L"update.log").c_str())) << "the file is shared for deletion";
}
