// The worker's hand-offs to the main thread: the order of the reports, the taskbar button, and the
// owner window that carries the calls.
#include "fixtures.h"

#include <atomic>
#include <thread>

using fixtures::UpdaterTest;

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
  EXPECT_EQ(taskbar, (std::vector<std::wstring>{L"waiting", L"1/2", L"no progress"}));
  EXPECT_TRUE(form->ClosesWhenRunEnds());

  platform::Application.ResetTaskbar();
  platform::Application.TaskbarFactory = [](HWND) { return std::unique_ptr<platform::TaskbarButton>(); };
  taskbar.clear();
  ClearLog();
  form->RunClosing(false);  // as a run that starts no Zefro would
  runWorker();
  EXPECT_TRUE(taskbar.empty());
  EXPECT_EQ(LogLines(), (std::vector<std::wstring>{L"après", L"Fichiers copiés : 0", L"Terminé ....", L""}));
  EXPECT_TRUE(form->ClosesWhenRunEnds());
  EXPECT_TRUE(messageBoxes.empty());
}

TEST_F(UpdaterTest, TheWorkerShowsQueuedLinesBeforeEveryLaterReportAndBeforeItEnds) {
  fixtures::RecordingReporter recorder;  // on the main thread, as the window would be
  std::vector<std::wstring> expected;
  for (int i = 0; i < 300; ++i) {
    expected.push_back(L"log l" + std::to_wstring(i));
    if (i % 100 == 99) expected.push_back(L"status s" + std::to_wstring(i));
  }
  expected.insert(expected.end(), {L"taskbar 7/9", L"box b", L"log avant la question", L"in use q",
                                   L"log Fichiers copiés : 0", L"log Terminé ....\r\n", L"taskbar no progress",
                                   L"closing started"});
  size_t callsAtEnd = 0;
  bool ended = false;
  auto* worker = new UpdateWorker(recorder, [](UpdateRun& run) {
    for (int i = 0; i < 300; ++i) {
      run.Log(L"l" + std::to_wstring(i));
      if (i % 100 == 99) run.ShowStatus(L"s" + std::to_wstring(i));
    }
    run.Reporter().ShowProgress(7, 9);
    run.ShowMessage(L"b", zefro::LastRunReason::SystemError);
    run.Log(L"avant la question");
    run.Reporter().AskAboutFilesInUse(L"q");
    return true;
  });
  worker->services.logFolder = temp.Path();
  worker->OnTerminate = [&] {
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

TEST_F(UpdaterTest, ExceptionOnTheMainThreadIsRaisedAgainInTheWorker) {
  std::wstring caught;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      platform::Application.Synchronize([] { throw platform::Exception(L"main thread failure"); });
    } catch (const platform::Exception& e) {
      caught = e.Message();
    }
    finished = true;
  });
  PumpUntil([&] { return finished.load(); });
  worker.join();
  EXPECT_EQ(caught, L"main thread failure");
}

// Any program can send the owner window the messages that carry the worker's calls, waited for
// and posted: it must find nothing in them to act on, and the worker's own calls must still go
// through, each once.
TEST_F(UpdaterTest, TheOwnerWindowActsOnNoPointerThatAMessageCarries) {
  const HWND owner = platform::Application.Handle();
  for (UINT message : {WM_APP + 1, WM_APP + 2}) {
    ::PostMessageW(owner, message, 0x1234, 0x5678);
    ::SendMessageW(owner, message, 0xDEAD, 0xBEEF);
  }
  PumpUntil([] { return false; }, 100);
  std::atomic<int> ran{0}, posted{0};
  std::thread worker([&] {
    platform::Application.Synchronize([&] { ++ran; });
    platform::Application.Post([&] { ++posted; });
  });
  PumpUntil([&] { return ran.load() == 1 && posted.load() == 1; });
  worker.join();
  ::PostMessageW(owner, WM_APP + 2, 0, 0);  // finds no call left to run
  PumpUntil([] { return false; }, 100);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(posted.load(), 1);
}

// The files-in-use question waits for its answer from the main thread; a run told to stop (its
// window closed) takes that for its answer at once, without a box, and a failure there is raised
// again in the run.
TEST_F(UpdaterTest, TheFilesInUseQuestionGetsTheMainThreadsAnswerOrTheWindowClosedForAStoppedRun) {
  struct Case {
    const char* name;
    bool stopped;
    bool answerFails;
    FilesInUseAnswer expected;
    size_t boxes;
  };
  const Case cases[] = {
      {"answered on the main thread", false, false, FilesInUseAnswer::Continue, 1},
      {"a run told to stop", true, false, FilesInUseAnswer::WindowClosed, 0},
      {"the answer fails on the main thread", false, true, FilesInUseAnswer::TryAgain, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RecordingReporter recorder;
    recorder.filesInUseAnswers = {FilesInUseAnswer::Continue};
    if (c.answerFails) recorder.onFilesInUse = [](const std::wstring&) { throw platform::Exception(L"boîte impossible"); };
    FilesInUseAnswer answer = FilesInUseAnswer::TryAgain;  // left as it is when the question fails
    auto* worker = new UpdateWorker(recorder, [&](UpdateRun& run) {
      answer = run.Reporter().AskAboutFilesInUse(L"A.dll");
      return true;
    });
    worker->services.logFolder = temp.Path();
    if (c.stopped) worker->Terminate();
    HANDLE thread = KeepThread(*worker);
    worker->Start();  // frees itself
    ASSERT_TRUE(PumpUntilEnded(thread));
    EXPECT_EQ(static_cast<int>(answer), static_cast<int>(c.expected));
    EXPECT_EQ(recorder.filesInUseBoxes.size(), c.boxes);
    EXPECT_EQ(recorder.messageBoxes, c.answerFails ? std::vector<std::wstring>{L"boîte impossible"}
                                                   : std::vector<std::wstring>{});
  }
}
