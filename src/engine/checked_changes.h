// Deletions and attribute changes made through a handle that was checked first. Elevated, the run
// deletes and changes files in folders that the user's programs may write: a name checked, then
// used again, may by then lead to any file of the machine (a junction made on its way), so the
// file is opened once, as itself, checked through that handle, and changed through it alone.
#pragma once

#include "platform/win.h"

#include <functional>
#include <optional>
#include <string>

// Deletes the file at `path` that the run named (an installed file, a listed deletion, a backup),
// waiting out passing locks; 0 or the error. Refused (ERROR_CANT_ACCESS_FILE) when it is a reparse
// point or a folder, or when it does not lie where it is named (LiesWhereNamed). A read-only file is
// deleted without its attribute being touched where the system allows it; elsewhere the attribute
// is cleared through the handle only when no other name shares the file but the run's own backup
// link (`path`.old, or the installed file of a `.old`), since the attribute belongs to the file and
// every one of its names would lose it.
DWORD RemoveFile(const std::wstring& path);
// RemoveFile without the waits: for a file already known to be held.
DWORD RemoveFileOnce(const std::wstring& path);
// The same for a name that only the updater's own exchanges use (a leftover of a cut-short run): a
// link found there was put there by another program and is removed as itself.
DWORD RemoveLeftover(const std::wstring& path);

// Clears the read-only attribute of a file that the run must replace, move aside or delete, through
// a handle checked as RemoveFile checks it, and only when no other name but the run's own backup
// link shares it.
void ClearReadOnly(const std::wstring& path);

// What the system says of a file open for a deletion or an attribute change.
struct HandleFacts {
  DWORD attributes = 0;
  DWORD links = 1;  // how many names the file has
};
// Tests stand for what Wine cannot make (a reparse point, a file with names elsewhere) by changing
// the system's answer, given with the name the handle was opened by and the handle; nothing when
// the query failed. Empty: the system's.
using HandleFactsQuery =
    std::function<std::optional<HandleFacts>(const std::wstring& path, HANDLE file, std::optional<HandleFacts> system)>;
void SetHandleFactsQueryForTesting(HandleFactsQuery query);
// Asked before each deletion through FileDispositionInfoEx: a non-zero error refuses it as the system
// would (ERROR_INVALID_PARAMETER as a Windows before 1809, a volume other than NTFS, or Wine 8, which
// refuses every flag so); 0 lets the system answer. Empty: the system's.
using DispositionExRefusal = std::function<DWORD(HANDLE file)>;
void SetDispositionExRefusalForTesting(DispositionExRefusal refusal);
