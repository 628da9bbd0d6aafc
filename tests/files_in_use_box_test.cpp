// The files-in-use box on the (virtual) display, asked by a real worker thread: its buttons, its
// answers, and what a close request or the session's end does while it is open. The box is modal on
// this thread, so a second thread finds it and acts on it as the user would.
#include "fixtures.h"

#include "lang/language.h"

#include <atomic>
#include <mutex>
#include <thread>

using fixtures::UpdaterTest;
using fixtures::WindowText;

namespace {

bool IsTheBox(HWND window) {
  wchar_t className[16] = {};
  ::GetClassNameW(window, className, 16);
  return std::wstring(className) == L"#32770" && ::GetDlgItem(window, IDTRYAGAIN) != nullptr;
}

BOOL CALLBACK TakeTheBox(HWND window, LPARAM found) {
  if (!IsTheBox(window) || !::IsWindowVisible(window)) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

// A box out of sight that still exists: ended, and its call not yet returned.
BOOL CALLBACK TakeAnEndedBox(HWND window, LPARAM found) {
  if (!IsTheBox(window) || ::IsWindowVisible(window)) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

// The box of `thread` once it is on screen; nullptr when none has come within `timeoutMs`.
HWND WaitForTheBox(DWORD thread, DWORD timeoutMs = 20000) {
  const DWORD start = ::GetTickCount();
  while (::GetTickCount() - start < timeoutMs) {
    HWND found = nullptr;
    ::EnumThreadWindows(thread, TakeTheBox, reinterpret_cast<LPARAM>(&found));
    if (found != nullptr) return found;
    ::Sleep(20);
  }
  return nullptr;
}

bool WaitUntilGone(HWND box, DWORD timeoutMs = 20000) {
  const DWORD start = ::GetTickCount();
  while ((::IsWindow(box) && ::IsWindowVisible(box)) && ::GetTickCount() - start < timeoutMs) ::Sleep(20);
  return !::IsWindow(box) || !::IsWindowVisible(box);
}

// An ended box of `thread` that is still there after `timeoutMs`; nullptr once every box has gone.
HWND WaitUntilEveryEndedBoxHasGone(DWORD thread, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    HWND found = nullptr;
    ::EnumThreadWindows(thread, TakeAnEndedBox, reinterpret_cast<LPARAM>(&found));
    if (found == nullptr || ::GetTickCount() - start >= timeoutMs) return found;
    ::Sleep(20);
  }
}

// What the user's side asks of the main thread: a main thread that never answered must not hold the
// asking thread, and the test after it, for ever. Returns whether it answered, with its answer.
bool SendWithin(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* answer = nullptr) {
  DWORD_PTR result = 0;
  const bool answered = ::SendMessageTimeoutW(window, msg, wParam, lParam, SMTO_NORMAL, 30000, &result) != 0;
  if (answer != nullptr) *answer = static_cast<LRESULT>(result);
  return answered;
}

const char* AnswerName(FilesInUseAnswer answer) {
  switch (answer) {
    case FilesInUseAnswer::TryAgain:
      return "Try again";
    case FilesInUseAnswer::Continue:
      return "Continue";
    case FilesInUseAnswer::Cancel:
      return "Cancel";
    case FilesInUseAnswer::WindowClosed:
      return "Window closed";
  }
  return "?";
}

constexpr wchar_t kQuestion[] = L"Ces fichiers de Zefro sont utilisés par d'autres programmes :\nA.dll";

class FilesInUseBoxTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    mainThread = ::GetCurrentThreadId();
    UseRunThatAsks(1);
  }
  void TearDown() override {
    if (finder.joinable()) finder.join();
    PumpUntilEnded(workerThread, 10000);
    UpdaterTest::TearDown();
  }

  // The window's run asks `questions` times, inside the cancel window, and records the answers; a
  // Cancel pressed in its last box stops it as a stop before the first change does.
  void UseRunThatAsks(int questions) {
    form->WorkerFactory = [this, questions](TFormUpdater* f) {
      auto* worker = new UpdateWorker(*f, [this, questions](UpdateRun& run) {
        run.AllowCancel(true);
        run.Log(L"avant la boîte");
        for (int i = 0; i < questions; ++i) {
          const FilesInUseAnswer answer = run.Reporter().AskAboutFilesInUse(kQuestion);
          std::lock_guard<std::mutex> lock(mutex);
          answers.push_back(answer);
        }
        if (answers.back() == FilesInUseAnswer::Cancel || answers.back() == FilesInUseAnswer::WindowClosed)
          throw RunStopped{};
        run.AllowCancel(false);  // a stop asked for until now ends the run here
        changedFiles = true;
        return false;
      });
      worker->services.logFolder = temp.Path();
      worker->services.logFileName = L"box.log";
      workerThread = KeepThread(*worker);
      return worker;
    };
  }
  // Shows the window, whose run asks; `atBoxes` runs on a thread of its own, as the user would act,
  // and the window's messages are handled meanwhile until it has returned and the run has ended.
  void ShowAndAct(const std::function<void()>& atBoxes) {
    std::atomic<bool> acted{false};
    int leftOpen = 0;
    std::string leftOpenLabels;  // whether the box left open had been labelled
    bool endedBoxStayed = false;
    finder = std::thread([&] {
      atBoxes();
      // A box that the test left open would hold this thread, and the test, for ever. One that was
      // ended goes once the main thread is back in its loop.
      while (const HWND box = WaitForTheBox(mainThread, 1000)) {
        if (WaitUntilGone(box, 5000)) continue;
        ++leftOpen;
        leftOpenLabels += platform::WideToUtf8(WindowText(::GetDlgItem(box, IDCANCEL))) + " ";
        ::PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
        WaitUntilGone(box);
      }
      // A box's call returns, and its window goes, only once its loop has taken a message after the
      // end. A loop that was never woken would keep the main thread, and the test, in it for ever:
      // it is woken here, and the test fails.
      if (const HWND box = WaitUntilEveryEndedBoxHasGone(mainThread, 10000)) {
        endedBoxStayed = true;
        ::PostMessageW(box, WM_NULL, 0, 0);
      }
      acted = true;
    });
    form->Show();
    PumpUntil([&] { return acted.load(); }, 60000);
    finder.join();
    EXPECT_EQ(leftOpen, 0) << "boxes left open, whose Cancel buttons read: " << leftOpenLabels;
    EXPECT_FALSE(endedBoxStayed) << "an ended box was still there 10 s later: its loop waited for a message";
    EXPECT_TRUE(PumpUntilEnded(workerThread)) << "the run ended";
  }
  std::vector<std::wstring> LogFile() {
    return fixtures::SplitLines(platform::AnsiToWide(fixtures::ReadBytes(temp / L"box.log")));
  }
  void ExpectStoppedBeforeTheFirstChange() {
    EXPECT_FALSE(changedFiles.load());
    ASSERT_EQ(answers, std::vector<FilesInUseAnswer>{FilesInUseAnswer::WindowClosed}) << "not the user's Cancel";
    const std::vector<std::wstring> log = LogFile();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_NE(log[0].find(L"avant la boîte"), std::wstring::npos);
    EXPECT_NE(log[1].find(L" : Stoppé !"), std::wstring::npos);
    EXPECT_NE(log[3].find(L" : Terminé ...."), std::wstring::npos);
    EXPECT_TRUE(messageBoxes.empty());
  }

  DWORD mainThread = 0;
  std::thread finder;
  HANDLE workerThread = nullptr;
  std::mutex mutex;
  std::vector<FilesInUseAnswer> answers;
  std::atomic<bool> changedFiles{false};
};

}  // namespace

TEST_F(FilesInUseBoxTest, TheButtonsCarryTheUpdatersLabelsInItsLanguageWithTryAgainTheDefault) {
  struct Case { const char* language; bool english; const wchar_t* cancel; const wchar_t* tryAgain; const wchar_t* resume; };
  const Case cases[] = {
      {"French, built in", false, L"&Annuler", L"&Recommencer", L"&Continuer"},
      {"English satellite", true, L"&Cancel", L"&Try again", L"C&ontinue"},
  };
  ASSERT_TRUE(::CopyFileW(fixtures::HostPath(SATELLITE_FILE).c_str(), (temp / L"update.ENU").c_str(), FALSE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    platform::SetResourceModule(platform::ProgramModule());
    form = std::make_unique<TFormUpdater>();
    platform::Application.SetMainWindow(form->Handle());
    if (c.english) {
      ASSERT_NE(language::LoadLanguageModule(1033, temp / L"update.exe"), nullptr);
    }
    answers.clear();
    UseRunThatAsks(1);
    struct Seen {
      std::wstring cancel, tryAgain, resume, caption;
      HWND owner = nullptr;
      LONG_PTR tryAgainStyle = 0;
      LRESULT defaultId = 0;
      bool found = false;
    } seen;
    const HWND window = form->Handle();
    ShowAndAct([&] {
      const HWND box = WaitForTheBox(mainThread);
      if (box == nullptr) return;
      const HWND tryAgain = ::GetDlgItem(box, IDTRYAGAIN);
      seen = {WindowText(::GetDlgItem(box, IDCANCEL)), WindowText(tryAgain), WindowText(::GetDlgItem(box, IDCONTINUE)),
              WindowText(box), ::GetWindow(box, GW_OWNER), ::GetWindowLongPtrW(tryAgain, GWL_STYLE),
              0, true};
      SendWithin(box, DM_GETDEFID, 0, 0, &seen.defaultId);
      ::PostMessageW(box, WM_COMMAND, IDCONTINUE, 0);
      WaitUntilGone(box);
    });
    ASSERT_TRUE(seen.found) << "no box came up";
    EXPECT_EQ(seen.cancel, c.cancel);
    EXPECT_EQ(seen.tryAgain, c.tryAgain);
    EXPECT_EQ(seen.resume, c.resume);
    EXPECT_EQ(seen.caption, L"ZEFRO Updater application") << "the application's title, as every box";
    EXPECT_EQ(seen.owner, window) << "owned by the active updater window";
    // Enter presses it, as the next test shows.
    EXPECT_EQ(seen.tryAgainStyle & BS_TYPEMASK, BS_DEFPUSHBUTTON) << "Try again is the default button";
    EXPECT_EQ(seen.defaultId, MAKELRESULT(IDTRYAGAIN, DC_HASDEFID));
    EXPECT_EQ(answers, std::vector<FilesInUseAnswer>{FilesInUseAnswer::Continue});
  }
}

TEST_F(FilesInUseBoxTest, EachButtonPressedByItsIdentifierGivesItsAnswerEnterTriesAgainAndEscCancels) {
  enum class How { Command, Key, CloseButton };
  struct Press { const char* name; How how; int value; FilesInUseAnswer answer; };
  const Press presses[] = {
      {"Cancel", How::Command, IDCANCEL, FilesInUseAnswer::Cancel},
      {"Try again", How::Command, IDTRYAGAIN, FilesInUseAnswer::TryAgain},
      {"Continue", How::Command, IDCONTINUE, FilesInUseAnswer::Continue},
      {"Enter", How::Key, VK_RETURN, FilesInUseAnswer::TryAgain},
      {"Esc", How::Key, VK_ESCAPE, FilesInUseAnswer::Cancel},
      {"the box's close button", How::CloseButton, 0, FilesInUseAnswer::Cancel},
      {"Continue, last", How::Command, IDCONTINUE, FilesInUseAnswer::Continue},
  };
  const int count = static_cast<int>(std::size(presses));
  UseRunThatAsks(count);
  int boxes = 0;
  ShowAndAct([&] {
    for (const Press& press : presses) {
      const HWND box = WaitForTheBox(mainThread);
      if (box == nullptr) return;
      ++boxes;
      if (press.how == How::Command) {
        ::PostMessageW(box, WM_COMMAND, press.value, 0);
      } else if (press.how == How::CloseButton) {
        ::PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
      } else {
        // As the keyboard would: the key goes to the control with the focus, the box's loop hands
        // it to the dialog manager.
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        ::GetGUIThreadInfo(mainThread, &info);
        const HWND target = info.hwndFocus != nullptr ? info.hwndFocus : box;
        ::PostMessageW(target, WM_KEYDOWN, press.value, 1);
        ::PostMessageW(target, WM_KEYUP, press.value, 0xC0000001);
      }
      if (!WaitUntilGone(box)) return;
    }
  });
  ASSERT_EQ(boxes, count);
  ASSERT_EQ(answers.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(presses[i].name);
    EXPECT_STREQ(AnswerName(answers[i]), AnswerName(presses[i].answer));
  }
  EXPECT_TRUE(changedFiles.load()) << "the run went on after its last answer";
}

TEST_F(FilesInUseBoxTest, ACloseRequestWhileTheBoxIsOpenEndsItAsTheWindowClosedAndTheWindowClosesAfterTheClosingLines) {
  struct Request { const char* name; bool toOwner; UINT msg; WPARAM wParam; };
  const Request requests[] = {
      // The box disables the updater window, whose close box then takes no click: the requests
      // come from outside, or through the owner window that carries the taskbar button.
      {"WM_CLOSE to the updater window", false, WM_CLOSE, 0},
      {"Close window on the taskbar button", true, WM_SYSCOMMAND, SC_CLOSE},
      {"WM_CLOSE to the owner window", true, WM_CLOSE, 0},
  };
  for (const Request& request : requests) {
    SCOPED_TRACE(request.name);
    form = std::make_unique<TFormUpdater>();
    platform::Application.SetMainWindow(form->Handle());
    ::DeleteFileW((temp / L"box.log").c_str());
    answers.clear();
    changedFiles = false;
    UseRunThatAsks(1);
    const HWND window = form->Handle();
    const HWND target = request.toOwner ? platform::Application.Handle() : window;
    bool boxEndedByTheRequest = false, windowStayed = false;
    ShowAndAct([&] {
      const HWND box = WaitForTheBox(mainThread);
      if (box == nullptr) return;
      SendWithin(target, request.msg, request.wParam, 0);
      // Not merely taken along when the window closes after the run.
      boxEndedByTheRequest = !::IsWindowVisible(box);
      windowStayed = ::IsWindow(window);
      WaitUntilGone(box);
    });
    EXPECT_TRUE(boxEndedByTheRequest);
    EXPECT_TRUE(windowStayed) << "the window waits for the run's closing lines";
    EXPECT_TRUE(PumpUntil([&] { return !::IsWindow(window); })) << "the window closed itself after the run";
    ExpectStoppedBeforeTheFirstChange();
  }
}

TEST_F(FilesInUseBoxTest, TheSessionsEndWhileTheBoxIsOpenEndsItAsTheWindowClosedAndWaitsForTheClosingLines) {
  struct Ending { const char* name; bool queried; };
  // Windows asks first; the end alone must not wait for ever either.
  const Ending endings[] = {{"asked, then ended", true}, {"ended without being asked", false}};
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    form = std::make_unique<TFormUpdater>();
    platform::Application.SetMainWindow(form->Handle());
    ::DeleteFileW((temp / L"box.log").c_str());
    answers.clear();
    UseRunThatAsks(1);
    const HWND window = form->Handle();
    LRESULT query = TRUE;
    bool boxEndedByTheQuery = !ending.queried, endReturned = false;
    std::vector<std::wstring> logWhenTheSessionEnds;
    ShowAndAct([&] {
      const HWND box = WaitForTheBox(mainThread);
      if (box == nullptr) return;
      if (ending.queried) {
        if (!SendWithin(platform::Application.Handle(), WM_QUERYENDSESSION, 0, 0, &query)) query = FALSE;
        boxEndedByTheQuery = !::IsWindowVisible(box);
      }
      // The session ends when this returns: the run has written its closing lines by then. A window
      // that waited for the run inside the box's loop while the run waited for the box would never
      // return.
      endReturned = SendWithin(window, WM_ENDSESSION, TRUE, 0);
      logWhenTheSessionEnds = LogFile();
    });
    EXPECT_EQ(query, TRUE);
    EXPECT_TRUE(boxEndedByTheQuery) << "the session may end: the box ends as a close request ends it";
    ASSERT_TRUE(endReturned);
    ASSERT_EQ(logWhenTheSessionEnds.size(), 5u);
    EXPECT_NE(logWhenTheSessionEnds[3].find(L" : Terminé ...."), std::wstring::npos);
    // Asked, the window let the session end as a close request; unasked, the process simply ends.
    if (ending.queried) {
      EXPECT_TRUE(PumpUntil([&] { return !::IsWindow(window); }));
    }
    ExpectStoppedBeforeTheFirstChange();
  }
}
