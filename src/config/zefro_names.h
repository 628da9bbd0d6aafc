// The names that Zefro and the updater share: the registry values through which Zefro hands over an
// update and learns how it ended, the release manifest and its sections, the language choice, and
// Zefro's running marker.
// Zefro writes or reads each of them: a change here is a change of what Zefro must speak.
#pragma once

#include <cwchar>
#include <string>

namespace zefro {

// Below HKEY_CURRENT_USER\Software\Zefro.
inline constexpr wchar_t kUpdatesKey[] = L"\\Updates";
inline constexpr wchar_t kExecPathValue[] = L"ExecPath";    // where Zefro is installed
inline constexpr wchar_t kFilesPathValue[] = L"FilesPath";  // where the release was downloaded
inline constexpr wchar_t kZefro64Value[] = L"zefro64_exepath";
inline constexpr wchar_t kAscomValue[] = L"ASCOM_exepath";
// One value per staged file, named after the file: its size in bytes.
inline constexpr wchar_t kFilesKey[] = L"\\Updates\\files";
// How the last run ended, written by the updater for Zefro to read at its next start; the only key
// the updater writes. Result holds a LastRunResult.
inline constexpr wchar_t kLastRunKey[] = L"\\Updates\\LastRun";
inline constexpr wchar_t kResultValue[] = L"Result";
inline constexpr wchar_t kFilesNotUpdatedValue[] = L"FilesNotUpdated";
// The text the user was shown: the run's first refusal or error box, then the end box's text when
// it says something else; empty when the run showed neither.
inline constexpr wchar_t kMessageValue[] = L"Message";
inline constexpr wchar_t kLogFileValue[] = L"LogFile";    // the run's log file, wherever it went
inline constexpr wchar_t kEndedValue[] = L"Ended";        // local time, YYYY-MM-DD HH:MM:SS
inline constexpr wchar_t kReasonValue[] = L"Reason";      // a LastRunReason
enum class LastRunResult : int {
  Complete = 0,    // every file updated, no error
  Incomplete = 1,  // files not updated, and no error
  Stopped = 2,     // the user closed the window before anything changed
  Error = 3,       // an error ended the run, with files not updated or not
  // Written right before the swap, whether or not a file then changes, and replaced by the run's
  // own ending: found at Zefro's start, the run was cut short while it changed the installation.
  Began = 4,
};
// Why a run ended as it did, so that Zefro need not read sentences: the kind of the first refusal
// or error box of the run, else of the error that ended it, else of the first file not updated;
// None after a complete run, a stop with no box before it, and while a run is under way (Began).
// The numbers never change: Zefro's releases compare them. A new kind takes a new number. Another
// update in progress has none: that updater writes no LastRun, so as never to speak over the other.
enum class LastRunReason : int {
  None = 0,
  // The hand-over or the installation refused before anything changed (Result 3).
  RegistryFolderMissing = 1,    // ExecPath or FilesPath missing, empty, relative or not a folder
  ElevatedFolderRefused = 2,    // elevated, ExecPath is not the updater's own folder as the system names it
  RunningMarkerUnusable = 3,    // the running marker's name is held by an object of another kind
  ManifestUnreadable = 4,       // current_release.txt missing or unreadable
  ManifestNotSigned = 5,        // a signed updater and a manifest not signed by its publisher
  SignedBeforeInstalled = 6,    // a signed updater and a release signed before the installed one
  KeptSignatureNotWritten = 7,  // the installed release's kept signature could not be written
  KeptSignatureUnreadable = 8,  // the installed release's kept signature is there and could not be read
  // Zefro's restart (Result 3).
  ZefroNotFound = 10,           // no zefro.exe to restart
  ZefroNotStarted = 11,         // the shell could not start zefro.exe
  ZefroLeftToTheUser = 12,      // elevated, no shell with the user's rights could start Zefro
  // Anything else that ended the run (Result 3).
  SystemError = 18,             // an error of the system, named in Message
  UnexpectedFailure = 19,       // a failure of no known kind; Message is empty
  // Files not updated (Result 1, or with an error 3).
  FileInUse = 20,               // another program held it at its turn (Continue in the box, or held alone)
  SizeRefused = 21,             // its size is not the recorded one, or changed after the check
  StagedFileMissing = 22,       // the staged file vanished before its turn
  SignatureRefused = 23,        // a signed updater and a program not signed with its certificate
  ChecksumRefused = 24,         // a signed updater and a file whose SHA-256 is not the manifest's
  FileNotReplaced = 25,         // any other failure: the copy, the backup, the disk
  DeletionFailed = 26,          // a file listed for deletion that could not be deleted
  FileNotWhereNamed = 27,       // a file listed for deletion is a reparse point, or not where named
  ZefroRefusedInstalledRestarted = 28,  // the release's zefro.exe refused or missing: the installed Zefro restarted
};
inline constexpr wchar_t kLangKey[] = L"\\Lang";
inline constexpr wchar_t kLangValue[] = L"Lang_selected";
inline constexpr wchar_t kEnglishSelected[] = L"US";

// The release manifest, in the staging folder, and its sections.
inline constexpr wchar_t kManifestName[] = L"current_release.txt";
inline constexpr wchar_t kLocalFilesSection[] = L"[LocalFiles]";
inline constexpr wchar_t kExtraLocalFilesSection[] = L"[ExtraLocalFiles]";
inline constexpr wchar_t kDeleteLocalFilesSection[] = L"[DeleteLocalFiles]";
inline constexpr wchar_t kSectionEnd[] = L"[end]";
// The SHA-256 of every staged file, as sha256sum prints it; a signed updater requires it.
inline constexpr wchar_t kSha256Section[] = L"[Sha256]";
// The manifest's detached CMS signature lies beside it, under its name followed by this.
inline constexpr wchar_t kSignatureSuffix[] = L".p7s";
// An entry starting with one of these goes into the 64-bit edition's folder or ASCOM's.
inline constexpr wchar_t kZefro64Prefix[] = L"{ZEFRO64}";
inline constexpr wchar_t kAscomPrefix[] = L"{ASCOM}";

// Zefro's executable, as the release names it and under the spelling its marker may use, and the
// 64-bit edition's default place.
inline constexpr wchar_t kExeName[] = L"zefro.exe";
inline constexpr wchar_t kExeNameCapital[] = L"Zefro.exe";
inline constexpr wchar_t kDefault64Exe[] = L"C:\\Program Files\\Zefro_v10\\zefro.exe";
inline constexpr wchar_t kDefault64Folder[] = L"C:\\Program Files\\Zefro_v10\\";

// While it runs, Zefro holds a named file mapping called after its executable's full path with
// every backslash removed.
inline std::wstring RunningMarkerName(const std::wstring& exePath) {
  std::wstring name;
  for (wchar_t c : exePath)
    if (c != L'\\') name += c;
  return name;
}

// While it installs, an updater holds a named mutex called after the installation folder's volume
// serial number and file index (each in hexadecimal), so that every spelling of the folder gives
// the same name: one update at a time per installation, whoever started it.
inline std::wstring InstallationLockName(unsigned long volumeSerial, unsigned long long folderIndex) {
  wchar_t name[64];
  std::swprintf(name, 64, L"Global\\ZefroUpdate-%08lX-%016llX", volumeSerial, folderIndex);
  return name;
}

}  // namespace zefro
