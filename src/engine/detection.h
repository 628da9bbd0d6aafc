// Whether Zefro still runs: its running marker (a named file mapping whose name is its full path
// without backslashes), then the list of processes.
#pragma once

#include "platform/win.h"

#include <functional>
#include <string>

// The name of Zefro's running marker: its executable's full path with every backslash removed.
std::wstring MarkerName(const std::wstring& path);

// True when Zefro runs. Raises EOSError when the marker cannot be probed (for example when an object
// of another kind holds its name).
bool ApplicationIsRunning(const std::wstring& Path);
// True when a process of the updater's own session has the executable name Name, ignoring the case
// of ASCII letters only: another user's Zefro on the same machine is not the one being updated. A
// process whose session cannot be read is not ours. False, without an error, when no snapshot can
// be taken.
bool ProcessIsRunning(const std::wstring& Name);

// The session query; tests replace it to see processes of other sessions. Empty restores
// ProcessIdToSessionId.
using SessionQuery = std::function<BOOL(DWORD processId, DWORD* session)>;
void SetSessionQueryForTesting(SessionQuery query);
