// The run frame: the steps, the closing lines and the report of the error that ended the steps.
#include "engine/update_run.h"

#include "ids.h"
#include "config/zefro_names.h"
#include "engine/last_run.h"
#include "platform/datetime.h"
#include "platform/elevation.h"
#include "platform/errors.h"
#include "platform/file_holders.h"
#include "platform/resources.h"
#include "platform/signature.h"
#include "platform/text.h"
#include "platform/textfile.h"

#include <algorithm>
#include <exception>
#include <optional>

using platform::LoadResString;

namespace {

bool Elevated(const RunServices& services) {
  return services.isElevated ? services.isElevated() : platform::RunsElevated();
}

// Elevated, the folder of the image that runs (of the updater that a test names), held for the run.
std::optional<AnchoredFolder> AnchorOwnFolder(const RunServices& services) {
  if (!Elevated(services)) return std::nullopt;
  return AnchorImageFolder(services.updaterFile.empty() ? RunningImagePath() : services.updaterFile);
}

// Elevated, the log is written only into the anchored folder: a name that the user's programs can
// re-point would carry an administrator's writes elsewhere. Without it there is no log file.
std::wstring ChooseLogFilePath(RunServices& services, const std::optional<AnchoredFolder>& own) {
  if (services.logFileName.empty()) services.logFileName = L"update_" + TimeStampText() + L".log";
  std::wstring folder = services.logFolder;
  if (folder.empty()) {
    if (Elevated(services) && !own) return {};
    folder = own ? own->path : platform::ExtractFilePath(platform::ProgramFileName());
  }
  AddTrailingBackslash(folder);
  return folder + services.logFileName;
}

}  // namespace

UpdateRun::UpdateRun(RunReporter& reporter, RegistryStore& settings, RunServices services)
    : reporter_(reporter), settings_(settings), services_(std::move(services)), ownFolder_(AnchorOwnFolder(services_)),
      logFile_(ChooseLogFilePath(services_, ownFolder_)) {
  // Held as the run's other folders are: let go after the last change, for the restarted Zefro.
  if (ownFolder_) held_.Keep(ownFolder_->path, std::move(ownFolder_->held));
  if (!services_.updaterFile.empty()) HoldNamedUpdaterFile();
}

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
  StartChanging();
}

bool UpdateRun::ZefroWaitedForBeforeFirstChange() {
  if (changing_) return false;
  if (lastLook_ && lastLook_()) return true;
  StartChanging();
  return false;
}

bool UpdateRun::ZefroCameBackAndWasWaitedFor() { return !changing_ && lastLook_ && lastLook_(); }

void UpdateRun::StartChanging() {
  AllowCancel(false);
  // First of what the first change brings: a kept copy that cannot be written ends the run here,
  // with nothing changed, and nothing may then be claimed as begun.
  KeepInstalledRelease();
  changing_ = true;
  // From here on, LastRun says that the installation is being changed.
  WriteChangesBegun();
}

void UpdateRun::WriteChangesBegun() {
  // Nothing to tell yet but the time and the files already refused: Message and Reason wait for
  // the run's own ending.
  LastRun began;
  began.result = zefro::LastRunResult::Began;
  began.filesNotUpdated = filesNotUpdated;
  WriteLastRunValues(began, RegistryStore::Durability::Flushed);
}

void UpdateRun::LockInstallation(const std::wstring& installFolder) {
  try {
    TakeInstallationLock(installFolder);
  } catch (...) {
    // Without the lock, another run may be installing here: its outcome is the one to keep.
    WriteNoOutcome();
    throw;
  }
}

void UpdateRun::TakeInstallationLock(const std::wstring& installFolder) {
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

std::optional<std::wstring> UpdateRun::UpdaterFolderAsTheSystemNamesIt() const {
  if (!ownFolder_) return std::nullopt;
  return ownFolder_->path;
}

bool UpdateRun::RunsElevated() const { return Elevated(services_); }

std::wstring UpdateRun::UpdaterFolder() const {
  const std::wstring named =
      platform::ExtractFilePath(services_.updaterFile.empty() ? platform::ProgramFileName() : services_.updaterFile);
  if (!RunsElevated()) return named;
  // Elevated, only the anchored folder: no name is followed in its place.
  if (!ownFolder_) throw platform::Exception(LoadResString(IDS_ELEVATED_OWN_FOLDER_ONLY) + named);
  std::wstring own = ownFolder_->path;
  AddTrailingBackslash(own);
  return own;
}

// A dry run, under a debugger, probes, reads and logs everything but changes no installed file
// (deletions aside) and starts nothing.
bool UpdateRun::IsDryRun() const {
  return services_.isDryRun ? services_.isDryRun() : ::IsDebuggerPresent() != FALSE;
}

LaunchResult UpdateRun::Launch(const std::wstring& file, const std::wstring& folder) {
  // A run made without a launcher has no way to the user's rights: it must not start Zefro with its own.
  if (!services_.launch) return LaunchResult::LeftToTheUser();
  return services_.launch(file, folder);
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

std::wstring EndBoxText(const std::wstring& errorMessage, const std::wstring& incompleteSentence) {
  if (errorMessage.empty()) return incompleteSentence;
  // One box says all that went wrong.
  return incompleteSentence.empty() ? errorMessage : errorMessage + L"\r\n\r\n" + incompleteSentence;
}

std::wstring UpdateRun::IncompleteSentence() const {
  if (filesNotUpdated == 0) return {};
  return platform::FormatText(LoadResString(IDS_UPDATE_INCOMPLETE),
                              {std::to_wstring(filesNotUpdated), logFile_.Path()});
}

void UpdateRun::ShowMessage(const std::wstring& text, zefro::LastRunReason reason) {
  if (firstBox_.empty()) {
    firstBox_ = text;
    firstBoxReason_ = reason;
  }
  reporter_.ShowMessage(text);
}

void UpdateRun::FileNotUpdated(zefro::LastRunReason reason) {
  ++filesNotUpdated;
  if (firstFileReason_ == zefro::LastRunReason::None) firstFileReason_ = reason;
}

void UpdateRun::WriteOutcome(zefro::LastRunResult result, const std::wstring& endText,
                             zefro::LastRunReason errorReason) {
  using zefro::LastRunReason;
  LastRun outcome;
  outcome.result = result;
  // Zefro reads the same reason first whether it reads Message or Reason.
  // A stop leads with a box's reason only: the files it left were the user's choice.
  outcome.reason = result == zefro::LastRunResult::Complete ? LastRunReason::None
                   : firstBoxReason_ != LastRunReason::None ? firstBoxReason_
                   : result == zefro::LastRunResult::Error  ? errorReason
                   : result == zefro::LastRunResult::Stopped ? LastRunReason::None
                                                            : firstFileReason_;
  outcome.filesNotUpdated = filesNotUpdated;
  // The end box of a refused manifest names only what its refusal left behind (no zefro.exe to
  // start): the reason comes from the box that refused.
  outcome.message = firstBox_.empty() || firstBox_ == endText ? endText
                    : endText.empty()                         ? firstBox_
                                                              : firstBox_ + L"\r\n\r\n" + endText;
  WriteLastRunValues(outcome, RegistryStore::Durability::Written);
}

void UpdateRun::WriteLastRunValues(LastRun outcome, RegistryStore::Durability durability) {
  if (!outcomeWanted_ || IsDryRun()) return;
  outcome.logFile = logFile_.Exists() ? logFile_.Path() : std::wstring();
  outcome.ended = platform::Now();
  const LONG error = WriteLastRun(settings_, outcome, durability);
  if (error == ERROR_SUCCESS) return;
  std::wstring reason = platform::SystemErrorText(static_cast<DWORD>(error));
  if (reason.empty()) reason = std::to_wstring(error);
  Log(LoadResString(IDS_LAST_RUN_NOT_WRITTEN) + reason);
}

void UpdateRun::WriteOutcomeBeforeZefroStarts() {
  WriteOutcome(filesNotUpdated > 0 ? zefro::LastRunResult::Incomplete : zefro::LastRunResult::Complete,
               EndBoxText(L"", IncompleteSentence()));
  outcomeWrittenBeforeStart_ = true;
}

namespace {

// The message of the error that ended the steps, when it is one that the run reports.
std::optional<std::wstring> ReportedErrorOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::Exception& e) {
    return e.Message();
  } catch (...) {
    return std::nullopt;
  }
}

// The kind of the error that ended the steps, for LastRun's Reason.
zefro::LastRunReason ReasonOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RunError& e) {
    return e.Reason();
  } catch (const platform::Exception&) {
    return zefro::LastRunReason::SystemError;
  } catch (...) {
    return zefro::LastRunReason::UnexpectedFailure;
  }
}

}  // namespace

void UpdateRun::Run(const Steps& steps) {
  filesInstalled = 0;
  filesNotUpdated = 0;
  outcomeWrittenBeforeStart_ = false;
  firstBox_.clear();
  firstBoxReason_ = zefro::LastRunReason::None;
  firstFileReason_ = zefro::LastRunReason::None;
  std::wstring fallbackFolder = services_.logFallbackFolder;
  // The temporary folder is the user's: elevated, the log never goes there.
  if (fallbackFolder.empty() && !RunsElevated()) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n > 0 && n <= MAX_PATH) fallbackFolder.assign(temp, n);
  }
  AddTrailingBackslash(fallbackFolder);
  if (logFile_.Open(fallbackFolder)) Log(LoadResString(IDS_LOG_WRITTEN_TO) + logFile_.Path());

  bool windowClosesItself = false;
  try {
    std::exception_ptr failure;
    bool zefroStarted = false;
    bool stopped = false;
    bool closesAfterStop = false;
    bool anotherUpdate = false;
    try {
      zefroStarted = steps(*this);
    } catch (const RunStopped& stop) {
      stopped = true;
      closesAfterStop = stop.windowClosesItself;
    } catch (const AnotherUpdateInProgress&) {
      anotherUpdate = true;  // the outcome is the other run's to tell: the lock wrote none
    } catch (...) {
      failure = std::current_exception();
    }
    // From here on a close request waits for the end: the closing lines and the end box.
    if (cancelAllowed_) {
      cancelAllowed_ = false;
      reporter_.AllowCancel(false);
    }
    const std::optional<std::wstring> error = failure ? ReportedErrorOf(failure) : std::nullopt;
    const std::wstring incomplete = IncompleteSentence();
    // A stopped run shows no box: the user asked for the end. A failure of no kind the run reports
    // shows none either, and leaves no message the user never saw.
    const std::wstring endBox = stopped || (failure && !error) ? std::wstring() : EndBoxText(error.value_or(L""), incomplete);
    // A Zefro that was started has read what was written before its start, which still holds.
    if (!zefroStarted || !outcomeWrittenBeforeStart_) {
      using zefro::LastRunResult;
      const LastRunResult result = failure   ? LastRunResult::Error
                                   : stopped ? LastRunResult::Stopped
                                   : incomplete.empty() ? LastRunResult::Complete
                                                        : LastRunResult::Incomplete;
      WriteOutcome(result, endBox, failure ? ReasonOf(failure) : zefro::LastRunReason::None);
    }
    if (stopped) Log(LoadResString(IDS_STOPPED));
    if (anotherUpdate) {
      const std::wstring text = LoadResString(IDS_ANOTHER_UPDATE_RUNNING);
      Log(text);
      reporter_.ShowStatus(text);
    }
    Log(LoadResString(IDS_FILES_COPIED) + std::to_wstring(filesInstalled));
    if (filesNotUpdated > 0) Log(LoadResString(IDS_FILES_NOT_UPDATED) + std::to_wstring(filesNotUpdated));
    Log(LoadResString(IDS_FINISHED) + L"\r\n");
    held_.Clear();  // not while the end box waits for the user
    ReleaseInstallationLock();
    // With files not updated, the window stays open on the error, even though Zefro was started.
    windowClosesItself = (zefroStarted && filesNotUpdated == 0) || anotherUpdate || closesAfterStop;
    reporter_.ShowProgress(endBox.empty() && !failure ? platform::TaskbarState::NoProgress
                                                      : platform::TaskbarState::Failed);
    if (failure && !error) std::rethrow_exception(failure);
    if (!endBox.empty()) {
      reporter_.ShowStatus(ErrorStatusText(error ? *error : incomplete));
      reporter_.ShowMessage(endBox);
    }
  } catch (const platform::Exception& e) {
    // Only a report of the closing itself can fail here.
    reporter_.ShowStatus(ErrorStatusText(e.Message()));
    reporter_.ShowMessage(e.Message());
  } catch (...) {
    EndRun(false);  // the worker ends on any other exception, after its closing lines
    throw;
  }
  EndRun(windowClosesItself);
}

void UpdateRun::EndRun(bool windowClosesItself) {
  ReleaseInstallationLock();
  held_.Clear();
  // Whatever ends the process next (the window closing, the session ending), the log is on disk.
  logFile_.Flush();
  reporter_.RunClosing(windowClosesItself);
}

void UpdateRun::ReleaseInstallationLock() {
  if (!installationLock_.IsValid()) return;
  ::ReleaseMutex(installationLock_.Get());
  installationLock_.Reset();
}
