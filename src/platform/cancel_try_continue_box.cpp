#include "platform/cancel_try_continue_box.h"

namespace platform {

namespace {
// A hook procedure gets no context of its own: the box being shown on this thread.
thread_local CancelTryContinueBox* boxBeingShown = nullptr;

bool IsDialog(HWND window) {
  wchar_t className[16] = {};
  return ::GetClassNameW(window, className, 16) != 0 && std::wstring(className) == L"#32770";
}
}  // namespace

int CancelTryContinueBox::Show(HWND owner, const std::wstring& text, const std::wstring& caption,
                               const CancelTryContinueLabels& labels) {
  if (open_) return IDCANCEL;
  owner_ = owner;
  labels_ = labels;
  window_ = nullptr;
  created_ = nullptr;
  endAsCancelWhenOpened_ = false;
  endedAsCancel_ = false;
  open_ = true;
  CancelTryContinueBox* const outer = boxBeingShown;
  boxBeingShown = this;
  // Without the hook the box still asks its question, with the system's labels.
  hook_ = ::SetWindowsHookExW(WH_CBT, ActivationHook, nullptr, ::GetCurrentThreadId());
  const int answer = ::MessageBoxW(owner, text.c_str(), caption.c_str(),
                                   MB_CANCELTRYCONTINUE | MB_DEFBUTTON2 | MB_ICONWARNING);
  // The box may have been destroyed before it was ever activated (its owner went first): the hook
  // must not outlive it.
  Unhook();
  boxBeingShown = outer;
  window_ = nullptr;
  created_ = nullptr;
  open_ = false;
  if (endedAsCancel_) return IDCLOSE;
  return answer == IDTRYAGAIN || answer == IDCONTINUE ? answer : IDCANCEL;
}

bool CancelTryContinueBox::EndAsCancel() {
  if (!open_) return false;
  endedAsCancel_ = true;
  // Made and not yet activated: it is known well enough to be ended now.
  if (window_ == nullptr && created_ != nullptr && IsTheBox(created_)) Opened(created_);
  if (window_ != nullptr)
    ::SendMessageW(window_, WM_COMMAND, IDCANCEL, 0);
  else
    endAsCancelWhenOpened_ = true;
  return true;
}

LRESULT CALLBACK CancelTryContinueBox::ActivationHook(int code, WPARAM wParam, LPARAM lParam) {
  CancelTryContinueBox* box = boxBeingShown;
  const HHOOK hook = box != nullptr ? box->hook_ : nullptr;
  const LRESULT next = ::CallNextHookEx(hook, code, wParam, lParam);
  if (box == nullptr || box->window_ != nullptr) return next;
  const HWND window = reinterpret_cast<HWND>(wParam);
  if (code == HCBT_ACTIVATE && box->IsTheBox(window)) box->Opened(window);
  // The box's buttons are made after the box itself; a timer fires only once its loop runs, when
  // they are there and carry the system's labels.
  if (code == HCBT_CREATEWND && box->created_ == nullptr &&
      reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs->hwndParent == box->owner_ && IsDialog(window)) {
    box->created_ = window;
    box->idleTimer_ = ::SetTimer(nullptr, 0, USER_TIMER_MINIMUM, LabelWhenIdle);
  }
  return next;
}

void CALLBACK CancelTryContinueBox::LabelWhenIdle(HWND, UINT, UINT_PTR timer, DWORD) {
  CancelTryContinueBox* box = boxBeingShown;
  if (box == nullptr || box->idleTimer_ != timer) {
    ::KillTimer(nullptr, timer);
    return;
  }
  if (box->window_ == nullptr && box->IsTheBox(box->created_)) box->Opened(box->created_);
  box->Unhook();
}

bool CancelTryContinueBox::IsTheBox(HWND window) const {
  if (!IsDialog(window) || ::GetWindow(window, GW_OWNER) != owner_) return false;
  // Another dialog of this thread with the same owner does not carry these three buttons.
  for (int id : {IDCANCEL, IDTRYAGAIN, IDCONTINUE}) {
    const HWND button = ::GetDlgItem(window, id);
    if (button == nullptr || (::GetWindowLongPtrW(button, GWL_STYLE) & WS_VISIBLE) == 0) return false;
  }
  return true;
}

void CancelTryContinueBox::Opened(HWND window) {
  window_ = window;
  ::SetDlgItemTextW(window, IDCANCEL, labels_.cancel.c_str());
  ::SetDlgItemTextW(window, IDTRYAGAIN, labels_.tryAgain.c_str());
  ::SetDlgItemTextW(window, IDCONTINUE, labels_.continueAnyway.c_str());
  // Enter presses Try again even while no button has the focus (Wine's box names no default then).
  ::SendMessageW(window, DM_SETDEFID, IDTRYAGAIN, 0);
  Unhook();
  // A close request came while the box was being made; it is ended once its own loop runs.
  if (endAsCancelWhenOpened_) ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
}

void CancelTryContinueBox::Unhook() {
  if (hook_ != nullptr) ::UnhookWindowsHookEx(hook_);
  hook_ = nullptr;
  if (idleTimer_ != 0) ::KillTimer(nullptr, idleTimer_);
  idleTimer_ = 0;
}

}  // namespace platform
