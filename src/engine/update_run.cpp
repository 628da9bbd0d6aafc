// The run frame: the steps, the closing lines and the report of the error that ended the steps.
#include "engine/update_run.h"

#include "ids.h"
#include "config/zefro_names.h"
#include "engine/launch.h"
#include "platform/datetime.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/file_holders.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <algorithm>
#include <exception>

using platform::LoadResString;

namespace {

std::wstring ChooseLogFilePath(RunServices& services) {
  if (services.logFileName.empty()) services.logFileName = L"update_" + TimeStampText() + L".log";
  std::wstring folder = services.logFolder.empty() ? platform::ExtractFilePath(platform::ProgramFileName())
                                                   : services.logFolder;
  AddTrailingBackslash(folder);
  return folder + services.logFileName;
}

}  // namespace

UpdateRun::UpdateRun(RunReporter& reporter, RegistryStore& settings, RunServices services)
    : reporter_(reporter), settings_(settings), services_(std::move(services)),
      logFile_(ChooseLogFilePath(services_)) {}

void UpdateRun::Pause(DWORD ms) {
  if (services_.pause) {
    services_.pause(ms);
    return;
  }
  // In slices, so that a run stopped while it waits for Zefro ends at once.
  constexpr DWORD kSliceMs = 100;
  for (DWORD waited = 0; waited < ms && !StopRequested(); waited += kSliceMs)
    ::Sleep(std::min(kSliceMs, ms - waited));
}

void UpdateRun::AllowCancel(bool allowed) {
  if (allowed == cancelAllowed_) return;
  cancelAllowed_ = allowed;
  reporter_.AllowCancel(allowed);
  // The window has answered every close request made until now: one that came first has stopped
  // the run, and nothing has been changed yet.
  if (!allowed && StopRequested()) throw RunStopped{};
}

void UpdateRun::BeforeFirstChange() {
  if (changing_) return;
  if (lastLook_) lastLook_();
  changing_ = true;
  AllowCancel(false);
}

void UpdateRun::LockInstallation(const std::wstring& installFolder) {
  // The folder's identity, not its text: "C:\Zefro\" and "c:\ZEFRO\.\" are one installation.
  const std::optional<FileIdentity> folder = IdentityOf(installFolder);
  if (!folder) throw platform::EOSError(::GetLastError());
  const std::wstring name = zefro::InstallationLockName(folder->volume, folder->index);
  platform::UniqueHandle lock(::CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!lock.IsValid()) {
    const DWORD error = ::GetLastError();
    // Made by an updater that runs with another token (elevated, or another user's): it is held.
    if (error == ERROR_ACCESS_DENIED) throw AnotherUpdateInProgress{};
    throw platform::EOSError(error);
  }
  // An updater that was killed leaves its lock abandoned: free, and the repair puts back what the
  // kill left.
  const DWORD wait = ::WaitForSingleObject(lock.Get(), 0);
  if (wait == WAIT_TIMEOUT) throw AnotherUpdateInProgress{};
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) throw platform::EOSError(::GetLastError());
  installationLock_ = std::move(lock);
}

bool UpdateRun::RunsElevated() const {
  return services_.isElevated ? services_.isElevated() : platform::RunsElevated();
}

// A dry run, under a debugger, probes, reads and logs everything but changes no installed file
// (deletions aside) and starts nothing.
bool UpdateRun::IsDryRun() const {
  return services_.isDryRun ? services_.isDryRun() : ::IsDebuggerPresent() != FALSE;
}

LaunchResult UpdateRun::Launch(const std::wstring& file, const std::wstring& folder) {
  if (services_.launch) return services_.launch(file, folder);
  return LaunchWithUsersRights(file, folder, services_.launchOwner);
}

std::wstring UpdateRun::SignatureRefusal(const std::wstring& path, HANDLE file) {
  if (!signatureRule_) {
    signatureRule_.emplace(services_.updaterFile.empty() ? platform::ProgramFileName() : services_.updaterFile);
    if (signatureRule_->UpdaterSignatureBroken()) Log(LoadResString(IDS_UPDATER_SIGNATURE_BROKEN));
  }
  switch (signatureRule_->Check(path, file)) {
    case ProgramSignatureRule::Refusal::None: return {};
    case ProgramSignatureRule::Refusal::NotSigned: return LoadResString(IDS_SIGNATURE_NOT_SIGNED);
    case ProgramSignatureRule::Refusal::Altered: return LoadResString(IDS_SIGNATURE_ALTERED);
    case ProgramSignatureRule::Refusal::OtherCertificate: return LoadResString(IDS_SIGNATURE_OTHER_CERTIFICATE);
    case ProgramSignatureRule::Refusal::UpdaterSignatureBroken: return LoadResString(IDS_SIGNATURE_UPDATER_BROKEN);
  }
  return {};
}


void UpdateRun::Log(const std::wstring& text) {
  reporter_.AddLogLine(text);
  // The line is already on its way to the log view; a log file that cannot be written must not
  // stop the run.
  logFile_.Append(LogFileLine(platform::Now(), text));
}

namespace {

// The code of the operating-system error being handled, if that is what is being handled.
DWORD SystemErrorBeingHandled() {
  if (!std::current_exception()) return 0;
  try {
    throw;
  } catch (const platform::EOSError& e) {
    return e.Code();
  } catch (...) {
    return 0;
  }
}

}  // namespace

void UpdateRun::LogFailure(const std::wstring& line, const std::vector<std::wstring>& files, DWORD error) {
  if (error == 0) error = SystemErrorBeingHandled();
  LogFailure(line, error, ProgramsHolding(files));
}

void UpdateRun::LogFailure(const std::wstring& line, DWORD error, const std::vector<std::wstring>& holders) {
  Log(line);
  if (error != 0) {
    std::wstring reason = platform::SystemErrorText(error);
    if (reason.empty()) reason = std::to_wstring(error);
    Log(LoadResString(IDS_REASON) + reason);
  }
  if (holders.empty()) return;
  std::wstring names;
  for (const std::wstring& holder : holders) names += (names.empty() ? L"" : L", ") + holder;
  Log(LoadResString(IDS_IN_USE_BY) + names);
}

std::vector<std::wstring> UpdateRun::ProgramsHolding(const std::vector<std::wstring>& files) const {
  return services_.programsHolding ? services_.programsHolding(files) : platform::ProgramsHoldingFiles(files);
}

std::wstring ErrorStatusText(const std::wstring& message) {
  std::wstring s = LoadResString(IDS_ERROR_PREFIX) + message;
  if (s.size() > 60) s = s.substr(0, 57) + L"...";
  return s;
}

void UpdateRun::Run(const Steps& steps) {
  filesInstalled = 0;
  filesNotUpdated = 0;
  std::wstring fallbackFolder = services_.logFallbackFolder;
  if (fallbackFolder.empty()) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n > 0 && n <= MAX_PATH) fallbackFolder.assign(temp, n);
  }
  AddTrailingBackslash(fallbackFolder);
  if (logFile_.Open(fallbackFolder)) Log(LoadResString(IDS_LOG_WRITTEN_TO) + logFile_.Path());

  std::wstring incomplete;  // the sentence that says how many files were not updated
  bool windowClosesItself = false;
  try {
    std::exception_ptr failure;
    bool zefroStarted = false;
    bool stopped = false;
    bool anotherUpdate = false;
    try {
      zefroStarted = steps(*this);
    } catch (const RunStopped&) {
      stopped = true;
    } catch (const AnotherUpdateInProgress&) {
      anotherUpdate = true;
    } catch (...) {
      failure = std::current_exception();
    }
    // From here on a close request waits for the end: the closing lines and the end box.
    if (cancelAllowed_) {
      cancelAllowed_ = false;
      reporter_.AllowCancel(false);
    }
    if (stopped) Log(LoadResString(IDS_STOPPED));
    if (anotherUpdate) {
      const std::wstring text = LoadResString(IDS_ANOTHER_UPDATE_RUNNING);
      Log(text);
      reporter_.ShowStatus(text);
    }
    Log(LoadResString(IDS_FILES_COPIED) + std::to_wstring(filesInstalled));
    if (filesNotUpdated > 0) {
      Log(LoadResString(IDS_FILES_NOT_UPDATED) + std::to_wstring(filesNotUpdated));
      incomplete = platform::FormatText(LoadResString(IDS_UPDATE_INCOMPLETE),
                                        {std::to_wstring(filesNotUpdated), logFile_.Path()});
    }
    Log(LoadResString(IDS_FINISHED) + L"\r\n");
    ReleaseInstallationLock();
    // With files not updated, the window stays open on the error, even though Zefro was started.
    windowClosesItself = (zefroStarted && filesNotUpdated == 0) || anotherUpdate;
    const bool failed = failure || !incomplete.empty();
    reporter_.ShowProgress(failed ? platform::TaskbarState::Failed : platform::TaskbarState::NoProgress);
    if (failure) std::rethrow_exception(failure);
    if (!incomplete.empty()) {
      reporter_.ShowStatus(ErrorStatusText(incomplete));
      reporter_.ShowMessage(incomplete);
    }
  } catch (const platform::Exception& e) {
    reporter_.ShowStatus(ErrorStatusText(e.Message()));
    // One box says all that went wrong.
    reporter_.ShowMessage(incomplete.empty() ? e.Message() : e.Message() + L"\r\n\r\n" + incomplete);
  } catch (...) {
    EndRun(false);  // the worker ends on any other exception, after its closing lines
    throw;
  }
  EndRun(windowClosesItself);
}

void UpdateRun::EndRun(bool windowClosesItself) {
  ReleaseInstallationLock();
  // Whatever ends the process next (the window closing, the session ending), the log is on disk.
  logFile_.Flush();
  reporter_.RunClosing(windowClosesItself);
}

void UpdateRun::ReleaseInstallationLock() {
  if (!installationLock_.IsValid()) return;
  ::ReleaseMutex(installationLock_.Get());
  installationLock_.Reset();
}
