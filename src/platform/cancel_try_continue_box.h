// The modal box with the buttons Cancel, Try again and Continue. Windows labels those buttons in
// its own language; the box carries the program's labels instead, set as the box opens by a hook
// on this thread's window activations. A box that is not activated (another program keeps the
// activation) is labelled when its loop first runs out of messages.
#pragma once

#include "platform/win.h"

#include <string>

namespace platform {

struct CancelTryContinueLabels {
  std::wstring cancel;
  std::wstring tryAgain;
  std::wstring continueAnyway;
};

// One box at a time, on the thread that shows it.
class CancelTryContinueBox {
 public:
  // Shows the box, owned by `owner`, with the warning icon and Try again as the default button, and
  // returns once it is closed: IDCANCEL, IDTRYAGAIN or IDCONTINUE (IDCANCEL when no box could be
  // shown, or a box is already open on this object), or IDCLOSE when EndAsCancel ended it.
  int Show(HWND owner, const std::wstring& text, const std::wstring& caption, const CancelTryContinueLabels& labels);
  // Ends the box as Cancel: at once when it is on screen, as it opens when it is still being made.
  // Returns false when no box is open. Same thread as Show.
  bool EndAsCancel();

 private:
  static LRESULT CALLBACK ActivationHook(int code, WPARAM wParam, LPARAM lParam);
  static void CALLBACK LabelWhenIdle(HWND, UINT, UINT_PTR timer, DWORD);
  // Whether `window`, being activated, is this object's box and not another window of the thread.
  bool IsTheBox(HWND window) const;
  // On the box's activation: its labels, and a Cancel asked for while it was being made.
  void Opened(HWND window);
  // Ends the hook and the idle timer.
  void Unhook();

  HWND owner_ = nullptr;
  HWND window_ = nullptr;   // the box, once it is labelled
  HWND created_ = nullptr;  // the first dialog made for the owner while the box is being made
  HHOOK hook_ = nullptr;
  UINT_PTR idleTimer_ = 0;
  CancelTryContinueLabels labels_;
  bool open_ = false;
  bool endAsCancelWhenOpened_ = false;
  bool endedAsCancel_ = false;  // by EndAsCancel, not by the user
};

}  // namespace platform
