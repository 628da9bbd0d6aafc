// The run frame: the steps, the closing lines and the report of the error that ended the steps.
#include "engine/update_run.h"

#include "ids.h"
#include "engine/launch.h"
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

ProgramSignatureRule& UpdateRun::SignatureRule() {
  if (signatureRule_) return *signatureRule_;
  UpdaterImage updater;
  if (services_.updaterFile.empty()) {
    updater.path = platform::ProgramFileName();
    updater.file = platform::OwnProgramFile();
    // The image that runs, not its file: another program may lock or change the file meanwhile.
    updater.carriesSignature =
        services_.updaterCarriesSignature.value_or(platform::ImageCarriesSignature(::GetModuleHandleW(nullptr)));
  } else {
    updater.path = services_.updaterFile;
    updaterFileHeld_.Reset(::CreateFileW(updater.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    updater.file = updaterFileHeld_.Get();
    updater.carriesSignature = services_.updaterCarriesSignature.value_or(
        updaterFileHeld_.IsValid() && platform::CarriesSignature(updaterFileHeld_.Get()));
  }
  signatureRule_.emplace(updater);
  if (signatureRule_->UpdaterSignatureBroken()) Log(LoadResString(IDS_UPDATER_SIGNATURE_BROKEN));
  return *signatureRule_;
}

bool UpdateRun::ManifestAccepted(const std::string& manifest, const std::wstring& signatureFile) {
  const ProgramSignatureRule& rule = SignatureRule();
  // An unsigned updater never looks at a signature file.
  if (!rule.UpdaterSigned()) return rule.AcceptsManifest(manifest, nullptr);
  std::optional<std::string> signature;
  try {
    signature = platform::ReadFileBytes(signatureFile);
  } catch (const platform::Exception&) {
    // Missing or unreadable: the manifest is then as unsigned.
  }
  return rule.AcceptsManifest(manifest, signature ? &*signature : nullptr);
}

bool UpdateRun::ChecksumRefused(const std::optional<platform::Sha256Digest>& expected, HANDLE file) {
  if (!SignatureRule().UpdaterSigned()) return false;
  return !expected || platform::Sha256OfFile(file) != expected;
}

std::wstring UpdateRun::SignatureRefusal(const std::wstring& path, HANDLE file) {
  switch (SignatureRule().Check(path, file)) {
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
  Log(line);
  if (error == 0) error = SystemErrorBeingHandled();
  if (error != 0) {
    std::wstring reason = platform::SystemErrorText(error);
    if (reason.empty()) reason = std::to_wstring(error);
    Log(LoadResString(IDS_REASON) + reason);
  }
  const std::vector<std::wstring> holders =
      services_.programsHolding ? services_.programsHolding(files) : platform::ProgramsHoldingFiles(files);
  if (holders.empty()) return;
  std::wstring names;
  for (const std::wstring& holder : holders) names += (names.empty() ? L"" : L", ") + holder;
  Log(LoadResString(IDS_IN_USE_BY) + names);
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
  try {
    std::exception_ptr failure;
    bool zefroStarted = false;
    bool stopped = false;
    try {
      zefroStarted = steps(*this);
    } catch (const RunStopped&) {
      stopped = true;
    } catch (...) {
      failure = std::current_exception();
    }
    // With files not updated, the window stays open on the error, even though Zefro was started.
    reporter_.RunClosing(zefroStarted && filesNotUpdated == 0);
    if (stopped) Log(LoadResString(IDS_STOPPED));
    Log(LoadResString(IDS_FILES_COPIED) + std::to_wstring(filesInstalled));
    if (filesNotUpdated > 0) {
      Log(LoadResString(IDS_FILES_NOT_UPDATED) + std::to_wstring(filesNotUpdated));
      incomplete = platform::FormatText(LoadResString(IDS_UPDATE_INCOMPLETE),
                                        {std::to_wstring(filesNotUpdated), logFile_.Path()});
    }
    Log(LoadResString(IDS_FINISHED) + L"\r\n");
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
  }
}
