// How one installed file is replaced without ever leaving its name empty or holding part of a file,
// and how passing locks of other programs are waited out.
#pragma once

#include "engine/update_run.h"
#include "platform/win.h"

#include <functional>
#include <string>

// Names beside an installed file that only an exchange in progress uses.
inline constexpr wchar_t kNewVersionSuffix[] = L".update-tmp";
inline constexpr wchar_t kMovedAsideSuffix[] = L".update-del";

// Deletes what exchanges of these pairs' destinations left beside them when a run was cut short
// (the names above), listing each folder once: a probe per file would cost a search of its folder.
void RemoveLeftoversOfExchanges(const InstallList& installs);

// Runs a file operation and, while it fails because another program holds the file for a moment
// (a sharing or lock violation), runs it again after short waits, for about two seconds in all.
// Returns 0 on success, else the error of the last attempt.
DWORD WithLockRetries(const std::function<BOOL()>& operation);

// Keeps a second name `backup` for the installed file `installed` (a hard link, or a copy where the
// volume has no links). The installed name is not touched. Returns 0 or the error.
DWORD KeepBackupOf(const std::wstring& installed, const std::wstring& backup);

// Puts a complete copy of `source` in place of `installed`: copied beside it first, then renamed
// over it in one step. An installed file that cannot be replaced because a program has loaded it
// is moved aside first. On failure the installed file is as it was. Returns 0 or the error.
DWORD InstallNewVersion(const std::wstring& source, const std::wstring& installed);

// The copy of a staged file; tests replace it to see the copy failures that real files cannot be
// made to produce on demand (a disk that fills up half way). Empty restores CopyFileW.
using FileCopier = std::function<BOOL(const std::wstring& from, const std::wstring& to)>;
void SetFileCopierForTesting(FileCopier copier);
