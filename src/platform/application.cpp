#include "platform/application.h"

#include "platform/errors.h"

#include <algorithm>
#include <exception>

namespace platform {

TApplication Application;

namespace {

constexpr UINT kSyncMessage = WM_APP + 1;
constexpr UINT kPostedCallMessage = WM_APP + 2;
constexpr wchar_t kClassName[] = L"TApplication";

}  // namespace

struct TApplication::SyncCall {
  const std::function<void()>* call;
  std::exception_ptr error;
};

LRESULT CALLBACK TApplication::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Any program can send these messages to the window: they carry nothing, and only run the calls
  // that this program's threads have queued.
  if (msg == kSyncMessage) {
    Application.RunQueuedCalls();
    return 0;
  }
  if (msg == kPostedCallMessage) {
    Application.RunPostedCall();
    return 0;
  }
  if (msg == WM_TIMER) {
    auto found = Application.repeating_.find(wParam);
    if (found != Application.repeating_.end()) {
      const std::function<void()> call = found->second;  // the call may stop its own timer
      try {
        call();
      } catch (...) {
        // Nobody waits for a repeated call to hear of its failure.
      }
      return 0;
    }
  }
  // The owner window carries the taskbar button, so "Close window" there, Alt+F4 while it is
  // active and the session's end reach it first. Destroying it would take the main window along
  // with it; every such request is the main window's to accept or refuse.
  HWND mainWindow = Application.mainWindow_;
  const bool hasMainWindow = mainWindow != nullptr && mainWindow != hwnd && ::IsWindow(mainWindow);
  if (msg == WM_CLOSE) {
    if (hasMainWindow) ::SendMessageW(mainWindow, WM_CLOSE, 0, 0);
    return 0;
  }
  if (msg == WM_QUERYENDSESSION && hasMainWindow)
    return ::SendMessageW(mainWindow, WM_QUERYENDSESSION, wParam, lParam);
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

void TApplication::Initialize() {
  if (handle_ != nullptr) return;
  mainThreadId_ = ::GetCurrentThreadId();
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  wc.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
  ::RegisterClassExW(&wc);
  // A zero-size owner window: it carries the taskbar button with the application title, and the
  // tool window it owns gets none of its own.
  handle_ = ::CreateWindowExW(0, kClassName, title_.c_str(),
                              WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 0, 0,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (handle_ == nullptr) throw EOSError(::GetLastError());
}

void TApplication::SetTitle(const std::wstring& title) {
  title_ = title;
  if (handle_ != nullptr) ::SetWindowTextW(handle_, title_.c_str());
}

void TApplication::Run() {
  // Shown at zero size and never activated: it only carries the taskbar button with the title.
  ::ShowWindow(handle_, SW_SHOWNOACTIVATE);
  MSG msg;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) break;
    // Only the main window's end ends the loop: a quit message posted from elsewhere would end the
    // program while a run may still be changing files.
    if (got == 0) {
      if (mainWindow_ != nullptr && ::IsWindow(mainWindow_)) continue;
      break;
    }
    if (mainWindow_ != nullptr && ::IsDialogMessageW(mainWindow_, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

bool TApplication::ProcessMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return false;
    if (mainWindow_ != nullptr && ::IsDialogMessageW(mainWindow_, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return true;
}

void TApplication::MessageBox(const std::wstring& text) {
  if (MessageBoxHook) {
    MessageBoxHook(text);
    return;
  }
  HWND owner = ::GetActiveWindow();
  if (owner == nullptr) owner = mainWindow_;
  ::MessageBoxW(owner, text.c_str(), title_.c_str(), MB_OK);
}

int TApplication::AskCancelTryContinue(const std::wstring& text, const CancelTryContinueLabels& labels) {
  if (CancelTryContinueHook) return CancelTryContinueHook(text);
  HWND owner = ::GetActiveWindow();
  if (owner == nullptr) owner = mainWindow_;
  return cancelTryContinueBox_.Show(owner, text, title_, labels);
}

TaskbarButton* TApplication::Taskbar() {
  if (!taskbarTried_) {
    taskbarTried_ = true;
    if (TaskbarFactory) taskbar_ = TaskbarFactory(handle_);
  }
  return taskbar_.get();
}

void TApplication::Synchronize(const std::function<void()>& call) {
  if (IsMainThread() || handle_ == nullptr) {
    call();
    return;
  }
  SyncCall sync{&call, nullptr};
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    syncCalls_.push_back(&sync);
  }
  ::SendMessageW(handle_, kSyncMessage, 0, 0);
  {
    // A window already gone ran nothing: the call must not stay queued after this frame ends.
    std::lock_guard<std::mutex> lock(syncMutex_);
    syncCalls_.erase(std::remove(syncCalls_.begin(), syncCalls_.end(), &sync), syncCalls_.end());
  }
  if (sync.error) std::rethrow_exception(sync.error);
}

bool TApplication::Post(std::function<void()> call) {
  if (IsMainThread() || handle_ == nullptr) {
    try {
      call();
    } catch (...) {
    }
    return true;
  }
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    id = nextPostedCall_++;
    postedCalls_.emplace_back(id, std::move(call));
  }
  if (::PostMessageW(handle_, kPostedCallMessage, 0, 0)) return true;
  // Nothing will ever take it.
  std::lock_guard<std::mutex> lock(syncMutex_);
  postedCalls_.erase(std::remove_if(postedCalls_.begin(), postedCalls_.end(),
                                    [id](const auto& posted) { return posted.first == id; }),
                     postedCalls_.end());
  return false;
}

void TApplication::RunPostedCall() {
  std::function<void()> call;
  {
    // One call per message: a call that opens a modal box runs the others from the box's loop.
    std::lock_guard<std::mutex> lock(syncMutex_);
    if (postedCalls_.empty()) return;
    call = std::move(postedCalls_.front().second);
    postedCalls_.pop_front();
  }
  try {
    call();
  } catch (...) {
    // Nobody waits for a posted call to hear of its failure.
  }
}

void TApplication::RunQueuedCalls() {
  for (;;) {
    SyncCall* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(syncMutex_);
      if (syncCalls_.empty()) return;
      next = syncCalls_.front();
      syncCalls_.pop_front();
    }
    try {
      (*next->call)();
    } catch (...) {
      next->error = std::current_exception();
    }
  }
}

UINT_PTR TApplication::StartRepeating(UINT ms, std::function<void()> call) {
  if (handle_ == nullptr) return 0;
  const UINT_PTR id = nextTimerId_++;
  if (::SetTimer(handle_, id, ms, nullptr) == 0) return 0;
  repeating_[id] = std::move(call);
  return id;
}

void TApplication::StopRepeating(UINT_PTR id) {
  if (id == 0) return;
  ::KillTimer(handle_, id);
  repeating_.erase(id);
}

}  // namespace platform
