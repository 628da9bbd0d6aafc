// The run frame: the closing lines, the report of the error that ended the steps, and the outcome
// that it leaves for Zefro.
#include "fixtures.h"

#include "engine/last_run.h"

#include <stdexcept>

using fixtures::UpdaterTest;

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
  platform::Application.MessageBoxHook = [&](const std::wstring& text) {
    messageBoxes.push_back(text);
    statusAtBox = form->StatusText();
    logAtBox = form->LogText();
  };
  UpdateWorker worker(*form, [&](UpdateRun& run) -> bool {
    run.Log(L"avant");
    throw platform::Exception(message);
  });
  worker.FreeOnTerminate = false;
  worker.services.logFolder = temp.Path();
  worker.Execute();

  EXPECT_TRUE(form->CloseAllowed());
  EXPECT_FALSE(form->ClosesWhenRunEnds());
  ASSERT_EQ(messageBoxes, std::vector<std::wstring>{message});
  EXPECT_EQ(statusAtBox, ErrorStatusText(message));
  EXPECT_EQ(statusAtBox.size(), 60u);
  EXPECT_EQ(fixtures::SplitLines(logAtBox),
            (std::vector<std::wstring>{L"avant", L"Fichiers copiés : 0", L"Terminé ....", L""}));
  // The error itself is not logged, neither in the view nor in the file.
  const std::string file = fixtures::ReadBytes(temp / worker.LogFileName());
  EXPECT_EQ(file.find(platform::WideToAnsi(message)), std::string::npos);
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
    form = std::make_unique<TFormUpdater>();
    messageBoxes.clear();
    bool terminated = false;
    auto* worker = new UpdateWorker(*form, [&](UpdateRun&) {
      c.raise();
      return true;
    });
    worker->services.logFolder = temp.Path();
    worker->OnTerminate = [&] { terminated = true; };
    HANDLE thread = KeepThread(*worker);
    worker->Start();  // frees itself
    ASSERT_TRUE(PumpUntilEnded(thread));
    ASSERT_TRUE(terminated);
    EXPECT_TRUE(form->CloseAllowed());
    EXPECT_TRUE(messageBoxes.empty());
    EXPECT_EQ(LogLines(), (std::vector<std::wstring>{L"Fichiers copiés : 0", L"Terminé ....", L""}));
  }
}

namespace {

using fixtures::EngineTest;
using zefro::LastRunResult;

// The LastRun values as Zefro finds them: each value's type and raw text.
struct StoredText {
  DWORD type = REG_NONE;
  std::wstring text;
  bool operator==(const StoredText&) const = default;
};

class LastRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SYSTEMTIME t = {};
    t.wYear = 2026, t.wMonth = 12, t.wDay = 5, t.wHour = 9, t.wMinute = 2, t.wSecond = 7;
    platform::SetClockForTesting([t] { return t; });
  }
  // What an earlier run left.
  void PresetEarlierOutcome() {
    LastRun earlier;
    earlier.result = LastRunResult::Error;
    earlier.filesNotUpdated = 7;
    earlier.message = L"an earlier run";
    earlier.logFile = L"C:\\elsewhere.log";
    ASSERT_EQ(WriteLastRun(settings(), earlier), ERROR_SUCCESS);
  }
  StoredText Raw(const wchar_t* name) {
    StoredText out;
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    const std::wstring key = (registry.Base() + zefro::kLastRunKey).substr(1);
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &out.type, data, &size) == ERROR_SUCCESS)
      out.text = data;
    return out;
  }
  RegistryStore& settings() { return Engine().Settings(); }
};

}  // namespace

TEST_F(LastRunTest, EachWayARunEndsIsWrittenInZefrosEncodingAndTheMessageIsTheEndBox) {
  const std::wstring error = L"Chemin non trouvé dans la base de registres (ExecPath) !";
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
      EXPECT_EQ(messageBoxes, std::vector<std::wstring>{c.message});
    }
  }
}

TEST_F(LastRunTest, AnUnexpectedFailureWithNoBoxStillLeavesAnErrorWithoutMessage) {
  PresetEarlierOutcome();
  EXPECT_THROW(Engine().Run([](UpdateRun& run) -> bool {
    run.filesNotUpdated = 1;  // a sentence the user will never see
    throw std::runtime_error("boom");
  }), std::runtime_error);
  EXPECT_TRUE(messageBoxes.empty());
  EXPECT_EQ(Raw(zefro::kResultValue), (StoredText{REG_SZ, L"3"}));
  EXPECT_EQ(Raw(zefro::kMessageValue), (StoredText{REG_SZ, L"\"\""}));
  EXPECT_EQ(Raw(zefro::kFilesNotUpdatedValue), (StoredText{REG_SZ, L"1"}));
}

TEST_F(LastRunTest, ADryRunAndARunToldToWriteNoneLeaveTheEarlierOutcome) {
  struct Case {
    const char* name;
    bool dryRun;
    UpdateRun::Steps steps;
  };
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
    EXPECT_EQ(Raw(zefro::kMessageValue), (StoredText{REG_SZ, L"\"an earlier run\""}));
    EXPECT_EQ(Raw(zefro::kLogFileValue), (StoredText{REG_SZ, L"\"C:\\elsewhere.log\""}));
  }
}

TEST_F(LastRunTest, AWriteThatFailsAddsOneLogLineAndTheRunEndsAsItWould) {
  // A key that lives in memory only cannot hold a lasting sub key: creating LastRun below it fails.
  platform::UniqueKey updates;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (registry.Base() + zefro::kUpdatesKey).substr(1).c_str(), 0,
                              nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, updates.Receive(), nullptr),
            ERROR_SUCCESS);
  Engine().Run([](UpdateRun& run) { run.WriteOutcomeBeforeZefroStarts(); return true; });
  const std::vector<std::wstring> lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind(L"Issue de la mise à jour non inscrite dans la base de registres (LastRun) : ", 0), 0u)
      << platform::WideToUtf8(lines[0]);
  EXPECT_GT(lines[0].size(), 75u) << "the line gives the system's reason";
  EXPECT_EQ(std::vector<std::wstring>(lines.begin() + 1, lines.end()),
            (std::vector<std::wstring>{L"Fichiers copiés : 0", L"Terminé ....", L""}));
  EXPECT_TRUE(messageBoxes.empty());
  EXPECT_EQ(reporter.closing, std::optional<bool>(true));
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
  const Case cases[] = {
      {"a refused manifest, then nothing to start",
       [&](UpdateRun& run) -> bool { run.ShowMessage(refusal); throw platform::Exception(notThere); },
       refusal + L"\r\n\r\n" + notThere},
      {"a refused size, then Zefro started",
       [&](UpdateRun& run) {
         run.ShowMessage(size);
         run.filesNotUpdated = 1;
         run.WriteOutcomeBeforeZefroStarts();
         return true;
       },
       size + L"\r\n\r\n" + incomplete},
      {"two refusals: the first is the reason",
       [&](UpdateRun& run) {
         run.ShowMessage(refusal);
         run.ShowMessage(size);
         run.WriteOutcomeBeforeZefroStarts();
         return true;
       },
       refusal},
      {"the error that ended the run was its first box too",
       [&](UpdateRun& run) -> bool { run.ShowMessage(notThere); throw platform::Exception(notThere); }, notThere},
      {"the 64-bit warning and the files-in-use question are no reasons",
       [&](UpdateRun& run) {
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
  services.logFolder = temp / L"Gone\\";
  services.logFallbackFolder = temp / L"Gone too\\";
  NewEngine();
  PresetEarlierOutcome();
  Engine().Run([](UpdateRun& run) {
    run.Log(L"une ligne");
    run.WriteOutcomeBeforeZefroStarts();
    return true;
  });
  EXPECT_FALSE(fixtures::Exists(temp / L"Gone\\test.log"));
  EXPECT_EQ(Raw(zefro::kLogFileValue), (StoredText{REG_SZ, L"\"\""}));
  EXPECT_EQ(Raw(zefro::kResultValue), (StoredText{REG_SZ, L"0"}));
}
