#include "platform/cancel_try_continue_box.h"

namespace platform {

namespace {
// A hook procedure gets no context of its own: the box being shown on this thread.
thread_local CancelTryContinueBox* boxBeingShown = nullptr;
}  // namespace

int CancelTryContinueBox::Show(HWND owner, const std::wstring& text, const std::wstring& caption,
                               const CancelTryContinueLabels& labels) {
  if (open_) return IDCANCEL;
  owner_ = owner;
  labels_ = labels;
  window_ = nullptr;
  endAsCancelWhenOpened_ = false;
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
  open_ = false;
  return answer == IDTRYAGAIN || answer == IDCONTINUE ? answer : IDCANCEL;
}

bool CancelTryContinueBox::EndAsCancel() {
  if (!open_) return false;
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
  if (box != nullptr && code == HCBT_ACTIVATE && box->window_ == nullptr) {
    const HWND window = reinterpret_cast<HWND>(wParam);
    if (box->IsTheBox(window)) box->Opened(window);
  }
  return next;
}

bool CancelTryContinueBox::IsTheBox(HWND window) const {
  wchar_t className[16] = {};
  if (::GetClassNameW(window, className, 16) == 0 || std::wstring(className) != L"#32770") return false;
  if (::GetWindow(window, GW_OWNER) != owner_) return false;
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
  Unhook();
  // A close request came while the box was being made; it is ended once its own loop runs.
  if (endAsCancelWhenOpened_) ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
}

void CancelTryContinueBox::Unhook() {
  if (hook_ == nullptr) return;
  ::UnhookWindowsHookEx(hook_);
  hook_ = nullptr;
}

}  // namespace platform
