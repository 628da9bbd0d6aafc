// A bare window of the same build as the updater, for update_bench: what Wine, the system DLLs and
// the C++ runtime take in any windowed program, so that the updater's own memory can be told from
// it. It shows one window for a second, handling its messages, and exits.
#include "platform/win.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = L"BareWindow";
  ::RegisterClassExW(&wc);
  HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, wc.lpszClassName, L"bare window",
                                  WS_POPUP | WS_CAPTION | WS_SYSMENU, 100, 100, 352, 60, nullptr, nullptr, instance,
                                  nullptr);
  ::ShowWindow(window, SW_SHOW);
  const DWORD start = ::GetTickCount();
  MSG msg;
  while (::GetTickCount() - start < 1000) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  ::DestroyWindow(window);
  return 0;
}
