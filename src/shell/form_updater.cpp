#include "shell/form_updater.h"

#include "ids.h"
#include "lang/language.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "shell/update_worker.h"

#include <algorithm>
#include <vector>

using platform::Application;
using platform::Exception;
using platform::WindowText;
using platform::LayoutInt;
using platform::LayoutProperty;

namespace {

constexpr wchar_t kClassName[] = L"TFormUpdater";
constexpr UINT kActivateMessage = WM_APP + 2;
constexpr int kDetailsHeight = 245;
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_CONTROLPARENT;

int ScreenDpi() {
  HDC dc = ::GetDC(nullptr);
  int dpi = dc != nullptr ? ::GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc != nullptr) ::ReleaseDC(nullptr, dc);
  return dpi > 0 ? dpi : 96;
}

void RegisterWindowClass() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;  // replaced per window once `this` is known
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClassName;
  registered = ::RegisterClassExW(&wc) != 0;
}

}  // namespace

TFormUpdater::TFormUpdater() {
  RegisterWindowClass();
  dpi_ = ScreenDpi();
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  handle_ = ::CreateWindowExW(kExStyle, kClassName, L"", kStyle, 0, 0, Scale(352), Scale(60),
                              Application.Handle(), nullptr, instance, nullptr);
  if (handle_ == nullptr) throw platform::EOSError(::GetLastError());
  ::SetWindowLongPtrW(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  ::SetWindowLongPtrW(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc));

  LabelBottom = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX,
                                  0, 0, 0, 0, handle_, nullptr, instance, nullptr);
  // As IDOK, the button is what the dialog manager presses for Enter when the focus is on it.
  ButtonDetails = ::CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                                    0, 0, 0, 0, handle_, reinterpret_cast<HMENU>(IDOK), instance, nullptr);
  if (LabelBottom == nullptr || ButtonDetails == nullptr) throw platform::EOSError(::GetLastError());
  logView_ = std::make_unique<LogView>(handle_);
  MemoLog = logView_->Handle();
  background_.Reset(::CreateSolidBrush(::GetSysColor(COLOR_BTNFACE)));
  SetFont(fontName_, fontHeight_);

  std::string layout;
  if (!platform::FindRcData(platform::ProgramModule(), L"TFormUpdater", layout))
    throw Exception(L"Resource TFormUpdater not found");
  platform::ApplyLayout(layout, *this);
  ::SetWindowTextW(handle_, platform::LoadResString(IDS_FORM_CAPTION).c_str());
}

TFormUpdater::~TFormUpdater() {
  if (handle_ != nullptr && ::IsWindow(handle_)) {
    ::SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
    ::DestroyWindow(handle_);
  }
}

int TFormUpdater::Scale(int designPixels) const { return ::MulDiv(designPixels, dpi_, 96); }

void TFormUpdater::Show() {
  RECT r;
  ::GetWindowRect(handle_, &r);
  int width = r.right - r.left;
  int height = r.bottom - r.top;
  int x = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  int y = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  ::SetWindowPos(handle_, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE);
  ::ShowWindow(handle_, SW_SHOW);
  ::SetForegroundWindow(handle_);
  // Like a dialog, the first control of the tab order has the focus: Space presses the button.
  ::SetFocus(ButtonDetails);
}

void TFormUpdater::Close() { ::SendMessageW(handle_, WM_CLOSE, 0, 0); }

void TFormUpdater::StartRunOnFirstActivation() {
  // A message box closing, or the user coming back from another program, activates the window
  // again; only the first activation starts a run.
  if (activated_) return;
  activated_ = true;
  language::SelectLanguage();
  closeAllowed_ = false;
  closesWhenRunEnds_ = false;
  UpdateWorker* worker = nullptr;
  try {
    worker = WorkerFactory ? WorkerFactory(this) : new UpdateWorker(*this);
    worker->OnTerminate = [this] { WorkerEnded(); };
    worker->Start();
    worker_ = worker;
    ++workersStarted_;
  } catch (const Exception& e) {
    delete worker;
    // Without a worker nothing would ever make the window closable again.
    closeAllowed_ = true;
    Application.MessageBox(e.Message());
  }
}

bool TFormUpdater::AnswerCloseRequest() {
  if (closeAllowed_) return true;
  // Nothing has changed on disk yet: the request stops the run, and the window closes once the
  // run has written its last lines. A files-in-use box open now is answered Cancel.
  if (cancelAllowed_ && worker_ != nullptr) {
    worker_->Terminate();
    Application.EndCancelTryContinue();
    closeWhenWorkerEnds_ = true;
  }
  return false;
}

void TFormUpdater::OpenDetails() {
  logView_->Flush();  // the view about to be uncovered shows every line so far
  RECT r;
  ::GetWindowRect(handle_, &r);
  ::SetWindowPos(handle_, nullptr, 0, 0, r.right - r.left, Scale(kDetailsHeight),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TFormUpdater::WorkerEnded() {
  logView_->Flush();
  worker_ = nullptr;  // the worker frees itself right after this handler
  if (closesWhenRunEnds_ || closeWhenWorkerEnds_) Close();
}

void TFormUpdater::WaitForTheRunToEnd() {
  if (worker_ == nullptr) return;
  if (cancelAllowed_) {
    worker_->Terminate();
    // An open files-in-use box is ended now, but it goes, and its call returns, only when the box's
    // own message loop, which this wait may be running inside, gets control back: the run takes
    // Cancel for its answer without waiting for that.
    Application.EndCancelTryContinue();
  }
  // The worker hands its last reports to this thread, and its end is announced here too.
  while (worker_ != nullptr) {
    MSG msg;
    if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      continue;
    }
    if (msg.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));  // for the message loop, once this returns
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // This wait may have run inside the box's loop, and then it has taken, and dispatched here, the
  // message that the box's end posted to wake that loop. Without another, once this returns the loop
  // would wait on for a message that may never come, its box ended and hidden, and the box's call
  // would not return.
  ::PostMessageW(Application.Handle(), WM_NULL, 0, 0);
}

void TFormUpdater::ShowStatus(const std::wstring& text) {
  // The log view's rule: a status line never shows before earlier lines of a view in sight.
  if (logView_->InSight()) logView_->Flush();
  ::SetWindowTextW(LabelBottom, DisplayableText(text).c_str());
  SizeLabelToText();
  // Repaint the whole label at once: a part painted at the old size must not survive the resize.
  ::InvalidateRect(LabelBottom, nullptr, TRUE);
  ::UpdateWindow(LabelBottom);
}

void TFormUpdater::ShowMessage(const std::wstring& text) {
  logView_->Flush();
  Application.MessageBox(text);
}

FilesInUseAnswer TFormUpdater::AskAboutFilesInUse(const std::wstring& text) {
  logView_->Flush();
  // The labels carry access keys; the log names the answers without them.
  const platform::CancelTryContinueLabels labels = {platform::LoadResString(IDS_LABEL_CANCEL),
                                                    platform::LoadResString(IDS_LABEL_TRY_AGAIN),
                                                    platform::LoadResString(IDS_LABEL_CONTINUE)};
  switch (Application.AskCancelTryContinue(text, labels)) {
    case IDTRYAGAIN:
      return FilesInUseAnswer::TryAgain;
    case IDCONTINUE:
      return FilesInUseAnswer::Continue;
    case IDCLOSE:
      return FilesInUseAnswer::WindowClosed;
    default:
      return FilesInUseAnswer::Cancel;
  }
}

void TFormUpdater::ShowProgress(platform::TaskbarState state) {
  // A run goes on without a taskbar button.
  if (platform::TaskbarButton* taskbar = Application.Taskbar()) taskbar->SetState(state);
}

void TFormUpdater::ShowProgress(uint64_t done, uint64_t total) {
  if (platform::TaskbarButton* taskbar = Application.Taskbar()) taskbar->SetValue(done, total);
}

void TFormUpdater::AllowCancel(bool allowed) { cancelAllowed_ = allowed; }

void TFormUpdater::RunClosing(bool closesItself) {
  closesWhenRunEnds_ = closesItself;
  closeAllowed_ = true;
  cancelAllowed_ = false;
  if (shutdownReasonGiven_) {
    ::ShutdownBlockReasonDestroy(handle_);
    ::ShutdownBlockReasonDestroy(Application.Handle());
    shutdownReasonGiven_ = false;
  }
}

void TFormUpdater::AddLogLine(const std::wstring& text) { logView_->Append(text); }

std::wstring TFormUpdater::StatusText() const { return WindowText(LabelBottom); }

void TFormUpdater::SizeLabelToText() {
  HDC dc = ::GetDC(LabelBottom);
  HGDIOBJ old = ::SelectObject(dc, font_.Get());
  std::wstring text = WindowText(LabelBottom);
  SIZE size = {0, 0};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  TEXTMETRICW tm;
  ::GetTextMetricsW(dc, &tm);
  ::SelectObject(dc, old);
  ::ReleaseDC(LabelBottom, dc);
  ::SetWindowPos(LabelBottom, nullptr, 0, 0, size.cx, tm.tmHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TFormUpdater::SetFont(const std::wstring& name, int height) {
  fontName_ = name;
  fontHeight_ = height;
  font_.Reset(::CreateFontW(Scale(height), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                            DEFAULT_PITCH | FF_DONTCARE, name.c_str()));
  for (HWND child : {LabelBottom, ButtonDetails, MemoLog})
    ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_.Get()), TRUE);
}

HWND TFormUpdater::Component(const std::wstring& name) const {
  if (name == L"LabelBottom") return LabelBottom;
  if (name == L"ButtonDetails") return ButtonDetails;
  if (name == L"MemoLog") return MemoLog;
  return nullptr;
}

void TFormUpdater::CheckProperty(const LayoutProperty& p) const {
  static const std::vector<std::wstring> formInts = {L"ClientWidth", L"ClientHeight", L"Font.Height"};
  static const std::vector<std::wstring> controlInts = {L"Left", L"Top", L"Width", L"Height",
                                                        L"TabOrder"};
  auto in = [](const std::vector<std::wstring>& names, const std::wstring& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  if (p.component == RootName()) {
    if (p.name == L"Caption" || p.name == L"Font.Name") return;
    if (in(formInts, p.name)) {
      LayoutInt(p);
      return;
    }
  } else if (Component(p.component) == nullptr) {
    throw Exception(L"component " + p.component + L" not found");
  } else {
    if (p.name == L"Caption" || p.name == L"Text") return;
    if (in(controlInts, p.name)) {
      LayoutInt(p);
      return;
    }
  }
  throw Exception(L"property " + p.component + L"." + p.name + L" does not exist");
}

void TFormUpdater::SetProperty(const LayoutProperty& p) {
  if (p.component == RootName()) {
    if (p.name == L"Caption") {
      ::SetWindowTextW(handle_, p.value.c_str());
    } else if (p.name == L"Font.Name") {
      SetFont(p.value, fontHeight_);
    } else if (p.name == L"Font.Height") {
      SetFont(fontName_, LayoutInt(p));
    } else {
      RECT client;
      ::GetClientRect(handle_, &client);
      RECT r = {0, 0, client.right, client.bottom};
      if (p.name == L"ClientWidth") r.right = Scale(LayoutInt(p));
      if (p.name == L"ClientHeight") r.bottom = Scale(LayoutInt(p));
      ::AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
      ::SetWindowPos(handle_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return;
  }
  HWND control = Component(p.component);
  if (p.name == L"Caption" || p.name == L"Text") {
    ::SetWindowTextW(control, p.value.c_str());
    if (control == LabelBottom) SizeLabelToText();
    return;
  }
  if (p.name == L"TabOrder") {
    tabOrder_[control] = LayoutInt(p);
    ApplyTabOrder();
    return;
  }
  RECT r;
  ::GetWindowRect(control, &r);
  ::MapWindowPoints(nullptr, handle_, reinterpret_cast<POINT*>(&r), 2);
  int left = r.left, top = r.top, width = r.right - r.left, height = r.bottom - r.top;
  int v = Scale(LayoutInt(p));
  if (p.name == L"Left") left = v;
  if (p.name == L"Top") top = v;
  if (p.name == L"Width") width = v;
  if (p.name == L"Height") height = v;
  ::MoveWindow(control, left, top, width, height, TRUE);
}

void TFormUpdater::ApplyTabOrder() {
  // The dialog manager moves the focus in z-order, so the tab order is the children's z-order.
  std::vector<std::pair<int, HWND>> order;
  for (const auto& [window, index] : tabOrder_) order.emplace_back(index, window);
  std::sort(order.begin(), order.end());
  HWND after = HWND_TOP;
  for (const auto& entry : order) {
    ::SetWindowPos(entry.second, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = entry.second;
  }
}

LRESULT CALLBACK TFormUpdater::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* form = reinterpret_cast<TFormUpdater*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (form == nullptr) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  return form->HandleMessage(hwnd, msg, wParam, lParam);
}

LRESULT TFormUpdater::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_ACTIVATE:
      // Run the handler after the activation has completed: it may show a message box.
      if (LOWORD(wParam) != WA_INACTIVE) ::PostMessageW(handle_, kActivateMessage, 0, 0);
      break;
    case kActivateMessage:
      StartRunOnFirstActivation();
      return 0;
    case WM_COMMAND:
      if (reinterpret_cast<HWND>(lParam) == ButtonDetails && HIWORD(wParam) == BN_CLICKED) {
        OpenDetails();
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(lParam) == LabelBottom) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(background_.Get());
      }
      break;
    case WM_CLOSE:
      if (AnswerCloseRequest()) {
        logView_->Flush();
        ::DestroyWindow(handle_);
      }
      return 0;
    case WM_QUERYENDSESSION:
      if (AnswerCloseRequest() || closeWhenWorkerEnds_) return TRUE;
      // Windows shows the user why the session cannot end yet.
      if (!shutdownReasonGiven_) {
        const std::wstring reason = platform::LoadResString(IDS_UPDATE_IN_PROGRESS);
        ::ShutdownBlockReasonCreate(handle_, reason.c_str());
        ::ShutdownBlockReasonCreate(Application.Handle(), reason.c_str());
        shutdownReasonGiven_ = true;
      }
      return FALSE;
    case WM_ENDSESSION:
      // The session ends once this returns, and the process with it: a run that the query let go
      // first writes its closing lines and puts its log on the disk.
      if (wParam) WaitForTheRunToEnd();
      return 0;
    case WM_DESTROY:
      if (Application.MainWindow() == handle_) ::PostQuitMessage(0);
      break;
    case WM_NCDESTROY:
      handle_ = nullptr;
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}
