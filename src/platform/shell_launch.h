// Starting a program through the user's desktop shell, so that it runs with the shell's rights
// rather than the caller's.
#pragma once

#include "platform/win.h"

#include <string>

namespace platform {

struct ShellLaunchResult {
  enum Outcome {
    NotReached,  // the shell's dispatch could not be had: nothing was asked, nothing started
    Started,     // the shell took the request (it starts the program on its own)
    Refused,     // the shell was asked and answered `error`
  } outcome = NotReached;
  HRESULT error = S_OK;
};

// Asks the desktop's shell view (IShellWindows → the desktop's folder view → IShellDispatch2) to
// run `file` with no arguments in `folder`. Initialises COM on the calling thread for the call.
ShellLaunchResult LaunchThroughDesktopShell(const std::wstring& file, const std::wstring& folder);

}  // namespace platform
