// Whether Zefro still runs: its running marker, then the list of processes; and the wait for it to
// exit.
#pragma once

#include "engine/update_run.h"
#include "platform/win.h"

#include <functional>
#include <string>

// Waits until Zefro, installed in the folder as Zefro wrote it (`folderAsWritten`, which its
// marker name follows), has exited, and stays gone over a pause of five seconds. Raises RunStopped
// when a stop is asked for meanwhile.
void WaitUntilZefroHasExited(UpdateRun& run, const std::wstring& folderAsWritten);

// One more silent look for Zefro (both spellings of its marker, then the processes); when it is
// back, waits again as WaitUntilZefroHasExited does, and returns true.
bool LookOnceMoreForZefro(UpdateRun& run, const std::wstring& folderAsWritten);

// True when Zefro runs. Raises EOSError when the marker cannot be probed (for example when an object
// of another kind holds its name).
bool ApplicationIsRunning(const std::wstring& path);
// True when a process of the updater's own session has the executable name `name`, ignoring the
// case of ASCII letters only: another user's Zefro on the same machine is not the one being
// updated. False, without an error, when no snapshot can be taken.
bool ProcessIsRunning(const std::wstring& name);

// The session query; tests replace it to see processes of other sessions. Empty restores
// ProcessIdToSessionId.
using SessionQuery = std::function<BOOL(DWORD processId, DWORD* session)>;
void SetSessionQueryForTesting(SessionQuery query);
