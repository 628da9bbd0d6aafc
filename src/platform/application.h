// The application object: title, the hidden owner window that carries the taskbar button and the
// worker's main-thread calls, the message loop and the message box.
#pragma once

#include "platform/cancel_try_continue_box.h"
#include "platform/taskbar.h"
#include "platform/win.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class TApplication {
 public:
  // Registers the owner window; must run on the main thread before anything else here.
  void Initialize();
  void SetTitle(const std::wstring& title);
  HWND Handle() const { return handle_; }

  // The window whose destruction ends Run().
  void SetMainWindow(HWND window) { mainWindow_ = window; }
  HWND MainWindow() const { return mainWindow_; }
  void Run();
  // Handles the messages that are waiting; returns false once WM_QUIT was seen.
  bool ProcessMessages();

  // A modal box with the title as caption and one OK button; returns when it is closed.
  void MessageBox(const std::wstring& text);
  // Tests that drive the worker in-process answer message boxes here instead of on screen.
  std::function<void(const std::wstring&)> MessageBoxHook;
  // A modal box, owned as MessageBox's, with the warning icon and the buttons Cancel, Try again
  // (the default) and Continue, labelled `labels`; returns IDCANCEL, IDTRYAGAIN or IDCONTINUE.
  int AskCancelTryContinue(const std::wstring& text, const CancelTryContinueLabels& labels);
  // Tests that drive the worker in-process answer that box here; it returns the command id.
  std::function<int(const std::wstring&)> CancelTryContinueHook;
  // Ends an open Cancel / Try again / Continue box as Cancel (one still being made, as it opens);
  // false when none is open. Main thread only.
  bool EndCancelTryContinue() { return cancelTryContinueBox_.EndAsCancel(); }

  // The progress shown on the taskbar button, made on first use on the main thread; nullptr when
  // the taskbar cannot be had, and the caller then goes on without it.
  TaskbarButton* Taskbar();
  // Makes the taskbar button; tests replace it to record what the button is told. Set it before
  // the first use of Taskbar().
  std::function<std::unique_ptr<TaskbarButton>(HWND)> TaskbarFactory = CreateShellTaskbarButton;
  // Forgets the taskbar button, so that the next use makes one with the current factory.
  void ResetTaskbar() { taskbar_.reset(); taskbarTried_ = false; }

  // Runs `call` on the main thread and waits for it; an exception thrown there is rethrown here.
  void Synchronize(const std::function<void()>& call);
  // Runs `call` on the main thread from its message loop and returns at once; it runs here and now
  // on the main thread, or when the owner window is not there to carry it. What it throws is lost.
  // Returns false, having run nothing, when the call cannot be handed over.
  bool Post(std::function<void()> call);
  bool IsMainThread() const { return ::GetCurrentThreadId() == mainThreadId_; }
  // Runs `call` on the main thread every `ms` milliseconds until StopRepeating; main thread only.
  // Returns 0 when no timer can be had.
  UINT_PTR StartRepeating(UINT ms, std::function<void()> call);
  void StopRepeating(UINT_PTR id);

 private:
  static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
  struct SyncCall;
  // On the main thread: runs the calls that other threads have queued, in order.
  void RunQueuedCalls();
  // On the main thread: runs the oldest call that Post handed over.
  void RunPostedCall();
  std::mutex syncMutex_;
  std::deque<SyncCall*> syncCalls_;
  std::deque<std::pair<uint64_t, std::function<void()>>> postedCalls_;
  uint64_t nextPostedCall_ = 0;
  CancelTryContinueBox cancelTryContinueBox_;
  std::wstring title_;
  HWND handle_ = nullptr;
  HWND mainWindow_ = nullptr;
  DWORD mainThreadId_ = 0;
  std::unique_ptr<TaskbarButton> taskbar_;
  std::map<UINT_PTR, std::function<void()>> repeating_;
  UINT_PTR nextTimerId_ = 100;
  bool taskbarTried_ = false;
};

extern TApplication Application;

}  // namespace platform
