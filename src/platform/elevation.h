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

// While it lives, the calling thread impersonates the user who started this elevated process: the
// process's own token with every privilege but traversal removed and the Administrators group made
// deny-only (CreateRestrictedToken), so that an open succeeds only where the user's own rights
// reach. (The linked token of an elevated process is an identification token: impersonating it
// makes every open fail.) Without a split token (User Account Control off, the built-in
// Administrator, or not elevated) the user is whoever runs the process, and nothing is
// impersonated. The token is made once, on first use.
class ReadingWithTheUsersRights {
 public:
  ReadingWithTheUsersRights();
  ~ReadingWithTheUsersRights();
  ReadingWithTheUsersRights(const ReadingWithTheUsersRights&) = delete;
  ReadingWithTheUsersRights& operator=(const ReadingWithTheUsersRights&) = delete;
  // False when the process has a split token and the user's could not be made or set: whatever
  // needed it must then fail.
  bool Holds() const { return holds_; }

 private:
  bool impersonating_ = false;
  bool holds_ = true;
};

// Loads a DLL from the system folder only, never from the program's folder or the working folder,
// which the user's programs may be able to write. Empty handle on failure.
HMODULE LoadSystemLibrary(const wchar_t* name);

// From now on, libraries loaded by name (by this program or on its behalf by the system) come from
// the system folder only. Does nothing on a system that lacks the function.
void LoadLibrariesFromSystemFolderOnly();

}  // namespace platform
