/*
 * Turns the program's run states into the shell's progress flags for one window's button. The
 * factory enters COM, creates and initialises the taskbar object, and hands its one reference to a
 * ShellTaskbarButton, which releases it when destroyed.
 */
#include "platform/taskbar.h"

#include <objbase.h>
#include <shobjidl.h>

namespace platform {

namespace {

class ShellTaskbarButton : public TaskbarButton {
 public:
  // Takes over the caller's reference without adding one.
  ShellTaskbarButton(ITaskbarList3* list, HWND window) : list_(list), window_(window) {}
  ~ShellTaskbarButton() override { list_->Release(); }
  void SetState(TaskbarState state) override {
    TBPFLAG flag = TBPF_NOPROGRESS;
    switch (state) {
      case TaskbarState::NoProgress: flag = TBPF_NOPROGRESS; break;
      case TaskbarState::Waiting: flag = TBPF_INDETERMINATE; break;
      case TaskbarState::Working: flag = TBPF_NORMAL; break;
      case TaskbarState::Failed: flag = TBPF_ERROR; break;
    }
    list_->SetProgressState(window_, flag);
  }
  void SetValue(uint64_t done, uint64_t total) override { list_->SetProgressValue(window_, done, total); }

 private:
  ITaskbarList3* list_;
  HWND window_;
};

}  // namespace

std::unique_ptr<TaskbarButton> CreateShellTaskbarButton(HWND window) {
  // The apartment stays entered for the program's life; a failure here only means no progress.
  const HRESULT entered = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // RPC_E_CHANGED_MODE means the thread is already in another apartment, where the object can
  // still be created.
  if (FAILED(entered) && entered != RPC_E_CHANGED_MODE) return nullptr;
  ITaskbarList3* list = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&list))) ||
      list == nullptr)
    return nullptr;
  // ITaskbarList requires HrInit before its other methods. On failure no button owns the reference
  // yet, so it is released here.
  if (FAILED(list->HrInit())) {
    list->Release();
    return nullptr;
  }
  return std::make_unique<ShellTaskbarButton>(list, window);
}

}  // namespace platform
