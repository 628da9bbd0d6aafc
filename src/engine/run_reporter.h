// What an update run tells the people watching it. The window shows it; tests record it.
#pragma once

#include "platform/taskbar.h"

#include <cstdint>
#include <string>

// The user's answer when other programs hold files that the installation must change;
// WindowClosed when a close request or the session's end ended the box, which the run takes as
// Cancel.
enum class FilesInUseAnswer { TryAgain, Continue, Cancel, WindowClosed };

class RunReporter {
 public:
  virtual ~RunReporter() = default;

  // Each returns once the text is shown (a message box: once the user has closed it), so that
  // what the user sees never lags behind the run's next step.
  virtual void ShowStatus(const std::wstring& text) = 0;
  // One line of the log; the run writes its log file itself. Unlike the other reports it does not
  // wait to be shown: the reporter decides when it appears, never after what the run reports later
  // in a way that anyone could tell.
  virtual void AddLogLine(const std::wstring& text) = 0;
  virtual void ShowMessage(const std::wstring& text) = 0;
  // A modal box with `text` (the files in use and the programs that hold them) and the buttons
  // Cancel, Try again (the default) and Continue; returns once the user has answered. A close
  // request or the end of the session while it is open answers WindowClosed.
  virtual FilesInUseAnswer AskAboutFilesInUse(const std::wstring& text) = 0;

  // The run's state on the taskbar button.
  virtual void ShowProgress(platform::TaskbarState state) = 0;
  virtual void ShowProgress(uint64_t done, uint64_t total) = 0;

  // While `allowed` (from the first wait for Zefro until the first change on disk), a request to
  // close the window stops the run instead of being refused; the run ends quietly and the window
  // then closes. Returns once the window knows, so that a close request is either before or after.
  virtual void AllowCancel(bool allowed) = 0;

  // The run has written its closing lines and its end box was answered: from now on the user may
  // close the window. With `closesItself` (Zefro was started and every file updated, or another
  // update was in progress), the window closes itself once the run has ended.
  virtual void RunClosing(bool closesItself) = 0;
};
