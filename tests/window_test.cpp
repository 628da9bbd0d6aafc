// The updater window, shown on the (virtual) display, with a real worker thread.
#include "fixtures.h"

#include <atomic>

using fixtures::UpdaterTest;
using fixtures::WindowText;

namespace {

class WindowTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    form->WorkerFactory = [this](TFormUpdater* f) {
      auto* worker = new UpdateWorker(*f, [this](UpdateRun& run) {
        ++bodies;
        run.ShowStatus(L"au travail");
        ::WaitForSingleObject(release, 30000);
        return closeItself;
      });
      worker->services.logFolder = temp.Path();
      workerThread = KeepThread(*worker);
      return worker;
    };
  }
  void TearDown() override {
    ::SetEvent(release);
    PumpUntilEnded(workerThread, 10000);
    ::CloseHandle(release);
    UpdaterTest::TearDown();
  }
  bool finished() { return form->CloseAllowed() && form->LogText().find(L"Terminé") != std::wstring::npos; }
  bool ShowAndStart() {
    form->Show();
    return PumpUntil([this] { return form->StatusText() == L"au travail"; });
  }
  // Design pixels at the screen's resolution, as the window lays itself out.
  static int Scaled(int designPixels) {
    HDC dc = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(dc, LOGPIXELSY);
    ::ReleaseDC(nullptr, dc);
    return ::MulDiv(designPixels, dpi, 96);
  }
  RECT Outer() {
    RECT r;
    ::GetWindowRect(form->Handle(), &r);
    return r;
  }

  HANDLE release = nullptr;
  HANDLE workerThread = nullptr;  // the last worker made
  std::atomic<int> bodies{0};
  bool closeItself = false;
};

}  // namespace

TEST_F(WindowTest, IsATopmostToolWindowWithTheResourceCaptionAndDesignedLayout) {
  EXPECT_EQ(WindowText(form->Handle()), L"Mise à Jour de ZEFRO (Updater v 22/11/16)");
  LONG_PTR ex = ::GetWindowLongPtrW(form->Handle(), GWL_EXSTYLE);
  LONG_PTR style = ::GetWindowLongPtrW(form->Handle(), GWL_STYLE);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
  EXPECT_EQ(::GetWindow(form->Handle(), GW_OWNER), platform::Application.Handle());

  RECT client;
  ::GetClientRect(form->Handle(), &client);
  EXPECT_EQ(client.right, Scaled(352));
  EXPECT_EQ(client.bottom, Scaled(60));

  struct Control { HWND window; int left, top, width, height; const wchar_t* text; };
  const Control controls[] = {
      {form->ButtonDetails, 4, 32, 73, 25, L">> Détails"},
      {form->MemoLog, 4, 60, 345, 149, L""},
  };
  for (const Control& c : controls) {
    RECT r;
    ::GetWindowRect(c.window, &r);
    ::MapWindowPoints(nullptr, form->Handle(), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, Scaled(c.left));
    EXPECT_EQ(r.top, Scaled(c.top));
    EXPECT_EQ(r.right - r.left, Scaled(c.width));
    EXPECT_EQ(r.bottom - r.top, Scaled(c.height));
    EXPECT_EQ(WindowText(c.window), c.text);
  }
  EXPECT_EQ(form->StatusText(), L"''");
  EXPECT_TRUE(::GetWindowLongPtrW(form->MemoLog, GWL_STYLE) & WS_HSCROLL);
  EXPECT_TRUE(::GetWindowLongPtrW(form->MemoLog, GWL_STYLE) & WS_VSCROLL);
  // Tab order: the button first, then the log view.
  EXPECT_EQ(::GetNextDlgTabItem(form->Handle(), nullptr, FALSE), form->ButtonDetails);
  EXPECT_EQ(::GetNextDlgTabItem(form->Handle(), form->ButtonDetails, FALSE), form->MemoLog);
}

TEST_F(WindowTest, RefusesEveryCloseWhileTheRunGoesOnAndAcceptsItAfter) {
  ASSERT_TRUE(ShowAndStart());
  // The updater window and the owner window that carries the taskbar button ("Close window"
  // there, and Alt+F4 while it is active) take the same requests.
  const HWND owner = platform::Application.Handle();
  for (HWND target : {form->Handle(), owner}) {
    SCOPED_TRACE(target == owner ? "owner window" : "updater window");
    ::SendMessageW(target, WM_CLOSE, 0, 0);
    ::SendMessageW(target, WM_SYSCOMMAND, SC_CLOSE, 0);  // Alt+F4 and the close box
    EXPECT_EQ(::SendMessageW(target, WM_QUERYENDSESSION, 0, 0), FALSE);
    PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(::IsWindow(form->Handle()));
    EXPECT_TRUE(::IsWindow(owner));
  }
  EXPECT_TRUE(messageBoxes.empty());

  ::SetEvent(release);
  ASSERT_TRUE(PumpUntil([this] { return finished(); }));
  EXPECT_TRUE(::IsWindow(form->Handle())) << "the run did not ask the window to close itself: it stays";
  EXPECT_EQ(::SendMessageW(form->Handle(), WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_EQ(::SendMessageW(owner, WM_QUERYENDSESSION, 0, 0), TRUE);
  // After the run, closing from the taskbar closes the updater window, and only through it.
  HWND window = form->Handle();
  ::SendMessageW(owner, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_TRUE(::IsWindow(owner));
}

TEST_F(WindowTest, BeforeTheFirstChangeTheSessionsEndStopsTheRunAfterItsClosingLinesAndTheWindowCloses) {
  std::atomic<bool> changedFiles{false};
  form->WorkerFactory = [&](TFormUpdater* f) {
    auto* worker = new UpdateWorker(*f, [&](UpdateRun& run) {
      run.AllowCancel(true);
      run.ShowStatus(L"au travail");
      const DWORD start = ::GetTickCount();
      while (!run.StopRequested() && ::GetTickCount() - start < 20000) ::Sleep(10);
      run.AllowCancel(false);  // a stop asked for until now ends the run here
      changedFiles = true;
      return true;
    });
    worker->services.logFolder = temp.Path();
    worker->services.logFileName = L"cancel.log";
    workerThread = KeepThread(*worker);
    return worker;
  };
  ASSERT_TRUE(ShowAndStart());
  const HWND window = form->Handle();
  EXPECT_EQ(::SendMessageW(platform::Application.Handle(), WM_QUERYENDSESSION, 0, 0), TRUE);
  // The session ends when this returns: the run has written its closing lines by then.
  ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  const std::vector<std::wstring> log =
      fixtures::SplitLines(platform::AnsiToWide(fixtures::ReadBytes(temp / L"cancel.log")));
  ASSERT_TRUE(PumpUntil([&] { return !::IsWindow(window); }));
  EXPECT_FALSE(changedFiles.load());
  EXPECT_TRUE(messageBoxes.empty());
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find(L" : Stoppé !"), std::wstring::npos);
  EXPECT_NE(log[2].find(L" : Terminé ...."), std::wstring::npos);
}

// The end is never cut: a close request while the end box is open is refused.
TEST_F(WindowTest, ACloseRequestWhileTheEndBoxIsOpenIsRefused) {
  bool closedDuringTheBox = true;
  platform::Application.MessageBoxHook = [&](const std::wstring& text) {
    messageBoxes.push_back(text);
    ::SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
    closedDuringTheBox = !::IsWindow(form->Handle()) || form->CloseAllowed();
  };
  form->WorkerFactory = [&](TFormUpdater* f) {
    auto* worker = new UpdateWorker(*f, [&](UpdateRun& run) {
      run.filesNotUpdated = 1;  // an end box
      return true;
    });
    worker->services.logFolder = temp.Path();
    workerThread = KeepThread(*worker);
    return worker;
  };
  form->Show();
  ASSERT_TRUE(PumpUntil([&] { return !messageBoxes.empty() && form->CloseAllowed(); }));
  EXPECT_FALSE(closedDuringTheBox);
  EXPECT_TRUE(::IsWindow(form->Handle()));
}

TEST_F(WindowTest, TabMovesBetweenButtonAndLogViewAndEnterPressesTheFocusedButton) {
  form->Show();
  ASSERT_EQ(::GetFocus(), form->ButtonDetails) << "shown with the focus on the button";
  ASSERT_TRUE(PumpUntil([this] { return form->StatusText() == L"au travail"; }));
  // The display is shared with the windows of the tests that run beside this one, and an updater
  // started by one of them takes the activation when it shows: the window is made active again.
  if (::GetFocus() != form->ButtonDetails) {
    ::SetForegroundWindow(form->Handle());
    ::SetFocus(form->ButtonDetails);
  }
  // The keys as the message loop hands them to the dialog manager; Shift is set in this thread's
  // keyboard state, which is where the dialog manager looks for it.
  auto press = [this](UINT key, bool shift) {
    BYTE keys[256] = {};
    ::GetKeyboardState(keys);
    keys[VK_SHIFT] = shift ? 0x80 : 0;
    ::SetKeyboardState(keys);
    MSG msg = {::GetFocus(), WM_KEYDOWN, key, 0, 0, {0, 0}};
    const BOOL handled = ::IsDialogMessageW(form->Handle(), &msg);
    keys[VK_SHIFT] = 0;
    ::SetKeyboardState(keys);
    return handled;
  };
  ASSERT_EQ(::GetFocus(), form->ButtonDetails);
  struct Step { UINT key; bool shift; HWND focusAfter; const char* name; };
  const Step steps[] = {
      {VK_TAB, false, form->MemoLog, "Tab from the button"},
      {VK_TAB, false, form->ButtonDetails, "Tab from the log view"},
      {VK_TAB, true, form->MemoLog, "Shift+Tab from the button"},
      {VK_TAB, true, form->ButtonDetails, "Shift+Tab from the log view"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_TRUE(press(step.key, step.shift));
    EXPECT_EQ(::GetFocus(), step.focusAfter);
  }
  const RECT before = Outer();
  ASSERT_NE(before.bottom - before.top, Scaled(245));
  EXPECT_TRUE(press(VK_RETURN, false));
  const RECT after = Outer();
  EXPECT_EQ(after.bottom - after.top, Scaled(245)) << "Enter on the focused button pressed it";
}

TEST_F(WindowTest, DetailsGrowTheWindowDownwardsTo245AndASecondClickChangesNothing) {
  ASSERT_TRUE(ShowAndStart());
  const int height = Scaled(245);
  const RECT before = Outer();
  for (int click = 1; click <= 2; ++click) {
    ::SendMessageW(form->ButtonDetails, BM_CLICK, 0, 0);
    const RECT after = Outer();
    EXPECT_EQ(after.bottom - after.top, height) << "click " << click;
    EXPECT_EQ(after.top, before.top);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    EXPECT_EQ(WindowText(form->ButtonDetails), L">> Détails");
  }
}

TEST_F(WindowTest, LaterActivationsStartNoSecondWorkerAndLeaveTheFlags) {
  ASSERT_TRUE(ShowAndStart());
  form->RunClosing(false);  // as the worker would
  for (int i = 0; i < 3; ++i) {
    ::SendMessageW(form->Handle(), WM_ACTIVATE, WA_ACTIVE, 0);
    PumpUntil([] { return false; }, 100);
  }
  EXPECT_EQ(bodies, 1);
  EXPECT_EQ(form->WorkersStarted(), 1);
  EXPECT_TRUE(form->CloseAllowed());
  EXPECT_FALSE(form->ClosesWhenRunEnds());
}

TEST_F(WindowTest, ClosesItselfAndEndsTheLoopWhenTheRunAsksForIt) {
  closeItself = true;
  ASSERT_TRUE(ShowAndStart());
  HWND window = form->Handle();
  ::SetEvent(release);
  PumpUntil([&] { return !::IsWindow(window) && quitSeen; });
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_TRUE(quitSeen) << "closing the main window ends the message loop";
}

TEST_F(WindowTest, AWorkerThatCannotBeCreatedIsReportedAndTheWindowCanClose) {
  form->WorkerFactory = [](TFormUpdater*) -> UpdateWorker* { throw platform::EOSError(ERROR_NOT_ENOUGH_MEMORY); };
  form->Show();
  ASSERT_TRUE(PumpUntil([this] { return !messageBoxes.empty(); }));
  EXPECT_EQ(messageBoxes[0], platform::EOSError(ERROR_NOT_ENOUGH_MEMORY).Message());
  EXPECT_TRUE(form->CloseAllowed());
  EXPECT_EQ(form->WorkersStarted(), 0);
  HWND window = form->Handle();
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindow(window));
}

TEST_F(UpdaterTest, LogViewKeepsEveryLineOfALongRun) {
  const int lines = 20000;
  // Lines long enough that the text outgrows the buffer the view reserves at the start.
  const std::wstring tail(LogView::kReservedBytes / sizeof(wchar_t) / lines + 1, L'.');
  for (int i = 0; i < lines; ++i) form->AddLogLine(L"Ligne de journal numéro " + std::to_wstring(i) + tail);
  const std::vector<std::wstring> all = LogLines();
  ASSERT_EQ(all.size(), static_cast<size_t>(lines));
  EXPECT_EQ(all.front(), L"Ligne de journal numéro 0" + tail);
  EXPECT_EQ(all.back(), L"Ligne de journal numéro " + std::to_wstring(lines - 1) + tail);
}

TEST_F(WindowTest, LogLinesAreReadableAtOnceAndReachTheScreenScrolledToTheEnd) {
  ASSERT_TRUE(ShowAndStart());
  form->OpenDetails();
  for (int i = 0; i < 300; ++i) form->AddLogLine(L"Ligne " + std::to_wstring(i));
  // Whoever reads the view sees every line added so far.
  ASSERT_EQ(LogLines().size(), 300u);
  EXPECT_EQ(LogLines().back(), L"Ligne 299");

  // With nobody reading, the lines still reach the control, which shows its end. The scroll bar
  // is read because it is not a message to the view (a message would bring the lines in).
  for (int i = 300; i < 600; ++i) form->AddLogLine(L"Ligne " + std::to_wstring(i));
  auto scrolledToEnd = [this] {
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    return ::GetScrollInfo(form->MemoLog, SB_VERT, &si) && si.nMax >= 600 &&
           si.nPos + static_cast<int>(si.nPage) >= si.nMax + 1;
  };
  EXPECT_TRUE(PumpUntil(scrolledToEnd, 5000));
  EXPECT_TRUE(::IsWindowVisible(form->MemoLog));
  const std::vector<std::wstring> all = LogLines();
  ASSERT_EQ(all.size(), 600u);
  EXPECT_EQ(all.back(), L"Ligne 599");
}

// How many lines of 100 characters, line end included, fill a batch of lines waiting for the view.
constexpr size_t kLinesToFillBatch = (LogView::kMaxWaitingChars + 99) / 100;

TEST_F(WindowTest, WaitingLinesEnterAViewInSightBeforeALaterStatusOrMessageBox) {
  ASSERT_TRUE(ShowAndStart());
  form->OpenDetails();
  ASSERT_TRUE(form->View().InSight());
  ClearLog();
  bool waitingAtBox = true;
  platform::Application.MessageBoxHook = [&](const std::wstring&) { waitingAtBox = form->View().LinesWaiting(); };
  form->AddLogLine(L"un");
  form->AddLogLine(L"deux");
  ASSERT_TRUE(form->View().LinesWaiting()) << "lines wait for the view's next batch";
  form->ShowStatus(L"plus tard");
  EXPECT_FALSE(form->View().LinesWaiting());
  form->AddLogLine(L"trois");
  form->ShowMessage(L"boîte");
  EXPECT_FALSE(waitingAtBox);
  EXPECT_EQ(LogLines(), (std::vector<std::wstring>{L"un", L"deux", L"trois"}));

  // In sight, a full batch goes in whole at its last line.
  const std::wstring line(98, L'x');  // 100 characters with its line end
  for (size_t i = 1; i < kLinesToFillBatch; ++i) form->AddLogLine(line);
  EXPECT_TRUE(form->View().LinesWaiting());
  form->AddLogLine(line);
  EXPECT_FALSE(form->View().LinesWaiting());
}

TEST_F(WindowTest, OutOfSightLinesWaitForAQuietMomentAReaderABoxOrTooManyOfThem) {
  ASSERT_TRUE(ShowAndStart());
  ASSERT_FALSE(form->View().InSight()) << "the details are closed";
  ClearLog();
  bool waitingAtBox = true;
  platform::Application.MessageBoxHook = [&](const std::wstring&) { waitingAtBox = form->View().LinesWaiting(); };

  for (int i = 0; i < 20; ++i) form->AddLogLine(L"ligne " + std::to_wstring(i));
  form->ShowStatus(L"plus tard");
  EXPECT_EQ(form->StatusText(), L"plus tard");
  EXPECT_TRUE(form->View().LinesWaiting()) << "nobody can see them yet";
  const std::vector<std::wstring> read = LogLines();
  ASSERT_EQ(read.size(), 20u) << "whoever reads the view gets every line";
  EXPECT_EQ(read.back(), L"ligne 19");

  form->AddLogLine(L"calme");
  EXPECT_TRUE(PumpUntil([this] { return !form->View().LinesWaiting(); }, 5000)) << "a quiet run puts them in";

  form->AddLogLine(L"avant la boîte");
  form->ShowMessage(L"boîte");
  EXPECT_FALSE(waitingAtBox);

  // A busy run never holds more than a bounded batch back. Out of sight, a full batch gives up only
  // its oldest lines, so that the view never keeps the main thread long; they go in in order.
  auto numbered = [](size_t i) {
    std::wstring line = std::to_wstring(i);
    return line + std::wstring(98 - line.size(), L'x');  // 100 characters with its line end
  };
  for (size_t i = 0; i + 1 < kLinesToFillBatch; ++i) form->AddLogLine(numbered(i));
  EXPECT_EQ(form->View().CharsWaiting(), (kLinesToFillBatch - 1) * 100);
  form->AddLogLine(numbered(kLinesToFillBatch - 1));
  const size_t waitingAfterFullBatch = form->View().CharsWaiting();
  EXPECT_GT(waitingAfterFullBatch, 0u) << "the newest lines of the batch still wait";
  EXPECT_LE(waitingAfterFullBatch, kLinesToFillBatch * 100 - LogView::kSliceChars);
  const size_t total = 4 * kLinesToFillBatch;
  size_t mostWaiting = 0;
  for (size_t i = kLinesToFillBatch; i < total; ++i) {
    form->AddLogLine(numbered(i));
    mostWaiting = std::max(mostWaiting, form->View().CharsWaiting());
  }
  EXPECT_LT(mostWaiting, LogView::kMaxWaitingChars);

  form->AddLogLine(L"dernière");
  form->OpenDetails();
  EXPECT_FALSE(form->View().LinesWaiting()) << "opening the details shows every line first";
  const std::vector<std::wstring> lines = LogLines();
  ASSERT_EQ(lines.size(), 22 + total + 1);
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(lines[22 + i], numbered(i)) << "line " << i;
  EXPECT_EQ(lines.back(), L"dernière");
}

TEST_F(UpdaterTest, ALoggedLineStartsOnANewLineAfterTextTheUserTyped) {
  const std::pair<std::wstring, std::vector<std::wstring>> cases[] = {
      {L"xy", {L"avant", L"xy", L"après"}},
      {L"xy\r", {L"avant", L"xy", L"après"}},  // Enter
      {L"", {L"avant", L"après"}},
  };
  for (const auto& [typed, expected] : cases) {
    SCOPED_TRACE(platform::WideToUtf8(typed));
    ClearLog();
    form->AddLogLine(L"avant");
    form->View().Flush();
    const int end = ::GetWindowTextLengthW(form->MemoLog);
    ::SendMessageW(form->MemoLog, EM_SETSEL, end, end);
    for (wchar_t c : typed) ::SendMessageW(form->MemoLog, WM_CHAR, c, 0);
    form->AddLogLine(L"après");
    EXPECT_EQ(LogLines(), expected);
  }
}
