// The order of an update: read the folders, wait for Zefro to exit, read the release, repair what a
// cut-short run left, install, delete, restart Zefro. Each step lives in a header of its own.
#pragma once

#include "engine/update_run.h"

// The whole update; true when Zefro was started again.
bool UpdateSequence(UpdateRun& run);

// True when the updater runs on 64-bit Windows (always so for the 64-bit build). Raises
// platform::Exception("Invalid handle") when the query fails.
bool IsWow64();
