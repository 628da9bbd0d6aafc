/*
 * Answers the dry-run query from a forced value, else from the system.
 */
#include "engine/dryrun.h"

#include "platform/win.h"

namespace {
std::optional<bool> g_debuggerOverride;
}

bool DebuggerAttached() {
  // Tests presence, not truth: a forced false hides an attached debugger.
  if (g_debuggerOverride) return *g_debuggerOverride;
  return ::IsDebuggerPresent() != FALSE;
}

void SetDebuggerAttachedForTesting(std::optional<bool> answer) { g_debuggerOverride = answer; }
