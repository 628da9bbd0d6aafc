// The run frame: the steps, the closing lines and the report of the error that ended the steps.
#include "engine/update_run.h"

#include "../../resources/ids.h"
#include "engine/dryrun.h"
#include "platform/application.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <exception>

using platform::LoadResString;

namespace {

std::wstring LogFilePath(RunServices& services) {
  if (services.logFileName.empty()) services.logFileName = L"update_" + TimeStampText() + L".log";
  std::wstring folder = services.logFolder.empty() ? platform::ExtractFilePath(platform::ProgramFileName())
                                                   : services.logFolder;
  AddTrailingBackslash(folder);
  return folder + services.logFileName;
}

}  // namespace

UpdateRun::UpdateRun(RunReporter& reporter, RegistryStore& settings, RunServices services)
    : reporter_(reporter), settings_(settings), services_(std::move(services)),
      logFile_(LogFilePath(services_)) {}

void UpdateRun::Pause(DWORD ms) {
  if (services_.pause) {
    services_.pause(ms);
  } else {
    ::Sleep(ms);
  }
}

bool UpdateRun::IsDryRun() const { return services_.isDryRun ? services_.isDryRun() : DebuggerAttached(); }

intptr_t UpdateRun::Launch(const std::wstring& file, const std::wstring& folder) {
  if (services_.launch) return services_.launch(file, folder);
  return reinterpret_cast<intptr_t>(::ShellExecuteW(platform::Application.Handle(), nullptr,
                                                    file.c_str(), L"", folder.c_str(), SW_SHOW));
}

void UpdateRun::Log(const std::wstring& text) {
  reporter_.AddLogLine(text);
  // The line is already on its way to the log view; a log file that cannot be written must not
  // stop the run.
  logFile_.Append(LogFileLine(platform::Now(), text));
}

std::wstring ErrorStatusText(const std::wstring& message) {
  std::wstring s = LoadResString(IDS_ERROR_PREFIX) + message;
  if (s.size() > 60) s = s.substr(0, 57) + L"...";
  return s;
}

void UpdateRun::Run(const Steps& steps) {
  filesInstalled = 0;
  try {
    std::exception_ptr failure;
    bool zefroStarted = false;
    try {
      zefroStarted = steps(*this);
    } catch (...) {
      failure = std::current_exception();
    }
    reporter_.RunClosing(zefroStarted);
    Log(LoadResString(IDS_FILES_COPIED) + std::to_wstring(filesInstalled));
    Log(LoadResString(IDS_FINISHED) + L"\r\n");
    reporter_.ShowProgress(failure ? platform::TaskbarState::Failed : platform::TaskbarState::NoProgress);
    if (failure) std::rethrow_exception(failure);
  } catch (const platform::Exception& e) {
    reporter_.ShowStatus(ErrorStatusText(e.Message()));
    reporter_.ShowMessage(e.Message());
  }
}
