// One update run and what it works with. The run knows nothing of windows or threads: it reports
// to a RunReporter and asks its services for pauses, the dry-run answer, launches and stops. The
// steps that make up a run are functions of it, one header each: sequence.h (the order), detection.h
// (waiting for Zefro), manifest.h (what to install), files.h (the file primitives), file_exchange.h
// (installing a release's files), launch.h (restarting Zefro). The run includes none of them:
// whoever makes it gives it its services.
#pragma once

#include "config/registry_store.h"
#include "config/zefro_names.h"
#include "engine/last_run.h"
#include "engine/log_file.h"
#include "engine/paths.h"
#include "engine/program_signatures.h"
#include "engine/run_reporter.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/sha256.h"
#include "platform/win.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a launch of Zefro did.
struct LaunchResult {
  LaunchResult(intptr_t code = 0) : code(code) {}
  // Nothing was started: only the updater's own rights could have started Zefro, and those are not
  // the user's.
  static LaunchResult LeftToTheUser() {
    LaunchResult result;
    result.leftToTheUser = true;
    return result;
  }
  intptr_t code;               // as ShellExecuteW returns it: above 32, started
  bool leftToTheUser = false;
};
// Starts a program with the user's own rights.
using ShellLauncher = std::function<LaunchResult(const std::wstring& file, const std::wstring& folder)>;

// Which programs hold one of the files, each as "name (process id)".
using HolderQuery = std::function<std::vector<std::wstring>(const std::vector<std::wstring>& files)>;

struct RunServices {
  std::function<void(DWORD ms)> pause;      // the waits of the run; empty: Sleep, cut short by a stop
  std::function<bool()> isDryRun;           // empty: whether a debugger is attached
  std::function<bool()> isElevated;         // empty: whether the process runs elevated
  ShellLauncher launch;                     // empty: nothing is started, Zefro is left to the user
  std::function<bool()> stopRequested;      // empty: never
  HolderQuery programsHolding;              // empty: the Restart Manager
  std::wstring logFolder;                   // empty: the program's own folder
  std::wstring logFallbackFolder;           // empty: the user's temporary folder
  std::wstring logFileName;                 // empty: update_<time the run was made>.log
  // The updater's own file (its signature, its folder); empty: the very file of the running image,
  // opened by the name the system gave the image (OpenRunningImageFile). A file named here is held
  // as start-up holds the program's own, when the run is made, and its bytes stand for the image:
  // one that exists but cannot be read then (another program holds it alone) counts as carrying a
  // signature, which fails closed as a signed updater that cannot read itself does. One that does
  // not exist stands for an unsigned updater.
  std::wstring updaterFile;
  // Whether the updater's image has a certificate table; empty: read from the running program's
  // image in memory, or from the bytes of updaterFile.
  std::optional<bool> updaterCarriesSignature;
};

// Thrown by a step when a stop was asked for before anything changed on disk: the run then ends
// quietly, with "Stoppé !" and its closing lines, and no error.
struct RunStopped {
  // The user stopped it from a box rather than by closing the window: the window then closes itself.
  bool windowClosesItself = false;
};

// An error that ends the run, with the kind that LastRun's Reason gives Zefro; any other
// platform::Exception that ends a run is a SystemError.
class RunError : public platform::Exception {
 public:
  RunError(zefro::LastRunReason reason, std::wstring message)
      : platform::Exception(std::move(message)), reason_(reason) {}
  zefro::LastRunReason Reason() const { return reason_; }

 private:
  zefro::LastRunReason reason_;
};

// Thrown when another updater is installing into the same folder: the run changes nothing, starts
// nothing, shows no box, and its window closes by itself after the closing lines.
struct AnotherUpdateInProgress {};

class UpdateRun {
 public:
  // The steps of a run; true when they started Zefro again.
  using Steps = std::function<bool(UpdateRun&)>;

  UpdateRun(RunReporter& reporter, RegistryStore& settings, RunServices services = {});

  // Opens the log file (in the fallback folder when its own folder refuses it), runs `steps`, writes
  // LastRun unless Zefro was started after WriteOutcomeBeforeZefroStarts, then the closing lines,
  // then reports the error that ended the steps and the files that were not updated, if any, on the
  // status line and in one message box. An exception other than platform::Exception leaves after
  // the closing lines (LastRun then says Error, with no message).
  void Run(const Steps& steps);

  // A line in the log view and the log file.
  void Log(const std::wstring& text);
  // Why a signed updater refuses the copy of a staged file at `path`, read through `file`; empty
  // when it may be installed. The updater's own signature is checked once, when the run first needs
  // it (here, or for the manifest).
  std::wstring SignatureRefusal(const std::wstring& path, HANDLE file);
  // Whether the manifest of these bytes may be read: a signed updater reads only a manifest whose
  // detached signature, in `signatureFile`, is made with its own certificate over these bytes, and
  // signed no earlier than the release installed last (see KeepInstalledRelease).
  // A kept signature that is there and cannot be read (logged, with who holds it) refuses the
  // manifest: taken for absent, it would let an older release in.
  enum class ManifestVerdict { Accepted, NotSigned, SignedBeforeInstalled, KeptSignatureUnreadable };
  ManifestVerdict CheckManifest(const std::string& manifest, const std::wstring& signatureFile);
  // Right before the first change of an installed file or backup of a signed release, whether the
  // run then completes or not: its signature is kept in the updater's folder, against which later
  // releases' signing times are compared, so that a release staged after an incomplete run cannot
  // bring back an older one. A kept copy signed later than this release stays. A copy that cannot
  // be written, or a kept one that cannot be read, is logged and throws RunError
  // (KeptSignatureNotWritten, KeptSignatureUnreadable) with the box's text: nothing has changed
  // then. An unsigned updater and a dry run keep nothing.
  void KeepInstalledRelease();
  // True when a signed updater refuses the copy of a staged file read through `file`: its SHA-256 is
  // not `expected`, or the manifest gave none for it. An unsigned updater refuses nothing.
  bool ChecksumRefused(const std::optional<platform::Sha256Digest>& expected, HANDLE file);
  // True when the updater is signed: a file counts as the release's only at the release's checksum.
  bool ChecksumsRequired();
  // A failure line, then the system's reason when an error code is known (`error`, else that of the
  // EOSError being handled), then the programs that hold any of `files`, when the system can tell.
  void LogFailure(const std::wstring& line, const std::vector<std::wstring>& files, DWORD error = 0);
  // The same, with the holders asked for when the failure happened (ProgramsHolding), for a failure
  // found earlier than its lines are written.
  void LogFailure(const std::wstring& line, DWORD error, const std::vector<std::wstring>& holders);
  // The programs that hold any of `files`, each as "name (process id)", when the system can tell.
  std::vector<std::wstring> ProgramsHolding(const std::vector<std::wstring>& files) const;
  void ShowStatus(const std::wstring& text) { reporter_.ShowStatus(text); }
  // A box of a refusal or an error: the first one of the run is the reason LastRun gives first, in
  // Message and as its Reason.
  void ShowMessage(const std::wstring& text, zefro::LastRunReason reason);
  // One more file not updated; the first one's kind is LastRun's Reason when no box or error came
  // before it.
  void FileNotUpdated(zefro::LastRunReason reason);
  // A box that warns of something that does not keep the run from going on.
  void ShowWarning(const std::wstring& text) { reporter_.ShowMessage(text); }
  RunReporter& Reporter() { return reporter_; }
  RegistryStore& Settings() { return settings_; }

  void Pause(DWORD ms);
  bool IsDryRun() const;
  bool RunsElevated() const;
  // The folder of the running updater (of `updaterFile` when a test names one), with its final
  // backslash; elevated, the anchored folder, and platform::Exception when there is none.
  std::wstring UpdaterFolder() const;
  // Elevated, the folder of the image that runs (QueryFullProcessImageNameW, or `updaterFile`),
  // held since the run was made, as the system names it, without a final backslash; nothing when
  // not elevated, or when that folder's final path was not the image's folder (AnchorImageFolder).
  std::optional<std::wstring> UpdaterFolderAsTheSystemNamesIt() const;
  // The folders held open until the run's end, so that none can be turned into a link meanwhile.
  HeldFolders& Held() { return held_; }
  void HoldUntilTheEnd(const std::wstring& path, platform::UniqueHandle folder) { held_.Keep(path, std::move(folder)); }
  LaunchResult Launch(const std::wstring& file, const std::wstring& folder);
  bool StopRequested() const { return services_.stopRequested && services_.stopRequested(); }
  // While allowed, a close request stops the run (nothing has changed on disk yet). Ending the
  // permission throws RunStopped when a stop was asked for before it ended.
  void AllowCancel(bool allowed);

  // Takes the installation's lock, held until the closing lines are written, so that one updater at
  // a time installs into `installFolder` (however it is spelled). A lock left by a killed updater
  // is free. Throws AnotherUpdateInProgress when another updater holds it, EOSError when the lock
  // cannot be made at all; either way the run then writes no LastRun.
  void LockInstallation(const std::wstring& installFolder);
  // What must be true right before the first change of an installed file or backup: `look` (Zefro
  // has not come back; true when it had and was waited for) runs then, and only then does the
  // cancel window end.
  void SetLastLookBeforeChanges(std::function<bool()> look) { lastLook_ = std::move(look); }
  // Called by a step right before it changes an installed file or backup; the first call runs the
  // last look, ends the cancel window (throwing RunStopped when a stop was asked for) and writes
  // LastRun's Result 4 (WriteChangesBegun).
  void BeforeFirstChange();
  // The last look, for a step that read the installation before it: true when Zefro had come back
  // and was waited for, so that what the step read may have changed and the cancel window stays
  // open; false once the window has ended, as BeforeFirstChange ends it.
  bool ZefroWaitedForBeforeFirstChange();
  // The last look alone, for a step about to read the installation again (after a box, say): true
  // when Zefro had come back and was waited for. The cancel window stays open, and the look runs
  // again before the first change.
  bool ZefroCameBackAndWasWaitedFor();
  // Writes how the run has gone so far to LastRun, so that the Zefro about to be started reads this
  // run's outcome: complete, or incomplete with the end box's sentence. Run writes it again at the
  // end when Zefro was not started after all. A dry run writes nothing.
  void WriteOutcomeBeforeZefroStarts();
  // Leaves LastRun as it is, whatever the run does from now on: for a run that must not speak over
  // another one's outcome.
  void WriteNoOutcome() { outcomeWanted_ = false; }

  int32_t filesInstalled = 0;
  // Files tried and not in place at the end of their installation, and failed deletions.
  int32_t filesNotUpdated = 0;
  const std::wstring& LogFileName() const { return services_.logFileName; }
  // Where the log is written: beside the updater, or in the fallback folder.
  const std::wstring& LogFilePath() const { return logFile_.Path(); }

 private:
  // The end box's sentence about the files not updated; empty when there are none.
  std::wstring IncompleteSentence() const;
  // What comes right before the first change: the cancel window ends for good, the release's
  // signature is kept (or the run stops there), and LastRun says that the run began changing the
  // installation.
  void StartChanging();
  // Writes LastRun's Result 4 and its time, flushed to the hive, so that a kill, a crash or a power
  // cut from here on leaves it for Zefro; the run's own ending replaces it.
  void WriteChangesBegun();
  // Writes LastRun, unless this is a dry run or a run told to write none. `endText` is the end
  // box's text; the message leads with the reason the user was shown first, and so does the Reason:
  // the first box's, else `errorReason` after an error, else the first file's not updated.
  void WriteOutcome(zefro::LastRunResult result, const std::wstring& endText,
                    zefro::LastRunReason errorReason = zefro::LastRunReason::None);
  // Writes `outcome` with the log file and the time, unless this is a dry run or a run told to
  // write none; a failure is logged.
  void WriteLastRunValues(LastRun outcome, RegistryStore::Durability durability);

  RunReporter& reporter_;
  RegistryStore& settings_;
  RunServices services_;
  // Elevated, the folder of the running image, held from the run's making until the last change
  // (among held_): the anchor that the installation folder, the log and the kept signature are
  // named from. Nothing when not elevated or when it could not be anchored.
  std::optional<AnchoredFolder> ownFolder_;
  LogFile logFile_;
  bool cancelAllowed_ = false;
  bool changing_ = false;  // the first change of an installed file or backup has begun
  std::function<bool()> lastLook_;
  platform::UniqueHandle installationLock_;  // owned by this run's thread while held
  bool outcomeWanted_ = true;
  bool outcomeWrittenBeforeStart_ = false;
  std::wstring firstBox_;  // the first refusal or error box of the run
  zefro::LastRunReason firstBoxReason_ = zefro::LastRunReason::None;
  zefro::LastRunReason firstFileReason_ = zefro::LastRunReason::None;  // of the first file not updated
  // The rule, made when first needed; the updater's own signature is checked then.
  ProgramSignatureRule& SignatureRule();
  std::optional<ProgramSignatureRule> signatureRule_;
  platform::UniqueHandle updaterFileHeld_;  // updaterFile, held from the run's making
  bool updaterFileCarriesSignature_ = false;  // what updaterFile's bytes said then
  HeldFolders held_;
  void HoldNamedUpdaterFile();
  // Reads the kept signature into `kept` (nothing when there is none); false, logged with the
  // programs that hold it, when it is there and cannot be read.
  bool ReadKeptSignature(std::optional<std::string>& kept);
  std::string acceptedSignature_;  // the signature of the manifest that a signed updater accepted
  uint64_t acceptedSigningTime_ = 0;  // and its signing time

  void TakeInstallationLock(const std::wstring& installFolder);
  void ReleaseInstallationLock();
  // After the closing lines and the end box: the lock let go, the log on disk, the window told.
  void EndRun(bool windowClosesItself);
};

// The text of the end box: the error's message, the sentence about the files not updated, or both
// (a blank line between them); empty when there is neither.
std::wstring EndBoxText(const std::wstring& errorMessage, const std::wstring& incompleteSentence);

// The status line shown for the run's error: "Erreur : " + message, cut to 60 characters.
std::wstring ErrorStatusText(const std::wstring& message);
