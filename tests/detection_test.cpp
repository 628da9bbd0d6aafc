// Running-application detection: the running marker, then the process list.
#include "fixtures.h"

#include "config/zefro_names.h"
#include "engine/detection.h"
#include "platform/handles.h"

#include <thread>

using fixtures::TempDir;

namespace {

// The mapping exists only while a handle to it is open, so a caller has to keep the returned
// handle in a variable for as long as the marker should be found.
platform::UniqueHandle HoldMarker(const std::wstring& name) {
  return platform::UniqueHandle(
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str()));
}

// Runs the sample application under `name` in `folder`, holding its marker for `holdMs`.
struct SampleProcess {
  // The copy's file name becomes the process's name in the process list, which is how a test
  // chooses the letter case to search for.
  SampleProcess(const TempDir& folder, const std::wstring& name, DWORD holdMs) {
    path = folder / name;
    EXPECT_TRUE(::CopyFileW(fixtures::HostPath(FAKEZEFRO_EXE).c_str(), path.c_str(), FALSE));
    // Kept in a modifiable string because CreateProcessW may write into its command line buffer.
    std::wstring cmd = L"\"" + path + L"\" --hold " + std::to_wstring(holdMs);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    EXPECT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 folder.Path().c_str(), &si, &pi));
  }
  // Termination is asynchronous, so the wait lets the process really end before the next loop pass
  // expects no zefro.exe. Tests declare the folder first, so it is destroyed after this object.
  ~SampleProcess() {
    ::TerminateProcess(pi.hProcess, 0);
    ::WaitForSingleObject(pi.hProcess, 5000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  std::wstring path;
  PROCESS_INFORMATION pi = {};
};

}  // namespace

TEST(Detection, AHeldMarkerMeansRunningAndTheOtherLetterCaseDoesNot) {
  TempDir temp;
  const std::wstring path = temp / L"zefro.exe";
  // Kernel object names are case-sensitive: the marker for Zefro.exe is a different object from
  // the one for zefro.exe, although both paths name the same file.
  auto held = HoldMarker(zefro::RunningMarkerName(temp / L"Zefro.exe"));
  ASSERT_TRUE(held.IsValid());
  EXPECT_TRUE(ApplicationIsRunning(temp / L"Zefro.exe"));
  EXPECT_FALSE(ApplicationIsRunning(path));  // no zefro.exe process runs here
  // No object is left behind by a probe that found none.
  platform::UniqueHandle probe(::OpenFileMappingW(FILE_MAP_READ, FALSE, zefro::RunningMarkerName(path).c_str()));
  EXPECT_FALSE(probe.IsValid());
}

TEST(Detection, APathWithoutBackslashesIsTheMarkerNameItself) {
  // The name is given raw, without RunningMarkerName, so the probe succeeds only if such a path is
  // used unchanged.
  auto held = HoldMarker(L"ZefroMarkerWithoutFolder");
  EXPECT_TRUE(ApplicationIsRunning(L"ZefroMarkerWithoutFolder"));
}

TEST(Detection, AMarkerNameHeldByAnotherKindOfObjectRaisesTheSystemError) {
  TempDir temp;
  const std::wstring path = temp / L"zefro.exe";
  // Events and file mappings share one namespace. Opening this name as a mapping fails with
  // ERROR_INVALID_HANDLE (6) rather than "not found", so it must not pass for an absent marker.
  platform::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, zefro::RunningMarkerName(path).c_str()));
  ASSERT_TRUE(event.IsValid());
  try {
    ApplicationIsRunning(path);
    FAIL() << "no error raised";
  } catch (const platform::EOSError& e) {
    EXPECT_EQ(e.Code(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_NE(e.Message().find(L"6"), std::wstring::npos);
  }
}

TEST(Detection, AProcessNamedZefroInAnyAsciiCaseIsFoundWithoutAMarker) {
  for (const wchar_t* name : {L"zefro.exe", L"ZEFRO.EXE", L"Zefro.exe"}) {
    SCOPED_TRACE(platform::WideToUtf8(name));
    TempDir temp;
    TempDir elsewhere;
    EXPECT_FALSE(ProcessIsRunning(L"zefro.exe"));
    SampleProcess sample(temp, name, 20000);
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100
    // gives 512 ms.
    DWORD start = ::GetTickCount();
    while (!ProcessIsRunning(L"zefro.exe") && ::GetTickCount() - start < 5000) ::Sleep(50);
    // None of the three copies is spelled this way, so an exact comparison would fail in every
    // pass.
    EXPECT_TRUE(ProcessIsRunning(L"ZEFRO.exe"));
    // Found through the process list even for another installation folder.
    EXPECT_TRUE(ApplicationIsRunning(elsewhere / L"zefro.exe"));
  }
}

TEST(Detection, OnlyProcessesOfTheUpdatersOwnSessionCount) {
  TempDir temp;
  TempDir elsewhere;  // no marker there: only the process list can tell
  SampleProcess sample(temp, L"zefro.exe", 20000);
  DWORD start = ::GetTickCount();
  while (!ProcessIsRunning(L"zefro.exe") && ::GetTickCount() - start < 5000) ::Sleep(50);
  // Found with the real query first, so a false result below comes from the replaced query and not
  // from a slow start.
  ASSERT_TRUE(ProcessIsRunning(L"zefro.exe"));
  const DWORD self = ::GetCurrentProcessId();
  struct Case { const char* name; std::function<BOOL(DWORD, DWORD*)> query; bool found; };
  // With self in session 1, the sample in session 2 is ignored. The second case also reports 1 for
  // the sample but returns FALSE, so only the return value rules it out.
  const Case cases[] = {
      {"another user's session", [&](DWORD pid, DWORD* session) { *session = pid == self ? 1 : 2; return TRUE; }, false},
      {"a session that cannot be read", [&](DWORD pid, DWORD* session) { *session = 1; return pid == self; }, false},
      {"the same session", [](DWORD, DWORD* session) { *session = 1; return TRUE; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSessionQueryForTesting(c.query);
    EXPECT_EQ(ProcessIsRunning(L"zefro.exe"), c.found);
    EXPECT_EQ(ApplicationIsRunning(elsewhere / L"zefro.exe"), c.found);
  }
  // The replacement would outlast this test. The loop uses EXPECT, not ASSERT, so a failed check
  // still reaches this line.
  SetSessionQueryForTesting(nullptr);
}
