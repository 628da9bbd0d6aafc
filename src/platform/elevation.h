// Which rights a process runs with, and libraries taken from the system folder only.
#pragma once

#include "platform/win.h"

#include <optional>

namespace platform {

// True when this process runs elevated: the consent prompt's full token, and as much the only token
// of the built-in Administrator or of an administrator with UAC off (elevation type Default, but
// elevated all the same). Asked the way ShellRunsElevated asks, so that both sides of a launch are
// judged alike. True when it cannot tell, so that the rules of an elevated run apply.
bool RunsElevated();

// Whether the user's desktop shell (the process of GetShellWindow) runs elevated; nothing when
// there is no shell window or its token cannot be read.
std::optional<bool> ShellRunsElevated();

// Loads a DLL from the system folder only, never from the program's folder or the working folder,
// which the user's programs may be able to write. Empty handle on failure.
HMODULE LoadSystemLibrary(const wchar_t* name);

// From now on, libraries loaded by name (by this program or on its behalf by the system) come from
// the system folder only. Does nothing on a system that lacks the function.
void LoadLibrariesFromSystemFolderOnly();

}  // namespace platform
