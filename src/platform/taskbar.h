// The run's state on the program's taskbar button, through the shell's ITaskbarList3.
#pragma once

#include "platform/win.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

enum class TaskbarState { NoProgress, Waiting, Working, Failed };

class TaskbarButton {
 public:
  virtual ~TaskbarButton() = default;
  virtual void SetState(TaskbarState state) = 0;
  // Shows `done` of `total` (and the working state).
  virtual void SetValue(uint64_t done, uint64_t total) = 0;
};

// The shell's taskbar for the button of `window`, or nullptr when the taskbar interface cannot be
// had (an older Windows, no shell). Runs on the main thread, which it enters into COM.
std::unique_ptr<TaskbarButton> CreateShellTaskbarButton(HWND window);

}  // namespace platform
