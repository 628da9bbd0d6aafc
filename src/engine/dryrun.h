// The dry-run query: true while a debugger is attached to the updater. A dry run probes, reads and
// logs everything but changes no installed file (deletions aside) and starts nothing.
#pragma once

#include <optional>

bool DebuggerAttached();
// Tests force the answer; std::nullopt returns to asking the system.
void SetDebuggerAttachedForTesting(std::optional<bool> answer);
