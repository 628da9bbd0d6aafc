#include "shell/log_view.h"

#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/form.h"

#include <algorithm>

namespace {

// In sight, waiting lines go in when this timer fires, or with the next line should a busy queue
// hold the timer up kLateFactor times its delay. The delay grows with the time the last batch took,
// so that the view never takes more than about a tenth of the run's time.
constexpr UINT_PTR kTimerId = 0x4C56;  // apart from the ids the edit control may use itself
constexpr UINT kDelayMs = 50;
constexpr double kDelayPerPutInCost = 10.0;
constexpr double kLateFactor = 5.0;
// Out of sight, the lines wait until no line has come for this long.
constexpr UINT kQuietMs = 100;

void ReserveTextBuffer(HWND edit) {
  // Not zero-filled: filling would write, and so take up, every page at once. The text starts empty.
  HLOCAL reserved = ::LocalAlloc(LMEM_MOVEABLE, LogView::kReservedBytes);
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

}  // namespace

std::wstring DisplayableText(std::wstring text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\0') text[i] = L' ';
    if (text[i] == L'\u02DC') text[i] = L'~';
    if (text[i] == L'\u201E') text.replace(i, 1, L",,");
  }
  return text;
}

LogView::LogView(HWND parent) : parent_(parent) {
  // With a horizontal scroll bar a multi-line edit control scrolls instead of wrapping (it takes
  // on ES_AUTOHSCROLL itself), so a long line stays one line of the view.
  edit_ = ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                                ES_AUTOVSCROLL | ES_WANTRETURN,
                            0, 0, 0, 0, parent, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (edit_ == nullptr) throw platform::EOSError(::GetLastError());
  // The default limit (32 K characters) would silently drop the lines of a long run.
  ::SendMessageW(edit_, EM_SETLIMITTEXT, 0x7FFFFFFE, 0);
  ReserveTextBuffer(edit_);
  ::SetWindowLongPtrW(edit_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  editProc_ = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ControlProc)));
}

LogView::~LogView() {
  // The control normally goes with its parent window, before this; should it outlive the view, it
  // goes back to being a plain edit control.
  if (::IsWindow(edit_)) {
    ::KillTimer(edit_, kTimerId);
    ::SetWindowLongPtrW(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(editProc_));
    ::SetWindowLongPtrW(edit_, GWLP_USERDATA, 0);
  }
}

void LogView::Append(const std::wstring& line) {
  waiting_ += DisplayableText(line);
  waiting_ += L"\r\n";
  const double now = platform::ElapsedMs();
  lastLineMs_ = now;
  if (waiting_.size() >= kMaxWaitingChars) {
    if (InSight()) {
      Flush();
    } else {
      PutOldestWaitingLinesIn();
    }
  } else if (!timerSet_) {
    inSightWhenScheduled_ = InSight();
    const UINT paced = std::max(kDelayMs, static_cast<UINT>(kDelayPerPutInCost * lastPutInMs_));
    delayMs_ = inSightWhenScheduled_ ? paced : kQuietMs;
    timerSet_ = ::SetTimer(edit_, kTimerId, delayMs_, nullptr) != 0;
    waitingSince_ = now;
    if (!timerSet_) Flush();
  } else if (inSightWhenScheduled_ && now - waitingSince_ >= kLateFactor * delayMs_) {
    Flush();
  }
}

void LogView::TimerFired() {
  inSightWhenScheduled_ = InSight();
  // Nobody can see the lines of a view out of sight, and anything that reaches the view puts them
  // in first: they wait for a quiet moment of the run, such as its pauses.
  if (!inSightWhenScheduled_ && platform::ElapsedMs() - lastLineMs_ < kQuietMs) return;
  Flush();
}

bool LogView::InSight() const {
  if (!::IsWindowVisible(edit_) || ::IsIconic(parent_)) return false;
  // The closed details leave the view below the bottom edge of the window's client area.
  RECT client, view, overlap;
  ::GetClientRect(parent_, &client);
  ::GetWindowRect(edit_, &view);
  ::MapWindowPoints(nullptr, parent_, reinterpret_cast<POINT*>(&view), 2);
  return ::IntersectRect(&overlap, &client, &view) != FALSE;
}

void LogView::Flush() {
  if (timerSet_) {
    ::KillTimer(edit_, kTimerId);
    timerSet_ = false;
  }
  if (waiting_.empty() || puttingIn_) return;
  std::wstring lines;
  lines.swap(waiting_);
  PutIn(std::move(lines));
}

void LogView::PutOldestWaitingLinesIn() {
  if (puttingIn_) return;
  // The batch is cut after a line end; the lines that stay keep waiting, behind those put in.
  const size_t lineEnd = waiting_.find(L"\r\n", kSliceChars - 2);
  if (lineEnd == std::wstring::npos || lineEnd + 2 >= waiting_.size()) {
    Flush();
    return;
  }
  std::wstring oldest = waiting_.substr(0, lineEnd + 2);
  waiting_.erase(0, lineEnd + 2);
  PutIn(std::move(oldest));
}

void LogView::PutIn(std::wstring lines) {
  puttingIn_ = true;
  const double start = platform::ElapsedMs();
  // Drawn once, after the change: clearing the visible flag is what WM_SETREDRAW does on
  // Windows, and Wine's edit control does not honour that message.
  const bool drawn = ::IsWindowVisible(edit_) != FALSE;
  const LONG_PTR style = ::GetWindowLongPtrW(edit_, GWL_STYLE);
  if (drawn) ::SetWindowLongPtrW(edit_, GWL_STYLE, style & ~WS_VISIBLE);
  // Appending at the end, never setting the whole text again.
  int end = ::GetWindowTextLengthW(edit_);
  // The view can be typed in: a line the user left unfinished at the end must not take in the
  // next logged line. Only the last line is measured, so this stays cheap however long the view.
  const LRESULT lastLine = ::SendMessageW(edit_, EM_GETLINECOUNT, 0, 0) - 1;
  const LRESULT lastLineStart = ::SendMessageW(edit_, EM_LINEINDEX, lastLine, 0);
  if (end > 0 && lastLineStart >= 0 && ::SendMessageW(edit_, EM_LINELENGTH, lastLineStart, 0) > 0)
    lines.insert(0, L"\r\n");
  ::SendMessageW(edit_, EM_SETSEL, end, end);
  ::SendMessageW(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(lines.c_str()));
  ::SendMessageW(edit_, WM_VSCROLL, SB_BOTTOM, 0);
  if (drawn) {
    ::SetWindowLongPtrW(edit_, GWL_STYLE, style);
    ::RedrawWindow(edit_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW);
  }
  lastPutInMs_ = platform::ElapsedMs() - start;
  puttingIn_ = false;
}

std::wstring LogView::Text() const { return platform::WindowText(edit_); }

LRESULT CALLBACK LogView::ControlProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* view = reinterpret_cast<LogView*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (view == nullptr) return ::DefWindowProcW(hwnd, msg, wParam, lParam);  // not yet subclassed
  if (msg == WM_TIMER && wParam == kTimerId) {
    view->TimerFired();
    return 0;
  }
  // A view being destroyed has no reader left to serve.
  const bool destroying = msg == WM_DESTROY || msg == WM_NCDESTROY;
  if (!destroying && !view->puttingIn_ && !view->waiting_.empty()) view->Flush();
  LRESULT result = ::CallWindowProcW(view->editProc_, hwnd, msg, wParam, lParam);
  // A multi-line edit asks for every key, Tab included, which would trap the focus in the view;
  // Tab and Shift+Tab are left to the dialog manager so that they move on to the button.
  if (msg == WM_GETDLGCODE && lParam != 0) {
    const MSG* key = reinterpret_cast<const MSG*>(lParam);
    if ((key->message == WM_KEYDOWN || key->message == WM_CHAR) && key->wParam == VK_TAB)
      result &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
  }
  return result;
}
