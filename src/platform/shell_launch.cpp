/*
 * Walks from the shell's list of windows to the desktop's view and its automation object, then
 * asks that object to start a program. Each failure before the final call returns NotReached, so a
 * caller can tell that nothing was asked. Small owner classes release the COM references, the
 * BSTRs and the apartment on every return path.
 */
#include "platform/shell_launch.h"

#include "platform/elevation.h"
#include "platform/handles.h"

#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlobj.h>

#include <vector>

namespace platform {

namespace {

// Owns one reference to a COM object.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (object_ != nullptr) object_->Release();
  }
  T* operator->() const { return object_; }
  T* Get() const { return object_; }
  // Hands out the bare address without releasing what is held, so it is meant for a reference that
  // is still empty.
  T** Receive() { return &object_; }
  void** ReceiveVoid() { return reinterpret_cast<void**>(&object_); }

 private:
  T* object_ = nullptr;
};

// COM for the calling thread, for as long as the object lives.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    // Only a successful entry is balanced, which includes S_FALSE for a thread that had already
    // entered. RPC_E_CHANGED_MODE added no count, so there is nothing to undo.
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  // A thread already in another apartment can still make the calls.
  bool Usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

// BSTRs come from oleaut32, loaded from the system folder only when a launch needs them.
class Strings {
 public:
  Strings() : library_(LoadSystemLibrary(L"oleaut32.dll")) {
    if (!library_.IsValid()) return;
    alloc_ = reinterpret_cast<decltype(alloc_)>(
        reinterpret_cast<void*>(::GetProcAddress(library_.Get(), "SysAllocString")));
    free_ = reinterpret_cast<decltype(free_)>(
        reinterpret_cast<void*>(::GetProcAddress(library_.Get(), "SysFreeString")));
  }
  ~Strings() {
    // The body of a destructor runs before the members are destroyed, so oleaut32 is still loaded
    // while its strings are freed.
    for (BSTR s : made_) free_(s);
  }
  bool Usable() const { return alloc_ != nullptr && free_ != nullptr; }
  // The returned string stays owned by this object; callers must not free it. Null means that the
  // allocation failed.
  BSTR Make(const std::wstring& text) {
    BSTR s = alloc_(text.c_str());
    if (s != nullptr) made_.push_back(s);
    return s;
  }
  VARIANT Text(const std::wstring& text) {
    VARIANT v = {};
    v.vt = VT_BSTR;
    v.bstrVal = Make(text);
    return v;
  }

 private:
  UniqueModule library_;
  BSTR(WINAPI* alloc_)(const OLECHAR*) = nullptr;
  void(WINAPI* free_)(BSTR) = nullptr;
  std::vector<BSTR> made_;
};

}  // namespace

ShellLaunchResult LaunchThroughDesktopShell(const std::wstring& file, const std::wstring& folder) {
  const ShellLaunchResult notReached;
  // Declared before the COM references below, so it is destroyed after them: they must be released
  // while the apartment is still entered.
  ComScope com;
  Strings strings;
  if (!com.Usable() || !strings.Usable()) return notReached;

  ComRef<IShellWindows> windows;
  if (FAILED(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                windows.ReceiveVoid())))
    return notReached;
  VARIANT desktop = {};
  desktop.vt = VT_I4;
  desktop.lVal = CSIDL_DESKTOP;
  VARIANT none = {};
  long window = 0;
  ComRef<IDispatch> found;
  // Compared with S_OK rather than tested with FAILED, because S_FALSE is a success code that
  // comes without a window.
  if (windows->FindWindowSW(&desktop, &none, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, found.Receive()) != S_OK ||
      found.Get() == nullptr)
    return notReached;
  ComRef<IServiceProvider> services;
  ComRef<IShellBrowser> browser;
  ComRef<IShellView> view;
  ComRef<IDispatch> background;
  ComRef<IShellFolderViewDual> folderView;
  ComRef<IDispatch> application;
  ComRef<IShellDispatch2> shell;
  // Each step uses the pointer that the step before it received; the || stops at the first
  // failure, so no null pointer is called.
  if (FAILED(found->QueryInterface(IID_IServiceProvider, services.ReceiveVoid())) ||
      FAILED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.ReceiveVoid())) ||
      FAILED(browser->QueryActiveShellView(view.Receive())) ||
      FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.ReceiveVoid())) ||
      FAILED(background->QueryInterface(IID_IShellFolderViewDual, folderView.ReceiveVoid())) ||
      FAILED(folderView->get_Application(application.Receive())) ||
      FAILED(application->QueryInterface(IID_IShellDispatch2, shell.ReceiveVoid())))
    return notReached;

  // All strings are made before the request, so running out of memory still counts as not reached.
  BSTR program = strings.Make(file);
  if (program == nullptr) return notReached;
  VARIANT arguments = strings.Text(L"");
  VARIANT directory = strings.Text(folder);
  VARIANT operation = strings.Text(L"");
  VARIANT show = {};
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  if (arguments.bstrVal == nullptr || directory.bstrVal == nullptr || operation.bstrVal == nullptr) return notReached;
  // From here on the shell may start the program: whatever it answers, nothing else may try.
  const HRESULT answer = shell->ShellExecute(program, arguments, directory, operation, show);
  // Success codes other than S_OK also count as Refused, with the code kept in the result.
  return {answer == S_OK ? ShellLaunchResult::Started : ShellLaunchResult::Refused, answer};
}

}  // namespace platform
