// The look for files in use: the probe of each file, the look before the swap and the box's text.
#include "engine/files_in_use.h"

#include "ids.h"
#include "engine/file_exchange.h"
#include "engine/files.h"
#include "engine/paths.h"
#include "platform/handles.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <algorithm>
#include <map>
#include <optional>

using platform::FileExists;
using platform::LoadResString;

namespace {

ProbeClearingRefusal g_clearingRefusal;

// Not in the headers for the Windows version this program is built for; Windows 10 1809 and
// later take them.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
struct DispositionInfoEx {
  DWORD flags;
};

bool FlagRefused(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// The second name of a probed file, beside it: <file>.update-probe.
std::wstring ProbeName(const std::wstring& path) { return path + kProbeSuffix; }

// `name` opened without following a reparse point, when it is a name of the file `of`: the handle
// is what the name is checked and removed through, so that no other file can take the name between
// the two. The second name lies in the probed file's own folder, on its volume, so the file index
// tells (the volume's serial number costs Wine a query of the volume each time).
platform::UniqueHandle OpenIfANameOf(const std::wstring& name, uint64_t of, DWORD access) {
  platform::UniqueHandle link(::CreateFileW(name.c_str(), access | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!link.IsValid() || FileIndexOf(link.Get()) != of) return {};
  return link;
}

// Removes the second name of the file `of`, read-only or not; a file that took that name since is
// not the probe's and stays. Where the system cannot remove a name of a mapped image (Wine; Windows
// without the extended disposition), the name stays until the next probe of the file.
void RemoveSecondName(const std::wstring& name, uint64_t of) {
  const platform::UniqueHandle link = OpenIfANameOf(name, of, DELETE);
  if (!link.IsValid()) return;
  DispositionInfoEx remove = {kDispositionDelete | kDispositionIgnoreReadOnly};
  if (::SetFileInformationByHandle(link.Get(), kFileDispositionInfoEx, &remove, sizeof remove)) return;
  FILE_DISPOSITION_INFO plain = {TRUE};
  ::SetFileInformationByHandle(link.Get(), FileDispositionInfo, &plain, sizeof plain);
}

// Gives the file open as `file`, whose index is `of`, its second name `secondName`, through that
// handle. One already there that is a name of the same file (an earlier probe could not remove a
// loaded program's) keeps it as well as a new one would; any other file of that name is not the
// run's to remove, and the file is then not probed (ERROR_ALREADY_EXISTS).
bool MakeSecondName(HANDLE file, const std::wstring& secondName, uint64_t of) {
  if (GiveSecondName(file, secondName)) return true;
  const DWORD error = ::GetLastError();
  if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return false;
  if (OpenIfANameOf(secondName, of, 0).IsValid()) return true;
  ::SetLastError(ERROR_ALREADY_EXISTS);
  return false;
}

// Marks the file open as `handle` for deletion and clears the mark at once. Windows and Wine refuse
// the mark for a file that a program has mapped (a loaded DLL): that refusal is the answer. A
// read-only file is marked with the flag that ignores the attribute, never by clearing it (another
// name of the file would see the change). The probe is Unknown where the flag is refused.
struct Marked {
  Probe probe;
  bool markLeft = false;  // the mark could not be cleared: closing the handle deletes the name
};
Marked MarkAndClear(HANDLE handle, const std::wstring& path, bool readOnly) {
  if (readOnly) {
    DispositionInfoEx mark = {kDispositionDelete | kDispositionIgnoreReadOnly};
    if (!::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &mark, sizeof mark)) {
      const DWORD error = ::GetLastError();
      if (FlagRefused(error)) return {{ProbeFound::ReadOnlyNotKnown, error}};
      return {error == ERROR_ACCESS_DENIED ? Probe{ProbeFound::Held, error} : Probe{}};
    }
  } else {
    FILE_DISPOSITION_INFO mark = {TRUE};  // its one member, which the headers rename
    if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &mark, sizeof mark)) {
      const DWORD error = ::GetLastError();
      return {error == ERROR_ACCESS_DENIED ? Probe{ProbeFound::Held, error} : Probe{}};
    }
  }
  FILE_DISPOSITION_INFO keep = {FALSE};
  const DWORD refused = g_clearingRefusal ? g_clearingRefusal(path) : 0;
  const bool cleared = refused == 0 && ::SetFileInformationByHandle(handle, FileDispositionInfo, &keep, sizeof keep);
  return {Probe{}, !cleared};
}

// What keeps `file.path` from being renamed, replaced or deleted now: a sharing or lock violation,
// or, where a loaded program counts, the refusal to mark a mapped image for deletion.
Probe ProbeFile(const FileToChange& file) {
  // Attributes are written, for the second name, only where a loaded program counts: elsewhere a file
  // whose access rights refuse that must still be probed.
  const DWORD access = DELETE | FILE_READ_ATTRIBUTES | (file.loadedProgramCounts ? FILE_WRITE_ATTRIBUTES : 0);
  platform::UniqueHandle handle(::CreateFileW(file.path.c_str(), access,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.IsValid()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? Probe{ProbeFound::Held, error}
                                                                               : Probe{};
  }
  if (!file.loadedProgramCounts) return {};
  // The mark and the second name go only to the file that the run named: elevated, a folder on its
  // way made a link since sends them nowhere else.
  if (!LiesWhereNamed(handle.Get(), file.path)) return {ProbeFound::NotProbed, ERROR_CANT_ACCESS_FILE};
  FILE_BASIC_INFO basic = {};
  if (!::GetFileInformationByHandleEx(handle.Get(), FileBasicInfo, &basic, sizeof basic))
    return {ProbeFound::NotProbed, ::GetLastError()};
  const bool readOnly = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) {
    // Asked first with no flag set, which changes nothing: without the flag that ignores the
    // attribute neither the mark nor the removal of a read-only second name can be made.
    DispositionInfoEx none = {0};
    if (!::SetFileInformationByHandle(handle.Get(), kFileDispositionInfoEx, &none, sizeof none)) {
      const DWORD error = ::GetLastError();
      if (FlagRefused(error)) return {ProbeFound::ReadOnlyNotKnown, error};
    }
  }
  // The mark deletes the file if it cannot be cleared, or if the updater is killed before it is:
  // a second name keeps the file until the probe is over.
  const std::optional<uint64_t> identity = FileIndexOf(handle.Get());
  if (!identity) return {ProbeFound::NotProbed, ::GetLastError()};
  const std::wstring secondName = ProbeName(file.path);
  if (!MakeSecondName(handle.Get(), secondName, *identity)) return {ProbeFound::NotProbed, ::GetLastError()};
  const Marked marked = MarkAndClear(handle.Get(), file.path, readOnly);
  handle.Reset();
  if (marked.markLeft) {
    // The file's own name went with the handle: the second name takes it back. Where it cannot
    // (another reader keeps the deletion pending), the file stays under its second name, which the
    // next run's repair gives back, and it is not known to be free.
    if (!::MoveFileExW(secondName.c_str(), file.path.c_str(), 0)) return {ProbeFound::NotProbed, ::GetLastError()};
  } else {
    RemoveSecondName(secondName, *identity);
  }
  return marked.probe;
}

}  // namespace

void SetProbeClearingRefusalForTesting(ProbeClearingRefusal refusal) { g_clearingRefusal = std::move(refusal); }

std::vector<FileInUse> FilesInUse(const std::vector<FileToChange>& files, bool waitForPassingLocks,
                                  std::vector<FileInUse>* notKnown) {
  std::vector<FileInUse> held;
  for (size_t i = 0; i < files.size(); ++i) {
    const Probe probe = ProbeFile(files[i]);
    if (probe.found == ProbeFound::Held) held.push_back({i, probe.error});
    if (probe.found != ProbeFound::Free && probe.found != ProbeFound::Held && notKnown)
      notKnown->push_back({i, probe.error});
  }
  if (!waitForPassingLocks) return held;
  // A passing lock is waited out for all the held files at once: the waits cost as much for a
  // thousand files as for one.
  for (const DWORD delay : kLockRetryDelaysMs) {
    const bool anyPassing = std::any_of(held.begin(), held.end(), [](const FileInUse& file) {
      return file.error == ERROR_SHARING_VIOLATION || file.error == ERROR_LOCK_VIOLATION;
    });
    if (!anyPassing) break;
    WaitForPassingLock(delay);
    std::vector<FileInUse> still;
    for (const FileInUse& file : held) {
      const bool passing = file.error == ERROR_SHARING_VIOLATION || file.error == ERROR_LOCK_VIOLATION;
      const Probe probe = passing ? ProbeFile(files[file.index]) : Probe{ProbeFound::Held, file.error};
      if (probe.found == ProbeFound::Held) still.push_back({file.index, probe.error});
    }
    held = std::move(still);
  }
  return held;
}

std::wstring FilesInUseBoxText(const std::vector<std::pair<std::wstring, std::vector<std::wstring>>>& filesAndHolders) {
  std::wstring text = LoadResString(IDS_FILES_IN_USE_INTRO) + L"\r\n";
  const size_t shown = std::min(filesAndHolders.size(), kFilesInUseShown);
  for (size_t i = 0; i < shown; ++i) {
    const auto& [file, holders] = filesAndHolders[i];
    std::wstring names;
    for (const std::wstring& holder : holders) names += (names.empty() ? L"" : L", ") + holder;
    if (names.empty()) names = LoadResString(IDS_UNKNOWN_PROGRAM);
    text += L"\r\n" + platform::FormatText(LoadResString(IDS_FILE_IN_USE_ITEM), {file, names});
  }
  // A list longer than the screen hides the buttons; the log has every file.
  if (filesAndHolders.size() > shown)
    text += L"\r\n" + platform::FormatText(LoadResString(IDS_FILES_IN_USE_MORE),
                                          {std::to_wstring(filesAndHolders.size() - shown)});
  return text + L"\r\n\r\n" + LoadResString(IDS_FILES_IN_USE_CLOSING);
}

namespace {

// The programs that hold each held file, asked for one file at a time for the files that the box
// names, and none for the others: hundreds of files held by a synchronisation tool must not delay
// the box by a Restart Manager session each. (Under Wine a session costs under a microsecond and
// names nobody, which tells nothing of its cost on Windows.) The others' holders are asked for
// together (HoldersOfTheOthers), so that no line names a program for a file it may not hold.
std::vector<std::vector<std::wstring>> HoldersOf(UpdateRun& run, const std::vector<FileToChange>& files,
                                                 const std::vector<FileInUse>& held) {
  std::vector<std::vector<std::wstring>> holders(held.size());
  for (size_t i = 0; i < held.size() && i < kFilesInUseShown; ++i)
    holders[i] = run.ProgramsHolding({files[held[i].index].path});
  return holders;
}

// The programs that hold any of the held files beyond those that the box names, in one session.
std::vector<std::wstring> HoldersOfTheOthers(UpdateRun& run, const std::vector<FileToChange>& files,
                                             const std::vector<FileInUse>& held) {
  std::vector<std::wstring> others;
  for (size_t i = kFilesInUseShown; i < held.size(); ++i) others.push_back(files[held[i].index].path);
  return others.empty() ? std::vector<std::wstring>() : run.ProgramsHolding(others);
}

std::wstring Names(const std::vector<std::wstring>& holders) {
  std::wstring names;
  for (const std::wstring& holder : holders) names += (names.empty() ? L"" : L", ") + holder;
  return names.empty() ? LoadResString(IDS_UNKNOWN_PROGRAM) : names;
}

}  // namespace

LookEnd LookForFilesInUse(UpdateRun& run, std::vector<FileExchange>& exchanges, const InstallList& deletions,
                          bool continueGiven, DeletionsInUse* deletionsInUse) {
  std::vector<FileToChange> files;
  // The exchanges that change each file (every listing of a destination listed twice, which is
  // looked at once); none for a deletion.
  std::vector<std::vector<FileExchange*>> owners;
  std::map<std::wstring, size_t> seen;
  auto add = [&](FileToChange file, FileExchange* owner) {
    const auto [at, isNew] = seen.emplace(platform::UpperLocale(file.path), files.size());
    if (isNew) {
      files.push_back(std::move(file));
      owners.emplace_back();
    }
    if (owner) owners[at->second].push_back(owner);
  };
  for (FileExchange& exchange : exchanges)
    for (FileToChange& file : exchange.FilesItsSwapChanges()) add(std::move(file), &exchange);
  for (const InstallPair& deletion : deletions)
    if (FileExists(deletion.destination)) add({deletion.destination, true}, nullptr);
  // Telling a loaded program takes a second name and a deletion mark: a dry run writes nothing, and
  // looks only for files held open.
  if (run.IsDryRun())
    for (FileToChange& file : files) file.loadedProgramCounts = false;

  // Each exchange keeps the holders of its files, so that its turn in the swap asks nobody.
  auto markHeld = [&](const std::vector<FileInUse>& held, const std::vector<std::vector<std::wstring>>& holders) {
    for (size_t i = 0; i < held.size(); ++i) {
      for (FileExchange* owner : owners[held[i].index]) owner->FoundInUse(holders[i]);
      if (owners[held[i].index].empty() && deletionsInUse)
        (*deletionsInUse)[platform::UpperLocale(files[held[i].index].path)] = holders[i];
    }
  };
  for (bool asked = false;;) {
    std::vector<FileInUse> notKnown;
    const std::vector<FileInUse> held = FilesInUse(files, true, asked ? nullptr : &notKnown);
    // Neither held nor known to be free: the run goes on, and the log says which could not be told.
    for (const FileInUse& file : notKnown) run.Log(LoadResString(IDS_IN_USE_NOT_KNOWN) + files[file.index].path);
    if (held.empty()) return asked ? LookEnd::FreeAfterTheBox : LookEnd::NothingAsked;
    const std::vector<std::vector<std::wstring>> holders = HoldersOf(run, files, held);
    if (continueGiven) {
      // The user already chose to go on without the files held: asked once is enough.
      markHeld(held, holders);
      return LookEnd::NothingAsked;
    }
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> filesAndHolders;
    for (size_t i = 0; i < held.size(); ++i) {
      const std::wstring& path = files[held[i].index].path;
      run.Log(LoadResString(IDS_FILE_IN_USE) + path);
      if (i < kFilesInUseShown) run.Log(LoadResString(IDS_IN_USE_BY) + Names(holders[i]));
      filesAndHolders.emplace_back(path, holders[i]);
    }
    if (held.size() > kFilesInUseShown) {
      const std::wstring others = std::to_wstring(held.size() - kFilesInUseShown);
      run.Log(platform::FormatText(LoadResString(IDS_OTHER_FILES_IN_USE_BY), {others}) +
              Names(HoldersOfTheOthers(run, files, held)));
    }
    run.Log(LoadResString(IDS_FILES_IN_USE_COUNT) + std::to_wstring(held.size()));
    const FilesInUseAnswer answer = run.Reporter().AskAboutFilesInUse(FilesInUseBoxText(filesAndHolders));
    asked = true;
    switch (answer) {
      case FilesInUseAnswer::TryAgain:
        run.Log(LoadResString(IDS_ANSWER_TRY_AGAIN));
        continue;
      case FilesInUseAnswer::Continue:
        run.Log(LoadResString(IDS_ANSWER_CONTINUE));
        markHeld(held, holders);
        return LookEnd::Continued;
      case FilesInUseAnswer::Cancel:
      case FilesInUseAnswer::WindowClosed:
        run.Log(LoadResString(answer == FilesInUseAnswer::Cancel ? IDS_ANSWER_CANCEL : IDS_ANSWER_WINDOW_CLOSED));
        // As a close request before the first change: the prepared copies go with their exchanges,
        // and the window closes itself after the closing lines.
        throw RunStopped{true};
    }
  }
}
