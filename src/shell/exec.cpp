/*
 * Carries one update run on a worker thread and hands its reports to the main thread. Execute
 * frames Run: the closing steps follow whether Run returns or throws, and only then is an error
 * shown. Each text report goes through the one field Messa, which a private method reads on the
 * main thread, so Synchronize has to finish before the next report overwrites it.
 */
#include "shell/exec.h"

#include "../../resources/ids.h"
#include "platform/application.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/textfile.h"
#include "shell/form_updater.h"
#include "shell/updatelog.h"

#include <exception>

using platform::LoadResString;

// The thread procedure deletes this object after the run, so it must come from new and not be used
// once the run may have ended.
TExec::TExec(TFormUpdater* form) : FormUpdater(form) { FreeOnTerminate = true; }

void TExec::ChBottom(const std::wstring& text) {
  Messa = text;
  platform::Application.Synchronize([this] { DisplayLabelBottom(); });
}

void TExec::Log(const std::wstring& text) {
  Messa = text;
  platform::Application.Synchronize([this] { AddLog(); });
  WriteLogFile(text);
}

void TExec::Shwmess(const std::wstring& text) {
  Messa = text;
  platform::Application.Synchronize([this] { Showmessa(); });
}

void TExec::ShowProgress(platform::TaskbarState state) {
  platform::Application.Synchronize([state] {
    if (platform::TaskbarButton* taskbar = platform::Application.Taskbar()) taskbar->SetState(state);
  });
}

void TExec::ShowProgress(uint64_t done, uint64_t total) {
  platform::Application.Synchronize([done, total] {
    if (platform::TaskbarButton* taskbar = platform::Application.Taskbar()) taskbar->SetValue(done, total);
  });
}

void TExec::DisplayLabelBottom() { FormUpdater->SetStatusText(Messa); }

void TExec::AddLog() { FormUpdater->AppendLogLine(Messa); }

void TExec::Showmessa() { platform::Application.MessageBox(Messa); }

void TExec::WriteLogFile(const std::wstring& s) {
  try {
    std::wstring folder = LogFolder.empty() ? platform::ExtractFilePath(platform::ProgramFileName())
                                            : LogFolder;
    // Without the separator, C:\Logs and update_1.log would join as C:\Logsupdate_1.log.
    AddTrailingBackslash(folder);
    platform::AppendAnsiLine(folder + FilenameLOG, LogFileLine(platform::Now(), s));
  } catch (...) {
    // The line is already in the log view; a log file that cannot be written must not stop the run.
  }
}

void TExec::ClosingSteps() {
  // Set first, so that an exception out of Log cannot leave it unset.
  FormUpdater->Allowclose = true;
  Log(LoadResString(IDS_FILES_COPIED) + std::to_wstring(FileCopied));
  Log(LoadResString(IDS_FINISHED) + L"\r\n");
}

std::wstring ErrorStatusText(const std::wstring& message) {
  std::wstring s = LoadResString(IDS_ERROR_PREFIX) + message;
  // 60 characters stay whole; 61 become 57 plus three dots, 60 again.
  if (s.size() > 60) s = s.substr(0, 57) + L"...";
  return s;
}

void TExec::ReportError(const std::wstring& message) {
  // The status line comes first because the message box holds the worker until the user closes it.
  ChBottom(ErrorStatusText(message));
  Shwmess(message);
}

void TExec::Execute() {
  try {
    std::exception_ptr failure;
    try {
      FilenameLOG = L"update_" + TimeStampText() + L".log";
      FileCopied = 0;
      Run();
    } catch (...) {
      // Kept rather than handled here, so that a failed run also gets its closing lines.
      failure = std::current_exception();
    }
    ClosingSteps();
    ShowProgress(failure ? platform::TaskbarState::Failed : platform::TaskbarState::NoProgress);
    if (failure) std::rethrow_exception(failure);
  } catch (const platform::Exception& e) {
    ReportError(e.Message());
  }
  // Any other exception leaves here after the closing steps; the thread wrapper ends the worker.
}
