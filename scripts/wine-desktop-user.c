/* A program of the tests' Wine prefix that does nothing but stay on the desktop.
 *
 * Wine's server closes a desktop about a second after its last user other than the desktop process
 * itself has gone, and the desktop process (explorer.exe /desktop) then ends. The next program that
 * makes a window starts a new one, which inherits that program's standard streams: under ctest, a
 * test's output pipe, held open after the test ended for as long as other windowed tests kept the
 * desktop busy, and ctest waits for the pipe until its timeout. Started with every stream detached
 * before the first test, this program is the desktop's user from then on: the desktop process it
 * starts holds no test's pipe and lives until the server is stopped. Its window is never shown. */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command, int show) {
  (void)previous;
  (void)command;
  (void)show;
  if (CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, NULL, NULL, instance, NULL) == NULL)
    return 1;
  MSG message;
  while (GetMessageW(&message, NULL, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
