#include "shell/form_updater.h"

#include "ids.h"
#include "lang/language.h"
#include "platform/application.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "shell/update_worker.h"

#include <algorithm>
#include <vector>

using platform::Application;
using platform::Exception;
using platform::LayoutInt;
using platform::LayoutProperty;

TFormUpdater* FormUpdater = nullptr;

namespace {

constexpr wchar_t kClassName[] = L"TFormUpdater";
constexpr UINT kActivateMessage = WM_APP + 2;
constexpr int kDetailsHeight = 245;
// Lines waiting for a log view in sight are put into it when this timer fires, or by the next line
// should a busy queue hold the timer up kLogLateFactor times its delay. The delay grows with the
// time the last batch took, so that the view never takes more than about a tenth of the run's time.
constexpr UINT_PTR kLogFlushTimer = 1;
constexpr UINT kLogFlushDelayMs = 50;
constexpr double kLogFlushDelayPerFlushCost = 10.0;
constexpr double kLogLateFactor = 5.0;
// Out of sight (details closed), the lines wait until no line has come for this long: the control
// lays out every line it takes in, which is CPU that the files being installed would otherwise get.
constexpr UINT kLogQuietMs = 100;
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_CONTROLPARENT;

// An edit control grows its text to the exact size needed, so each batch of lines moved the whole
// text to a new block and held it twice for that moment. A buffer reserved at the start takes a
// long run's text in place (some 70,000 lines); its pages cost memory only once written. Beyond
// it the control grows the buffer as before.
void ReserveTextBuffer(HWND edit) {
  // Not zero-filled: filling would write, and so take up, every page at once. The text starts empty.
  HLOCAL reserved = ::LocalAlloc(LMEM_MOVEABLE, TFormUpdater::kLogViewReservedBytes);
  if (reserved == nullptr) return;  // the control goes on growing its own buffer
  auto* text = static_cast<wchar_t*>(::LocalLock(reserved));
  if (text == nullptr) {
    ::LocalFree(reserved);
    return;
  }
  text[0] = L'\0';
  ::LocalUnlock(reserved);
  // A multi-line control takes the new buffer, and frees it when destroyed; the old one is ours.
  HLOCAL own = reinterpret_cast<HLOCAL>(::SendMessageW(edit, EM_GETHANDLE, 0, 0));
  ::SendMessageW(edit, EM_SETHANDLE, reinterpret_cast<WPARAM>(reserved), 0);
  ::LocalFree(own);
}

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

// The edit control's own window procedure, behind the log view's subclass.
WNDPROC gEditProc = nullptr;

std::wstring WindowText(HWND window) {
  int n = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  n = ::GetWindowTextW(window, text.data(), n + 1);
  text.resize(static_cast<size_t>(std::max(n, 0)));
  return text;
}

// Wine's text layout (gdi32) reads past its data and crashes the program when a line of an edit
// or static control starts with, or follows a backslash with, U+201E or U+02DC, which the ANSI
// manifest and registry paths can hold. The window shows them as the look-alikes below; the log
// file keeps every character as it is. A zero character, which a manifest line may hold, would end
// the text that the control takes in, and with it every later line of the batch: it shows as a blank.
std::wstring DisplayableText(std::wstring text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\0') text[i] = L' ';
    if (text[i] == L'\u02DC') text[i] = L'~';
    if (text[i] == L'\u201E') text.replace(i, 1, L",,");
  }
  return text;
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
  // With a horizontal scroll bar a multi-line edit control scrolls instead of wrapping (it takes
  // on ES_AUTOHSCROLL itself), so a long line stays one line of the view.
  MemoLog = ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL |
                                  ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                              0, 0, 0, 0, handle_, nullptr, instance, nullptr);
  if (LabelBottom == nullptr || ButtonDetails == nullptr || MemoLog == nullptr)
    throw platform::EOSError(::GetLastError());
  // The default limit (32 K characters) would silently drop the lines of a long run.
  ::SendMessageW(MemoLog, EM_SETLIMITTEXT, 0x7FFFFFFE, 0);
  ReserveTextBuffer(MemoLog);
  ::SetWindowLongPtrW(MemoLog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  gEditProc = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(MemoLog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MemoLogProc)));
  background_.Reset(::CreateSolidBrush(::GetSysColor(COLOR_BTNFACE)));
  SetFont(fontName_, fontHeight_);

  std::string layout;
  if (!platform::FindRcData(platform::ProgramModule(), L"TFormUpdater", layout))
    throw Exception(L"Resource TFormUpdater not found");
  platform::ApplyLayout(layout, *this);
  FormCreate();
}

TFormUpdater::~TFormUpdater() {
  if (MemoLog != nullptr && ::IsWindow(MemoLog)) ::SetWindowLongPtrW(MemoLog, GWLP_USERDATA, 0);
  if (handle_ != nullptr && ::IsWindow(handle_)) {
    ::SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
    ::DestroyWindow(handle_);
  }
  if (FormUpdater == this) FormUpdater = nullptr;
}

int TFormUpdater::Scale(int designPixels) const { return ::MulDiv(designPixels, dpi_, 96); }

void TFormUpdater::FormCreate() {
  ::SetWindowTextW(handle_, platform::LoadResString(IDS_FORM_CAPTION).c_str());
}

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

void TFormUpdater::FormActivate() {
  // A message box closing, or the user coming back from another program, activates the window
  // again; only the first activation starts a run.
  if (activated_) return;
  activated_ = true;
  language::SelectLanguage();
  Allowclose = false;
  Close_this_app = false;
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
    Allowclose = true;
    Application.MessageBox(e.Message());
  }
}

bool TFormUpdater::FormCloseQuery() {
  if (Allowclose) return true;
  // Nothing has changed on disk yet: the request stops the run, and the window closes once the
  // run has written its last lines.
  if (cancelAllowed_ && worker_ != nullptr) {
    worker_->Terminate();
    closeWhenWorkerEnds_ = true;
  }
  return false;
}

void TFormUpdater::ButtonDetailsClick() {
  FlushLog();  // the view about to be uncovered shows every line so far
  RECT r;
  ::GetWindowRect(handle_, &r);
  ::SetWindowPos(handle_, nullptr, 0, 0, r.right - r.left, Scale(kDetailsHeight),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TFormUpdater::WorkerEnded() {
  FlushLog();
  worker_ = nullptr;  // the worker frees itself right after this handler
  if (Close_this_app || closeWhenWorkerEnds_) Close();
}

void TFormUpdater::ShowStatus(const std::wstring& text) {
  // A later status never shows above earlier lines still waiting for a view in sight. Out of
  // sight they wait on: the view puts them in before it is drawn or read.
  if (LogViewInSight()) FlushLog();
  ::SetWindowTextW(LabelBottom, DisplayableText(text).c_str());
  SizeLabelToText();
  // Repaint the whole label at once: a part painted at the old size must not survive the resize.
  ::InvalidateRect(LabelBottom, nullptr, TRUE);
  ::UpdateWindow(LabelBottom);
}

void TFormUpdater::ShowMessage(const std::wstring& text) {
  FlushLog();
  Application.MessageBox(text);
}

void TFormUpdater::ShowProgress(platform::TaskbarState state) {
  // A run goes on without a taskbar button.
  if (platform::TaskbarButton* taskbar = Application.Taskbar()) taskbar->SetState(state);
}

void TFormUpdater::ShowProgress(uint64_t done, uint64_t total) {
  if (platform::TaskbarButton* taskbar = Application.Taskbar()) taskbar->SetValue(done, total);
}

void TFormUpdater::AllowCancel(bool allowed) { cancelAllowed_ = allowed; }

void TFormUpdater::RunClosing(bool zefroStarted) {
  Close_this_app = zefroStarted;
  Allowclose = true;
  cancelAllowed_ = false;
  if (shutdownReasonGiven_) {
    ::ShutdownBlockReasonDestroy(handle_);
    ::ShutdownBlockReasonDestroy(Application.Handle());
    shutdownReasonGiven_ = false;
  }
}

void TFormUpdater::AddLogLine(const std::wstring& text) {
  // The line joins the view's text now as far as anyone can tell: every message that reaches the
  // view, a read of its text included, first puts the waiting lines into the control. They are
  // put in together, at the end: a few times a second while the view is in sight, once the run
  // goes quiet while it is not. Wine's edit control walks all of its lines and recounts its whole
  // text on every change, and with visual styles redraws its scroll bars several times per
  // change; line by line, a long run would slow down as the view fills and spend most of its time
  // drawing.
  pendingLog_ += DisplayableText(text);
  pendingLog_ += L"\r\n";
  const double now = platform::ElapsedMs();
  lastLogLineMs_ = now;
  if (pendingLog_.size() >= kMaxWaitingLogChars) {
    // Out of sight, a full batch gives up only its oldest lines: the main thread is then never
    // busy long with the view while the run waits on it for a status line.
    if (LogViewInSight()) {
      FlushLog();
    } else {
      PutOldestWaitingLinesInView();
    }
  } else if (!logFlushScheduled_) {
    logViewInSight_ = LogViewInSight();
    const UINT paced =
        std::max(kLogFlushDelayMs, static_cast<UINT>(kLogFlushDelayPerFlushCost * lastFlushMs_));
    logFlushDelayMs_ = logViewInSight_ ? paced : kLogQuietMs;
    logFlushScheduled_ = ::SetTimer(handle_, kLogFlushTimer, logFlushDelayMs_, nullptr) != 0;
    pendingSince_ = now;
    if (!logFlushScheduled_) FlushLog();
  } else if (logViewInSight_ && now - pendingSince_ >= kLogLateFactor * logFlushDelayMs_) {
    FlushLog();
  }
}

void TFormUpdater::LogFlushTimerFired() {
  logViewInSight_ = LogViewInSight();
  // Nobody can see the lines of a view out of sight, and anything that reaches the view puts them
  // in first: they wait for a quiet moment of the run, such as its pauses.
  if (!logViewInSight_ && platform::ElapsedMs() - lastLogLineMs_ < kLogQuietMs) return;
  FlushLog();
}

bool TFormUpdater::LogViewInSight() const {
  if (!::IsWindowVisible(MemoLog) || ::IsIconic(handle_)) return false;
  // The closed details leave the view below the bottom edge of the window's client area.
  RECT client, view, overlap;
  ::GetClientRect(handle_, &client);
  ::GetWindowRect(MemoLog, &view);
  ::MapWindowPoints(nullptr, handle_, reinterpret_cast<POINT*>(&view), 2);
  return ::IntersectRect(&overlap, &client, &view) != FALSE;
}

void TFormUpdater::FlushLog() {
  if (logFlushScheduled_) {
    ::KillTimer(handle_, kLogFlushTimer);
    logFlushScheduled_ = false;
  }
  if (pendingLog_.empty() || flushingLog_) return;
  std::wstring lines;
  lines.swap(pendingLog_);
  PutInView(std::move(lines));
}

void TFormUpdater::PutOldestWaitingLinesInView() {
  if (flushingLog_) return;
  // The batch is cut after a line end; the lines that stay keep waiting, behind those put in.
  const size_t lineEnd = pendingLog_.find(L"\r\n", kLogSliceChars - 2);
  if (lineEnd == std::wstring::npos || lineEnd + 2 >= pendingLog_.size()) {
    FlushLog();
    return;
  }
  std::wstring oldest = pendingLog_.substr(0, lineEnd + 2);
  pendingLog_.erase(0, lineEnd + 2);
  PutInView(std::move(oldest));
}

void TFormUpdater::PutInView(std::wstring lines) {
  flushingLog_ = true;
  const double start = platform::ElapsedMs();
  // Drawn once, after the change: clearing the visible flag is what WM_SETREDRAW does on
  // Windows, and Wine's edit control does not honour that message.
  const bool drawn = ::IsWindowVisible(MemoLog) != FALSE;
  const LONG_PTR style = ::GetWindowLongPtrW(MemoLog, GWL_STYLE);
  if (drawn) ::SetWindowLongPtrW(MemoLog, GWL_STYLE, style & ~WS_VISIBLE);
  // Appending at the end, never setting the whole text again.
  int end = ::GetWindowTextLengthW(MemoLog);
  // The view can be typed in: a line the user left unfinished at the end must not take in the
  // next logged line. Only the last line is measured, so this stays cheap however long the view.
  const LRESULT lastLine = ::SendMessageW(MemoLog, EM_GETLINECOUNT, 0, 0) - 1;
  const LRESULT lastLineStart = ::SendMessageW(MemoLog, EM_LINEINDEX, lastLine, 0);
  if (end > 0 && lastLineStart >= 0 && ::SendMessageW(MemoLog, EM_LINELENGTH, lastLineStart, 0) > 0)
    lines.insert(0, L"\r\n");
  ::SendMessageW(MemoLog, EM_SETSEL, end, end);
  ::SendMessageW(MemoLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(lines.c_str()));
  ::SendMessageW(MemoLog, WM_VSCROLL, SB_BOTTOM, 0);
  if (drawn) {
    ::SetWindowLongPtrW(MemoLog, GWL_STYLE, style);
    ::RedrawWindow(MemoLog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW);
  }
  lastFlushMs_ = platform::ElapsedMs() - start;
  flushingLog_ = false;
}

LRESULT CALLBACK TFormUpdater::MemoLogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* form = reinterpret_cast<TFormUpdater*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // A view being destroyed has no reader left to serve.
  const bool destroying = msg == WM_DESTROY || msg == WM_NCDESTROY;
  if (form != nullptr && !destroying && !form->flushingLog_ && !form->pendingLog_.empty()) form->FlushLog();
  LRESULT result = ::CallWindowProcW(gEditProc, hwnd, msg, wParam, lParam);
  // A multi-line edit asks for every key, Tab included, which would trap the focus in the view;
  // Tab and Shift+Tab are left to the dialog manager so that they move on to the button.
  if (msg == WM_GETDLGCODE && lParam != 0) {
    const MSG* key = reinterpret_cast<const MSG*>(lParam);
    if ((key->message == WM_KEYDOWN || key->message == WM_CHAR) && key->wParam == VK_TAB)
      result &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
  }
  return result;
}

std::wstring TFormUpdater::StatusText() const { return WindowText(LabelBottom); }
std::wstring TFormUpdater::LogText() const { return WindowText(MemoLog); }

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
      FormActivate();
      return 0;
    case WM_TIMER:
      if (wParam == kLogFlushTimer) {
        LogFlushTimerFired();
        return 0;
      }
      break;
    case WM_COMMAND:
      if (reinterpret_cast<HWND>(lParam) == ButtonDetails && HIWORD(wParam) == BN_CLICKED) {
        ButtonDetailsClick();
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
      if (FormCloseQuery()) {
        FlushLog();
        ::DestroyWindow(handle_);
      }
      return 0;
    case WM_QUERYENDSESSION:
      if (FormCloseQuery() || closeWhenWorkerEnds_) return TRUE;
      // Windows shows the user why the session cannot end yet.
      if (!shutdownReasonGiven_) {
        const std::wstring reason = platform::LoadResString(IDS_UPDATE_IN_PROGRESS);
        ::ShutdownBlockReasonCreate(handle_, reason.c_str());
        ::ShutdownBlockReasonCreate(Application.Handle(), reason.c_str());
        shutdownReasonGiven_ = true;
      }
      return FALSE;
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
