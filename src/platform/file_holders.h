// Which programs hold a file open, as the Restart Manager tells it.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Each program that holds one of `paths`, as "name (process id)"; empty when none does or when the
// system cannot tell (no Restart Manager, or a session it refuses). Never raises.
std::vector<std::wstring> ProgramsHoldingFiles(const std::vector<std::wstring>& paths);

}  // namespace platform
