// The replaceable resource source: every text and layout of the program is looked up through the
// module installed here, the program itself until the language switch installs a satellite.
#pragma once

#include "platform/win.h"

#include <string>

namespace platform {

// The program's own module.
HMODULE ProgramModule();
// Where texts and layouts are taken from now.
HMODULE ResourceModule();
// Installs a satellite (loaded as a data file) as the resource source. A satellite installed
// earlier is unloaded; passing the program's own module returns to the built-in resources.
void SetResourceModule(HMODULE module);

// The string-table entry `id` of the resource source; empty text when the source lacks it.
std::wstring LoadResString(UINT id);
std::wstring LoadResString(HMODULE module, UINT id);

// The raw bytes of the RT_RCDATA resource `name` in `module` (0: the program's own module).
// Returns false, leaving `data` alone, when there is none.
bool FindRcData(HMODULE module, const std::wstring& name, std::string& data);

}  // namespace platform
