// How Zefro is started again: which program, and with the user's own rights, whatever rights the
// updater has.
#pragma once

#include "engine/manifest.h"
#include "engine/update_run.h"
#include "platform/shell_launch.h"
#include "platform/win.h"

#include <functional>
#include <optional>
#include <string>

// The program to start again: the file name, without ".new", of the first source that names
// zefro.exe; empty when none does.
std::wstring ApplicationToRestart(const InstallList& installs);

// The program to start again after the run: the installation folder followed by
// ApplicationToRestart. When no install pair names zefro.exe but the release named the installation
// folder's zefro.exe (`named`: the destinations of its entries, usable or not; its staged file was
// missing or refused), the installed zefro.exe is restarted: the release left it whole. Otherwise
// the installation folder itself, which names no file.
std::wstring RestartTarget(const std::wstring& installFolder, const InstallList& installs,
                           const std::vector<std::wstring>& named);

// Starts `target` again, unless the run is a dry run; true when it was started, which lets the
// window close itself. Raises platform::Exception when `target` names no file (a release without
// zefro.exe leaves it at the installation folder), cannot be started, or could be started only
// with the rights of an elevated updater ("Zefro n'a pas été redémarré : démarrez-le vous-même.").
bool RestartZefro(UpdateRun& run, const std::wstring& target);

// The explanation of a failed launch code of ShellExecuteW.
std::wstring ShellExecuteErrorText(intptr_t code);

// What the choice of a launch asks the system; each empty member asks the system itself.
struct LaunchSystem {
  std::function<bool()> updaterElevated;               // the updater runs elevated
  std::function<std::optional<bool>()> shellElevated;  // nothing: no shell, or it cannot be read
  std::function<platform::ShellLaunchResult(const std::wstring& file, const std::wstring& folder)> throughShell;
  std::function<intptr_t(const std::wstring& file, const std::wstring& folder)> direct;  // ShellExecuteW
  std::function<void(DWORD ms)> pause;                 // Sleep
};

// Starts `file` in `folder` with the user's own rights. When the updater runs elevated and the
// user's desktop shell is not known to be elevated too (not elevated, no shell window, a token that
// cannot be read, after a few seconds' wait for a shell window that is missing), the shell is asked to start it, so that Zefro, its plug-ins and its files get the
// user's rights; should the shell's dispatch be out of reach, nothing is started and the result says
// that Zefro is left to the user: never with the updater's rights. Once the shell was asked,
// nothing else is tried: Zefro could start twice. When the updater is not elevated, or the shell is
// elevated as well, the updater starts Zefro itself (ShellExecuteW, owned by `owner`).
LaunchResult LaunchWithUsersRights(const std::wstring& file, const std::wstring& folder, HWND owner,
                                   const LaunchSystem& system = {});
