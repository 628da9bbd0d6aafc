// The look for files in use: the probe of each file, the look before the swap and the box's text.
#include "engine/files_in_use.h"

#include "ids.h"
#include "engine/file_exchange.h"
#include "engine/files.h"
#include "platform/handles.h"
#include "platform/resources.h"
#include "platform/text.h"

#include <algorithm>
#include <map>

using platform::FileExists;
using platform::LoadResString;

namespace {

// Why another program keeps `file.path` from being renamed, replaced or deleted now: a sharing or
// lock violation, or, where a loaded program counts, the refusal to mark a mapped image for
// deletion; 0 when nothing does.
DWORD WhyInUse(const FileToChange& file) {
  platform::UniqueHandle handle(::CreateFileW(file.path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.IsValid()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? error : 0;
  }
  if (!file.loadedProgramCounts) return 0;
  // A read-only file refuses the mark as a mapped one does: it cannot tell, and the swap clears the
  // attribute before it deletes.
  FILE_BASIC_INFO basic = {};
  if (!::GetFileInformationByHandleEx(handle.Get(), FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY))
    return 0;
  // Windows and Wine refuse the deletion mark for a file that a program has mapped (a loaded DLL):
  // set, then cleared at once, through the one handle.
  FILE_DISPOSITION_INFO mark = {TRUE};  // its one member, which the headers rename
  if (!::SetFileInformationByHandle(handle.Get(), FileDispositionInfo, &mark, sizeof mark)) {
    const DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED ? error : 0;
  }
  FILE_DISPOSITION_INFO keep = {FALSE};
  ::SetFileInformationByHandle(handle.Get(), FileDispositionInfo, &keep, sizeof keep);
  return 0;
}

}  // namespace

std::vector<FileInUse> FilesInUse(const std::vector<FileToChange>& files, bool waitForPassingLocks) {
  std::vector<FileInUse> held;
  for (size_t i = 0; i < files.size(); ++i)
    if (const DWORD error = WhyInUse(files[i])) held.push_back({i, error});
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
      const DWORD error = passing ? WhyInUse(files[file.index]) : file.error;
      if (error != 0) still.push_back({file.index, error});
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

LookEnd LookForFilesInUse(UpdateRun& run, std::vector<FileExchange>& exchanges, const InstallList& deletions,
                          bool continueGiven) {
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

  // Each exchange keeps the holders of its files, so that its turn in the swap asks nobody.
  auto markHeld = [&](const std::vector<FileInUse>& held, const std::vector<std::vector<std::wstring>>& holders) {
    for (size_t i = 0; i < held.size(); ++i)
      for (FileExchange* owner : owners[held[i].index]) owner->FoundInUse(holders[i]);
  };
  for (bool asked = false;;) {
    const std::vector<FileInUse> held = FilesInUse(files);
    if (held.empty()) return asked ? LookEnd::FreeAfterTheBox : LookEnd::NothingAsked;
    std::vector<std::vector<std::wstring>> holders;
    for (const FileInUse& file : held) holders.push_back(run.ProgramsHolding({files[file.index].path}));
    if (continueGiven) {
      // The user already chose to go on without the files held: asked once is enough.
      markHeld(held, holders);
      return LookEnd::NothingAsked;
    }
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> filesAndHolders;
    for (size_t i = 0; i < held.size(); ++i) {
      const std::wstring& path = files[held[i].index].path;
      run.Log(LoadResString(IDS_FILE_IN_USE) + path);
      std::wstring names;
      for (const std::wstring& holder : holders[i]) names += (names.empty() ? L"" : L", ") + holder;
      run.Log(LoadResString(IDS_IN_USE_BY) + (names.empty() ? LoadResString(IDS_UNKNOWN_PROGRAM) : names));
      filesAndHolders.emplace_back(path, holders[i]);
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
