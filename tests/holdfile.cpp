// Holds a file the way other programs do while an exchange runs, for the file tests:
//   holdfile open|alone|load PATH READY_EVENT MS
// "open" keeps PATH open for reading and writing without delete sharing (as an editor or a
// scanner may); "alone" keeps it open for reading with no sharing at all, so that nobody else can
// open it; "load" loads PATH as a module (a DLL in use). READY_EVENT, a named event, is set
// once the file is held; the file is let go after MS milliseconds.
#include "platform/handles.h"
#include "platform/win.h"

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  const std::wstring mode = argv[1];
  const wchar_t* path = argv[2];
  platform::UniqueHandle held;
  HMODULE module = nullptr;
  if (mode == L"open") {
    held.Reset(::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr));
    if (!held.IsValid()) return 3;
  } else if (mode == L"alone") {
    held.Reset(::CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!held.IsValid()) return 3;
  } else if (mode == L"load") {
    module = ::LoadLibraryW(path);
    if (module == nullptr) return 3;
  } else {
    return 2;
  }
  platform::UniqueHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]));
  if (ready.IsValid()) ::SetEvent(ready.Get());
  ::Sleep(static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
  if (module != nullptr) ::FreeLibrary(module);
  return 0;
}
