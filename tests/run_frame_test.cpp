// The run frame: the closing lines, the report of the error that ended the steps, and the outcome
// that it leaves for Zefro.
#include "fixtures.h"

#include "engine/last_run.h"

#include <stdexcept>

using fixtures::UpdaterTest;

// Runs made-up steps through the updater's run frame and checks what is left in the window, the
// log, the message boxes and the registry. The first tests drive an UpdateWorker, directly or on
// its own thread. The LastRunTest ones hand a lambda to Engine().Run, which logs the closing
// lines, shows the end box and stores the outcome, and then read the LastRun values back raw. Most
// loops make a new engine and store an earlier outcome before each run, so a value that was not
// rewritten shows.
TEST(ErrorStatusText, ShowsUpTo51CharactersWholeAndCutsLongerOnesTo60) {
  const std::wstring m51(51, L'a');
  const std::wstring m52(52, L'b');
  EXPECT_EQ(ErrorStatusText(m51), L"Erreur : " + m51);
  EXPECT_EQ(ErrorStatusText(m51).size(), 60u);
  // "Erreur : " takes 9 characters, so a message of 51 just reaches 60. One of 52 would give 61
  // and is cut to its first 48 characters and three dots: 9 + 48 + 3 = 60.
  const std::wstring cut = ErrorStatusText(m52);
  EXPECT_EQ(cut.size(), 60u);
  EXPECT_EQ(cut, L"Erreur : " + std::wstring(48, L'b') + L"...");
}

TEST_F(UpdaterTest, RunFrameLogsClosingLinesBeforeTheErrorStatusAndMessageBox) {
  const std::wstring message = L"Quelque chose a échoué pendant la mise à jour de Zefro, vraiment.";
  std::wstring statusAtBox, logAtBox;
  // Copies the status and the log at the moment the box opens. Looking after Execute would not
  // show whether the closing lines and the status came before the box.
  platform::Application.MessageBoxHook = [&](const std::wstring& text) {
    messageBoxes.push_back(text);
    statusAtBox = form->StatusText();
    logAtBox = form->LogText();
  };
  // The return type is spelled out because the body only throws: it would otherwise be deduced as
  // void, which does not fit steps that return bool. The same holds for the other throwing steps
  // below.
  UpdateWorker worker(*form, [&](UpdateRun& run) -> bool {
    run.Log(L"avant");
    throw platform::Exception(message);
  });
  // The worker lives on the stack, so it must not delete itself when it ends.
  worker.FreeOnTerminate = false;
  worker.services.logFolder = temp.Path();
  // Called directly rather than through Start, so the run takes place on the test's own thread and
  // is over when the call returns.
  worker.Execute();

  EXPECT_TRUE(form->CloseAllowed());
  // After an error the window may be closed but does not close by itself, so the user can still
  // read the status.
  EXPECT_FALSE(form->ClosesWhenRunEnds());
  ASSERT_EQ(messageBoxes, std::vector<std::wstring>{message});
  EXPECT_EQ(statusAtBox, ErrorStatusText(message));
  // The message has 65 characters, so the status is the shortened form while the box shows it
  // whole.
  EXPECT_EQ(statusAtBox.size(), 60u);
  EXPECT_EQ(fixtures::SplitLines(logAtBox),
            (std::vector<std::wstring>{L"avant", L"Fichiers copiés : 0", L"Terminé ....", L""}));
  // The error itself is not logged, neither in the view nor in the file.
  const std::string file = fixtures::ReadBytes(temp / worker.LogFileName());
  EXPECT_EQ(file.find(platform::WideToAnsi(message)), std::string::npos);
  // The file holds ANSI bytes, hence the conversion, and a blank line follows the last line of the
  // run.
  EXPECT_NE(file.find(platform::WideToAnsi(L" : Terminé ....\r\n\r\n")), std::string::npos);
  EXPECT_EQ(worker.LogFileName().rfind(L"update_", 0), 0u);
}

TEST_F(UpdaterTest, ForeignExceptionEndsTheWorkerAfterItsClosingLinesWithoutReportOrCrash) {
  struct Case { const char* name; std::function<void()> raise; };
  const Case cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("boom"); }},
      {"int", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window and an empty list of boxes for each case, so that the log and the boxes of the
    // first exception cannot pass for those of the second.
    form = std::make_unique<TFormUpdater>();
    messageBoxes.clear();
    bool terminated = false;
    auto* worker = new UpdateWorker(*form, [&](UpdateRun&) {
      c.raise();
      return true;
    });
    worker->services.logFolder = temp.Path();
    // The lambda refers to a local of this turn, which is sound because the turn waits for the
    // thread before it ends.
    worker->OnTerminate = [&] { terminated = true; };
    // The handle has to be taken before Start: afterwards the worker may delete itself at any
    // moment, and nothing may be asked of it any more.
    HANDLE thread = KeepThread(*worker);
    worker->Start();  // frees itself
    ASSERT_TRUE(PumpUntilEnded(thread));
    ASSERT_TRUE(terminated);
    EXPECT_TRUE(form->CloseAllowed());
    EXPECT_TRUE(messageBoxes.empty());
    // The steps logged nothing, so these lines come from the frame, which writes them even when an
    // exception it does not know passes through.
    EXPECT_EQ(LogLines(), (std::vector<std::wstring>{L"Fichiers copiés : 0", L"Terminé ....", L""}));
  }
}

namespace {

using fixtures::EngineTest;
using zefro::LastRunReason;
using zefro::LastRunResult;

// The LastRun values as Zefro finds them: each value's type and raw text.
struct StoredText {
  // REG_NONE with an empty text is what Raw returns for a value or key that does not exist.
  DWORD type = REG_NONE;
  std::wstring text;
  // Compares the type along with the text, so a number stored as REG_DWORD would not equal its
  // REG_SZ form.
  bool operator==(const StoredText&) const = default;
};

class LastRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SYSTEMTIME t = {};
    // Day, hour, minute and second are single digits, so the stored time also shows the padding:
    // 9, 2 and 7 must become 09:02:07.
    t.wYear = 2026, t.wMonth = 12, t.wDay = 5, t.wHour = 9, t.wMinute = 2, t.wSecond = 7;
    platform::SetClockForTesting([t] { return t; });
  }
  // What an earlier run left.
  void PresetEarlierOutcome() {
    LastRun earlier;
    // Each field is unlike what the tests' own runs write, except that the result, stored as 3, is
    // also what a failed run leaves. Tests that must tell these two apart look at the message or
    // the log file as well.
    earlier.result = LastRunResult::Error;
    earlier.filesNotUpdated = 7;
    earlier.message = L"an earlier run";
    earlier.logFile = L"C:\\elsewhere.log";
    ASSERT_EQ(WriteLastRun(settings(), earlier), ERROR_SUCCESS);
  }
  // Reads with the Windows call instead of the store, because the store strips the quotes and
  // hides the type, and both are part of what Zefro relies on.
  StoredText Raw(const wchar_t* name) {
    StoredText out;
    // Zeroed and large enough for the longest message here. If the call fails, for instance on a
    // longer text, the text stays empty.
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    const std::wstring key = (registry.Base() + zefro::kLastRunKey).substr(1);
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &out.type, data, &size) == ERROR_SUCCESS)
      out.text = data;
    return out;
  }
  // Asks the engine each time instead of keeping a reference, since NewEngine puts another engine
  // in place between cases.
  RegistryStore& settings() { return Engine().Settings(); }
};

}  // namespace

TEST_F(LastRunTest, EachWayARunEndsIsWrittenInZefrosEncodingAndTheMessageIsTheEndBox) {
  const std::wstring error = L"Chemin non trouvé dans la base de registres (ExecPath) !";
  // The sentence for n files not updated, which names the log file. It needs this because the box,
  // the stored message and the text appended to an error must all match it exactly.
  auto incomplete = [this](int n) {
    return L"La mise à jour est incomplète : " + std::to_wstring(n) +
           L" fichier(s) non remplacé(s) ou non effacé(s). Journal : " + (temp / L"test.log");
  };
  struct Case {
    const char* name;
    UpdateRun::Steps steps;
    LastRunResult result;
    int filesNotUpdated;
    std::wstring message;
  };
  // The message is empty for a complete run and for a stopped one, even when a file was refused
  // before the stop. An error after a refused file gives both sentences, the error first, with a
  // blank line between.
  const Case cases[] = {
      {"complete, Zefro started", [](UpdateRun& run) { run.WriteOutcomeBeforeZefroStarts(); return true; },
       LastRunResult::Complete, 0, L""},
      {"files not updated, Zefro started",
       [](UpdateRun& run) { run.filesNotUpdated = 2; run.WriteOutcomeBeforeZefroStarts(); return true; },
       LastRunResult::Incomplete, 2, incomplete(2)},
      {"stopped before any change", [](UpdateRun&) -> bool { throw RunStopped{}; }, LastRunResult::Stopped, 0, L""},
      // A refused staged size counts before the first change; the user then closed the window.
      {"stopped after a refused file: no box",
       [](UpdateRun& run) -> bool { run.filesNotUpdated = 1; throw RunStopped{}; }, LastRunResult::Stopped, 1, L""},
      {"an error after files not updated: the error wins",
       [&](UpdateRun& run) -> bool { run.filesNotUpdated = 1; throw platform::Exception(error); },
       LastRunResult::Error, 1, error + L"\r\n\r\n" + incomplete(1)},
      {"the start failed after the outcome was written for it",
       [](UpdateRun& run) -> bool {
         // Stores a complete outcome first, as before a real start. The exception that follows
         // must replace it, or Zefro would read success after a start that failed.
         run.WriteOutcomeBeforeZefroStarts();
         throw platform::Exception(L"Impossible de démarrer C:\\App\\zefro.exe");
       },
       LastRunResult::Error, 0, L"Impossible de démarrer C:\\App\\zefro.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewEngine();
    PresetEarlierOutcome();
    Engine().Run(c.steps);

    // Numbers are stored bare and texts within quotes, so an empty message is stored as two quote
    // characters and not as an empty value.
    EXPECT_EQ(Raw(zefro::kResultValue), (StoredText{REG_SZ, std::to_wstring(static_cast<int>(c.result))}));
    EXPECT_EQ(Raw(zefro::kFilesNotUpdatedValue), (StoredText{REG_SZ, std::to_wstring(c.filesNotUpdated)}));
    EXPECT_EQ(Raw(zefro::kMessageValue), (StoredText{REG_SZ, L"\"" + c.message + L"\""}));
    EXPECT_EQ(Raw(zefro::kLogFileValue), (StoredText{REG_SZ, L"\"" + (temp / L"test.log") + L"\""}));
    EXPECT_EQ(Raw(zefro::kEndedValue), (StoredText{REG_SZ, L"\"2026-12-05 09:02:07\""}));
    // Zefro's own store reads them back.
    int64_t result = -1;
    std::wstring message;
    ASSERT_TRUE(RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kResultValue, result));
    ASSERT_TRUE(RegistryStore().ReadText(zefro::kLastRunKey, zefro::kMessageValue, message));
    EXPECT_EQ(result, static_cast<int>(c.result));
    EXPECT_EQ(message, c.message);
    // What the user saw is what Zefro reads.
    if (c.message.empty()) {
      EXPECT_TRUE(messageBoxes.empty());
    } else {
      // Exactly one box: an error and the count of files not updated share it and do not come as
      // two.
      EXPECT_EQ(messageBoxes, std::vector<std::wstring>{c.message});
    }
  }
}

// Zefro reads why a run ended from Reason, never from sentences: the kind of the first refusal or
// error box, else of the error that ended the run, else of the first file not updated, each under
// a number that never changes. One row per number; then which kind wins when several came.
TEST_F(LastRunTest, TheReasonIsTheKindOfWhatMessageLeadsWithUnderANumberThatNeverChanges) {
  const std::wstring notThere = L"N'existe pas : C:\\App\\";
  // A refusal box, after which the run found no zefro.exe to start, as after a refused manifest.
  auto box = [&](LastRunReason reason) -> UpdateRun::Steps {
    // The reason is copied because it is a parameter that is gone once box returns; the text
    // outlives the steps and is captured by reference. The closing error carries reason 10, so a
    // row that expects 4 or 5 shows that the first box wins over the error that ended the run.
    return [&, reason](UpdateRun& run) -> bool {
      run.ShowMessage(L"refus", reason);
      throw RunError(LastRunReason::ZefroNotFound, notThere);
    };
  };
  auto error = [](LastRunReason reason) -> UpdateRun::Steps {
    return [reason](UpdateRun&) -> bool { throw RunError(reason, L"erreur"); };
  };
  auto file = [](LastRunReason reason) -> UpdateRun::Steps {
    return [reason](UpdateRun& run) {
      // Counts the file as well as keeping its reason, which is why these rows end as Incomplete
      // although the steps return true.
      run.FileNotUpdated(reason);
      run.WriteOutcomeBeforeZefroStarts();
      return true;
    };
  };
  struct Case {
    const char* name;
    UpdateRun::Steps steps;
    LastRunResult result;
    // A plain number, not the enumerator, so that renumbering LastRunReason fails here instead of
    // silently changing what Zefro reads.
    int reason;
  };
  // The row that throws EOSError gives no reason of its own: 18 follows from the type of the
  // exception. A failure of no known type gets 19, which a later test checks.
  const Case cases[] = {
      {"complete", [](UpdateRun& run) { run.WriteOutcomeBeforeZefroStarts(); return true; }, LastRunResult::Complete, 0},
      {"a registry folder missing", error(LastRunReason::RegistryFolderMissing), LastRunResult::Error, 1},
      {"elevated, not its own folder", error(LastRunReason::ElevatedFolderRefused), LastRunResult::Error, 2},
      {"the running marker's name held by another object", error(LastRunReason::RunningMarkerUnusable),
       LastRunResult::Error, 3},
      {"the manifest unreadable", box(LastRunReason::ManifestUnreadable), LastRunResult::Error, 4},
      {"the manifest not signed by the publisher", box(LastRunReason::ManifestNotSigned), LastRunResult::Error, 5},
      {"signed before the installed release", box(LastRunReason::SignedBeforeInstalled), LastRunResult::Error, 6},
      {"the kept signature not written", error(LastRunReason::KeptSignatureNotWritten), LastRunResult::Error, 7},
      {"the kept signature unreadable, found by the manifest's check", box(LastRunReason::KeptSignatureUnreadable),
       LastRunResult::Error, 8},
      {"the kept signature unreadable, found right before the first change",
       error(LastRunReason::KeptSignatureUnreadable), LastRunResult::Error, 8},
      {"no zefro.exe to start", error(LastRunReason::ZefroNotFound), LastRunResult::Error, 10},
      {"zefro.exe not started", error(LastRunReason::ZefroNotStarted), LastRunResult::Error, 11},
      {"Zefro left to the user", error(LastRunReason::ZefroLeftToTheUser), LastRunResult::Error, 12},
      {"an error of the system",
       [](UpdateRun&) -> bool { throw platform::EOSError(ERROR_INVALID_HANDLE); }, LastRunResult::Error, 18},
      {"a file in use", file(LastRunReason::FileInUse), LastRunResult::Incomplete, 20},
      {"a size refused", file(LastRunReason::SizeRefused), LastRunResult::Incomplete, 21},
      {"a staged file missing", file(LastRunReason::StagedFileMissing), LastRunResult::Incomplete, 22},
      {"a signature refused", file(LastRunReason::SignatureRefused), LastRunResult::Incomplete, 23},
      {"a checksum refused", file(LastRunReason::ChecksumRefused), LastRunResult::Incomplete, 24},
      {"a file not replaced", file(LastRunReason::FileNotReplaced), LastRunResult::Incomplete, 25},
      {"a deletion failed", file(LastRunReason::DeletionFailed), LastRunResult::Incomplete, 26},
      {"elevated, a file not where named", file(LastRunReason::FileNotWhereNamed), LastRunResult::Incomplete, 27},
      {"the release's zefro.exe refused, the installed one restarted",
       file(LastRunReason::ZefroRefusedInstalledRestarted), LastRunResult::Incomplete, 28},
      // Which kind wins.
      {"a size refused, then a file in use: the first file's",
       [](UpdateRun& run) {
         // Two kinds in a row: the result must be 21 from the first call, not 20 from the second.
         run.FileNotUpdated(LastRunReason::SizeRefused);
         run.FileNotUpdated(LastRunReason::FileInUse);
         run.WriteOutcomeBeforeZefroStarts();
         return true;
       },
       LastRunResult::Incomplete, 21},
      {"files not updated, then an error: the error's",
       [](UpdateRun& run) -> bool {
         run.FileNotUpdated(LastRunReason::FileInUse);
         throw RunError(LastRunReason::ZefroNotStarted, L"Impossible de démarrer C:\\App\\zefro.exe");
       },
       LastRunResult::Error, 11},
      {"a file in use, then a refusal box, then an error: the box's",
       [](UpdateRun& run) -> bool {
         // All three sources at once, with the file first in time. The file alone would give 20
         // and the error 10, but the box outranks both and gives 21.
         run.FileNotUpdated(LastRunReason::FileInUse);
         run.ShowMessage(L"taille", LastRunReason::SizeRefused);
         throw RunError(LastRunReason::ZefroNotFound, L"N'existe pas");
       },
       LastRunResult::Error, 21},
      {"stopped with no box before", [](UpdateRun&) -> bool { throw RunStopped{}; }, LastRunResult::Stopped, 0},
      {"stopped after a refused size's box",
       [](UpdateRun& run) -> bool {
         // A stop by itself has reason 0. With a refusal box before it, the reason stays 21
         // although the result is Stopped and not Error.
         run.ShowMessage(L"taille", LastRunReason::SizeRefused);
         run.FileNotUpdated(LastRunReason::SizeRefused);
         throw RunStopped{};
       },
       LastRunResult::Stopped, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewEngine();
    PresetEarlierOutcome();
    Engine().Run(c.steps);
    EXPECT_EQ(Raw(zefro::kResultValue), (StoredText{REG_SZ, std::to_wstring(static_cast<int>(c.result))}));
    EXPECT_EQ(Raw(zefro::kReasonValue), (StoredText{REG_SZ, std::to_wstring(c.reason)}));
    int64_t reason = -1;
    ASSERT_TRUE(RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kReasonValue, reason)) << "Zefro's store reads it";
    EXPECT_EQ(reason, c.reason);
  }
}

// Right before the first change of an installed file or backup, LastRun says that the run began
// changing the installation (Result 4, with its time and the files already refused), so that a
// kill, a crash or a power cut during the swap leaves it; the run's own ending replaces it.
TEST_F(LastRunTest, TheFirstChangeWritesResult4WhichTheRunsOwnEndingReplaces) {
  struct Case {
    const char* name;
    bool dryRun;
    bool wanted;
    // 3 is the result of the preset earlier run, so finding it here means that nothing was
    // written.
    const wchar_t* duringTheSwap;  // Result as found right after the first change
    const wchar_t* atTheEnd;
  };
  const Case cases[] = {
      {"a run", false, true, L"4", L"1"},
      {"a dry run writes nothing", true, true, L"3", L"3"},
      {"a run told to write none", false, false, L"3", L"3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before NewEngine, since the engine is made for a dry run or a real one.
    dryRun = c.dryRun;
    NewEngine();
    PresetEarlierOutcome();
    std::vector<StoredText> seen;
    Engine().Run([&](UpdateRun& run) {
      // Has to come before BeforeFirstChange, which would otherwise store its result 4.
      if (!c.wanted) run.WriteNoOutcome();
      run.ShowMessage(L"taille", LastRunReason::SizeRefused);
      run.FileNotUpdated(LastRunReason::SizeRefused);
      EXPECT_EQ(Raw(zefro::kResultValue).text, L"3") << "nothing is claimed before the first change";
      run.BeforeFirstChange();
      // This order fixes the indexes used below: 0 is the result, 1 the reason, 2 the count of
      // files, 3 the message and 4 the time.
      for (const wchar_t* name : {zefro::kResultValue, zefro::kReasonValue, zefro::kFilesNotUpdatedValue,
                                  zefro::kMessageValue, zefro::kEndedValue})
        seen.push_back(Raw(name));
      run.BeforeFirstChange();  // the later changes write nothing more
      EXPECT_EQ(Raw(zefro::kResultValue), seen[0]);
      run.WriteOutcomeBeforeZefroStarts();
      return true;
    });
    // Stops here if the steps did not get through the loop, because the lines below index into the
    // list.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].text, c.duringTheSwap);
    // Made a wstring so that the characters are compared; two plain pointers would be compared by
    // address.
    if (c.duringTheSwap == std::wstring(L"4")) {
      // The box and the file have both given 21 by now, but a reason belongs to an ending, so the
      // interim outcome stores 0.
      EXPECT_EQ(seen[1].text, L"0") << "no reason while the run is under way";
      EXPECT_EQ(seen[2].text, L"1") << "the file refused before it";
      EXPECT_EQ(seen[3].text, L"\"\"");
      EXPECT_EQ(seen[4].text, L"\"2026-12-05 09:02:07\"");
    }
    // For the real run the refused file turns the 4 into 1, Incomplete. The other two still show
    // the earlier 3.
    EXPECT_EQ(Raw(zefro::kResultValue).text, c.atTheEnd);
    if (c.wanted && !c.dryRun) {
      EXPECT_EQ(Raw(zefro::kReasonValue).text, L"21") << "the ending's reason";
    }
  }
}

TEST_F(LastRunTest, AnUnexpectedFailureWithNoBoxStillLeavesAnErrorWithoutMessage) {
  PresetEarlierOutcome();
  // Run stores the outcome and then lets the foreign exception pass on to its caller. As no box is
  // shown, the message stays empty even though one file is counted: the message holds only what
  // the user was shown.
  EXPECT_THROW(Engine().Run([](UpdateRun& run) -> bool {
    run.filesNotUpdated = 1;  // a sentence the user will never see
    throw std::runtime_error("boom");
  }), std::runtime_error);
  EXPECT_TRUE(messageBoxes.empty());
  EXPECT_EQ(Raw(zefro::kResultValue), (StoredText{REG_SZ, L"3"}));
  EXPECT_EQ(Raw(zefro::kMessageValue), (StoredText{REG_SZ, L"\"\""}));
  EXPECT_EQ(Raw(zefro::kFilesNotUpdatedValue), (StoredText{REG_SZ, L"1"}));
  EXPECT_EQ(Raw(zefro::kReasonValue), (StoredText{REG_SZ, L"19"})) << "a failure of no known kind";
}

TEST_F(LastRunTest, ADryRunAndARunToldToWriteNoneLeaveTheEarlierOutcome) {
  struct Case {
    const char* name;
    bool dryRun;
    UpdateRun::Steps steps;
  };
  // Each row reaches a point where an outcome would normally be stored: before the start, on an
  // error, or both at the start and at the end of the run.
  const Case cases[] = {
      {"dry run", true, [](UpdateRun& run) { run.WriteOutcomeBeforeZefroStarts(); return false; }},
      {"told to write none before an error", false,
       [](UpdateRun& run) -> bool { run.WriteNoOutcome(); throw platform::Exception(L"refus"); }},
      {"told to write none, then a start", false,
       [](UpdateRun& run) { run.WriteNoOutcome(); run.WriteOutcomeBeforeZefroStarts(); return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dryRun = c.dryRun;
    NewEngine();
    PresetEarlierOutcome();
    Engine().Run(c.steps);
    EXPECT_EQ(Raw(zefro::kResultValue), (StoredText{REG_SZ, L"3"}));
    // The second row ends in an error, whose result would also be 3. The message and the log file
    // are what prove that nothing was written.
    EXPECT_EQ(Raw(zefro::kMessageValue), (StoredText{REG_SZ, L"\"an earlier run\""}));
    EXPECT_EQ(Raw(zefro::kLogFileValue), (StoredText{REG_SZ, L"\"C:\\elsewhere.log\""}));
  }
}

TEST_F(LastRunTest, AWriteThatFailsAddsOneLogLineAndTheRunEndsAsItWould) {
  // A key that lives in memory only cannot hold a lasting sub key: creating LastRun below it fails.
  platform::UniqueKey updates;
  // No earlier outcome is preset here, because that would create the keys as lasting ones before
  // this call could make the upper one volatile.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (registry.Base() + zefro::kUpdatesKey).substr(1).c_str(), 0,
                              nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, updates.Receive(), nullptr),
            ERROR_SUCCESS);
  Engine().Run([](UpdateRun& run) { run.WriteOutcomeBeforeZefroStarts(); return true; });
  const std::vector<std::wstring> lines = LogLines();
  // Four entries: the failed write, the two closing lines and the empty end. One more would mean
  // that the failure was logged twice. Stopping here also guards the access to lines[0].
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind(L"Issue de la mise à jour non inscrite dans la base de registres (LastRun) : ", 0), 0u)
      << platform::WideToUtf8(lines[0]);
  // The fixed beginning of the line has 75 characters, so anything longer carries the system's
  // text after it.
  EXPECT_GT(lines[0].size(), 75u) << "the line gives the system's reason";
  EXPECT_EQ(std::vector<std::wstring>(lines.begin() + 1, lines.end()),
            (std::vector<std::wstring>{L"Fichiers copiés : 0", L"Terminé ....", L""}));
  EXPECT_TRUE(messageBoxes.empty());
  // The optional tells a run that never announced its end from one that did. It must hold true, as
  // after a run whose outcome could be stored.
  EXPECT_EQ(reporter.closing, std::optional<bool>(true));
  // The LastRun key was not created, so there is no value and no type to find.
  EXPECT_EQ(Raw(zefro::kResultValue).type, static_cast<DWORD>(REG_NONE));
}

// Zefro tells a refused manifest from a release without zefro.exe by the reason shown first: the
// first refusal or error box, then the end box when it says something else.
TEST_F(LastRunTest, TheMessageLeadsWithTheFirstRefusalOrErrorBoxOfTheRun) {
  const std::wstring refusal =
      L"Le manifeste de la mise à jour n'est pas signé par l'éditeur du programme de mise à jour : C:\\S\\current_release.txt";
  const std::wstring size = L"Taille attendue 3, trouvée 4 : C:\\S\\viewer.dll";
  const std::wstring notThere = L"N'existe pas : C:\\App\\";
  const std::wstring warning = L"Attention : le chemin de la version 64 bits de Zefro n'a pas été trouvé";
  const std::wstring incomplete = L"La mise à jour est incomplète : 1 fichier(s) non remplacé(s) ou non effacé(s). Journal : " +
                                  (temp / L"test.log");
  struct Case {
    const char* name;
    UpdateRun::Steps steps;
    std::wstring message;
  };
  // The stored message is the first refusal or error box, a blank line, then the text of the end
  // box. The second part is left out when the run ends without a box or when both texts are the
  // same, so the row that shows and throws notThere stores it once.
  const Case cases[] = {
      {"a refused manifest, then nothing to start",
       [&](UpdateRun& run) -> bool { run.ShowMessage(refusal, LastRunReason::ManifestNotSigned); throw platform::Exception(notThere); },
       refusal + L"\r\n\r\n" + notThere},
      {"a refused size, then Zefro started",
       [&](UpdateRun& run) {
         // The box and the count are separate: ShowMessage gives the leading text, and
         // filesNotUpdated alone makes the run incomplete and adds the second sentence.
         run.ShowMessage(size, LastRunReason::SizeRefused);
         run.filesNotUpdated = 1;
         run.WriteOutcomeBeforeZefroStarts();
         return true;
       },
       size + L"\r\n\r\n" + incomplete},
      {"two refusals: the first is the reason",
       [&](UpdateRun& run) {
         // The second refusal is shown but not stored. No file is counted, so there is no end box
         // and the message is the first refusal alone.
         run.ShowMessage(refusal, LastRunReason::ManifestNotSigned);
         run.ShowMessage(size, LastRunReason::SizeRefused);
         run.WriteOutcomeBeforeZefroStarts();
         return true;
       },
       refusal},
      {"the error that ended the run was its first box too",
       [&](UpdateRun& run) -> bool { run.ShowMessage(notThere, LastRunReason::ZefroNotFound); throw platform::Exception(notThere); }, notThere},
      {"the 64-bit warning and the files-in-use question are no reasons",
       [&](UpdateRun& run) {
         // ShowWarning takes no reason and the question goes straight to the reporter, so neither
         // is remembered as a refusal and the message stays empty.
         run.ShowWarning(warning);
         run.Reporter().AskAboutFilesInUse(L"viewer.dll");
         run.WriteOutcomeBeforeZefroStarts();
         return true;
       },
       L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewEngine();
    PresetEarlierOutcome();
    Engine().Run(c.steps);
    EXPECT_EQ(Raw(zefro::kMessageValue), (StoredText{REG_SZ, L"\"" + c.message + L"\""}));
  }
}

// LastRun never names a log file that no folder accepted.
TEST_F(LastRunTest, TheLogFileIsEmptyWhenBothFoldersRefusedTheLog) {
  // Neither folder exists, so the log can be opened in neither. Both are set before NewEngine so
  // that the new engine gets them.
  services.logFolder = temp / L"Gone\\";
  services.logFallbackFolder = temp / L"Gone too\\";
  NewEngine();
  PresetEarlierOutcome();
  Engine().Run([](UpdateRun& run) {
    // Gives the log something to write, so that the attempt to open the file is really made.
    run.Log(L"une ligne");
    run.WriteOutcomeBeforeZefroStarts();
    return true;
  });
  EXPECT_FALSE(fixtures::Exists(temp / L"Gone\\test.log"));
  EXPECT_EQ(Raw(zefro::kLogFileValue), (StoredText{REG_SZ, L"\"\""}));
  // A log that cannot be written does not count against the run: the result is still 0, Complete.
  EXPECT_EQ(Raw(zefro::kResultValue), (StoredText{REG_SZ, L"0"}));
}
