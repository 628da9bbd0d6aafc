// The run frame: the closing lines, then the report of the error that ended the steps.
#include "fixtures.h"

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
