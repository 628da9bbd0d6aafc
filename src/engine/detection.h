// Whether Zefro still runs: its running marker (a named file mapping whose name is its full path
// without backslashes), then the list of processes.
#pragma once

#include <string>

// The name of Zefro's running marker: its executable's full path with every backslash removed.
std::wstring MarkerName(const std::wstring& path);

// True when Zefro runs. Raises EOSError when the marker cannot be probed (for example when an object
// of another kind holds its name).
bool ApplicationIsRunning(const std::wstring& Path);
// True when a process's executable name equals Name, ignoring the case of ASCII letters only.
// False, without an error, when no snapshot can be taken.
bool ProcessIsRunning(const std::wstring& Name);
