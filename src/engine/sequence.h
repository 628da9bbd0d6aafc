// The update sequence's helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The explanation of a failed launch code of ShellExecuteW.
std::wstring ShellExecuteErrorText(intptr_t code);
// True when the updater runs on 64-bit Windows (always so for the 64-bit build). Raises
// platform::Exception("Invalid handle") when the query fails.
bool IsWow64();

// Starts a program through the shell and returns ShellExecuteW's result; tests replace it to see
// the launch failures that the shell cannot be made to produce on demand.
using ShellLauncher = std::function<intptr_t(const std::wstring& file, const std::wstring& folder)>;
void SetShellLauncherForTesting(ShellLauncher launcher);
