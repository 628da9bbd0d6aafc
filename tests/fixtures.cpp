/*
 * Gives tests throwaway files, registry keys, helper processes and windows, and records what the
 * updater code reports. Temporary folders, the registry base and helper processes are tied to
 * objects whose destructors undo them. The recorders append readable lines to vectors, so a test
 * can compare them or pass them to InOrder to check a sequence. EngineTest builds its UpdateRun on
 * the first Engine() call, which lets a test prepare files and settings beforehand, and
 * ReleaseTest adds the folders and registry values of an installation. UpdaterTest instead drives
 * a real form and pumps its messages while background work runs.
 */
#include "fixtures.h"

#include "platform/datetime.h"
#include "platform/handles.h"

#include <algorithm>
#include <atomic>
#include <fstream>

namespace fixtures {

// Wine maps drive Z: to the Unix root by default, so /opt/a becomes Z:\opt\a. Each byte is widened
// on its own, so the path must be plain ASCII.
std::wstring HostPath(const char* unixPath) {
  std::wstring out = L"Z:";
  for (const char* p = unixPath; *p != '\0'; ++p) out += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
  return out;
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  std::wstring folder = platform::ExtractFilePath(path);
  for (size_t i = 3; i < folder.size(); ++i)
    if (folder[i] == L'\\') ::CreateDirectoryW(folder.substr(0, i).c_str(), nullptr);
  platform::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  // A fatal assertion leaves only this function, so the calling test carries on unless it checks
  // for the failure itself.
  ASSERT_TRUE(file.IsValid()) << "cannot write " << platform::WideToUtf8(path);
  DWORD written = 0;
  ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::string ReadBytes(const std::wstring& path) {
  // Sharing write access lets a test read a file that other code still holds open for writing.
  platform::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  // A file that cannot be opened reads the same as an empty one; use Exists to tell a missing file
  // apart.
  if (!file.IsValid()) return {};
  std::string out;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  return out;
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Works depth first, because RemoveDirectoryW deletes only empty folders. It accepts a path with
// or without the trailing backslash.
void RemoveTree(const std::wstring& path) {
  std::wstring folder = path;
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      // Following these two entries would recurse into the same folder or climb out of the tree.
      if (name == L"." || name == L"..") continue;
      // Attributes are reset before deletion because DeleteFileW refuses read-only files.
      std::wstring child = folder + L"\\" + name;
      ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
      else ::DeleteFileW(child.c_str());
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(folder.c_str());
}

std::wstring WindowText(HWND window) {
  wchar_t buffer[1024] = {};
  ::GetWindowTextW(window, buffer, 1024);
  return buffer;
}

// Splits at CRLF and keeps empty lines in the middle, but a final CRLF adds no extra entry:
// "a\r\n\r\nb\r\n" gives "a", "" and "b". Empty text gives no lines.
std::vector<std::wstring> SplitLines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L"\r\n", start);
    if (end == std::wstring::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

namespace {
std::wstring UniqueName();
}  // namespace

HelperProcess::HelperProcess(Helper how, const std::wstring& path, DWORD holdMs) {
  const std::wstring event = L"holdfile_ready_" + UniqueName();
  // Created before the process starts, so the name already exists when the helper runs. Handles
  // are not inherited, so the helper has to reach the event by the name on its command line.
  platform::UniqueHandle ready(::CreateEventW(nullptr, TRUE, FALSE, event.c_str()));
  std::wstring cmd = L"\"" + HostPath(HOLDFILE_EXE) + L"\" " + (how == Helper::HoldOpen ? L"open" : how == Helper::HoldAlone ? L"alone" : L"load") +
                     L" \"" + path + L"\" " + event + L" " + std::to_wstring(holdMs);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process_))
    return;
  // Waiting on the process as well ends the wait early if the helper exits without signalling.
  // Only index 0, the event, sets ready_ to true; an early exit or the 20-second timeout leaves it
  // false.
  const HANDLE waits[] = {ready.Get(), process_.hProcess};
  ready_ = ::WaitForMultipleObjects(2, waits, FALSE, 20000) == WAIT_OBJECT_0;
}

HelperProcess::~HelperProcess() {
  // No process was started, so there is nothing to close. Otherwise the wait after termination
  // matters: TerminateProcess returns before the process is gone, and its open files could still
  // block deletion of a temporary folder.
  if (process_.hProcess == nullptr) return;
  ::TerminateProcess(process_.hProcess, 0);
  ::WaitForSingleObject(process_.hProcess, 5000);
  ::CloseHandle(process_.hThread);
  ::CloseHandle(process_.hProcess);
}

namespace {
std::wstring UniqueName() {
  // The counter separates names made within the same clock tick, and the process id separates test
  // programs running at once.
  static std::atomic<int> counter{0};
  return std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(::GetTickCount()) + L"_" +
         std::to_wstring(counter++);
}
}  // namespace

TempDir::TempDir() {
  wchar_t buffer[MAX_PATH];
  ::GetTempPathW(MAX_PATH, buffer);
  // The trailing backslash lets file names be appended directly.
  path_ = std::wstring(buffer) + L"updtest_" + UniqueName() + L"\\";
  ::CreateDirectoryW(path_.c_str(), nullptr);
}

TempDir::~TempDir() { RemoveTree(path_); }

ScopedRegistryKey::ScopedRegistryKey() : base_(L"\\Software\\ZefroTest\\" + UniqueName()) {
  // The default base is shared by the whole program, so the old value is kept and put back. Nested
  // keys must therefore be destroyed in reverse order of creation.
  saved_ = RegistryStore::DefaultBaseKey;
  RegistryStore::DefaultBaseKey = base_;
}

ScopedRegistryKey::~ScopedRegistryKey() {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, base_.substr(1).c_str());
  ::RegDeleteKeyW(HKEY_CURRENT_USER, base_.substr(1).c_str());
  RegistryStore::DefaultBaseKey = saved_;
}

void ScopedRegistryKey::SetText(const std::wstring& path, const std::wstring& name,
                                const std::wstring& value) {
  RegistryStore().Write(path, name, TVariant::OfText(value));
}

void ScopedRegistryKey::SetInt64(const std::wstring& path, const std::wstring& name, int64_t value) {
  RegistryStore().Write(path, name, TVariant::OfInt(vt::Int64, value));
}

// Writes through the Windows API instead of RegistryStore, so a test can choose the value type and
// the exact bytes. The path starts with a backslash because it is joined straight onto base_;
// substr(1) then drops the leading one, which the API does not accept.
void ScopedRegistryKey::SetRaw(const std::wstring& path, const std::wstring& name, DWORD type,
                               const void* data, DWORD size) {
  platform::UniqueKey key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + path).substr(1).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, key.Receive(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(key.Get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
}

void ScopedRegistryKey::SetRawText(const std::wstring& path, const std::wstring& name,
                                   const std::wstring& text, DWORD type) {
  // The size is in bytes and includes the terminating null: "ab" is stored as (2 + 1) * 2 = 6
  // bytes.
  SetRaw(path, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

namespace {

std::wstring TaskbarStateName(platform::TaskbarState state) {
  // Indexed by the enum's numeric value, so the order here must match the declaration of
  // TaskbarState.
  static const wchar_t* const kNames[] = {L"no progress", L"waiting", L"working", L"failed"};
  return kNames[static_cast<int>(state)];
}

std::wstring TaskbarValueName(uint64_t done, uint64_t total) {
  return std::to_wstring(done) + L"/" + std::to_wstring(total);
}

// Keeps a reference to the caller's vector, which must outlive this object.
class RecordingTaskbar : public platform::TaskbarButton {
 public:
  explicit RecordingTaskbar(std::vector<std::wstring>& calls) : calls_(calls) {}
  void SetState(platform::TaskbarState state) override { calls_.push_back(TaskbarStateName(state)); }
  void SetValue(uint64_t done, uint64_t total) override { calls_.push_back(TaskbarValueName(done, total)); }

 private:
  std::vector<std::wstring>& calls_;
};

}  // namespace

void UpdaterTest::SetUp() {
  platform::Application.Initialize();
  platform::Application.ResetTaskbar();
  // This callback and the message box hook capture the fixture, so TearDown has to replace them
  // before the fixture is destroyed. Both are set before the form is built, so calls made during
  // its construction are recorded too.
  platform::Application.TaskbarFactory = [this](HWND) {
    return std::make_unique<RecordingTaskbar>(taskbar);
  };
  platform::Application.SetTitle(L"ZEFRO Updater application");
  platform::Application.MessageBoxHook = [this](const std::wstring& text) {
    messageBoxes.push_back(text);
  };
  platform::SetResourceModule(platform::ProgramModule());
  form = std::make_unique<TFormUpdater>();
  platform::Application.SetMainWindow(form->Handle());
}

void UpdaterTest::TearDown() {
  // The form goes first, while the recording hooks it may call are still in place.
  form.reset();
  platform::Application.MessageBoxHook = nullptr;
  platform::Application.ResetTaskbar();
  platform::Application.TaskbarFactory = platform::CreateShellTaskbarButton;
  platform::Application.SetMainWindow(nullptr);
  platform::SetResourceModule(platform::ProgramModule());
  platform::SetClockForTesting(nullptr);
  // Drop anything (WM_QUIT included) that the test left for the next one.
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

void RecordingReporter::ShowStatus(const std::wstring& text) {
  status = text;
  calls.push_back(L"status " + text);
}

void RecordingReporter::AddLogLine(const std::wstring& text) {
  logText += text + L"\r\n";
  calls.push_back(L"log " + text);
  // The callback runs after the line is recorded, so it can already see that line in logText and
  // calls.
  if (onLogLine) onLogLine(text);
}

void RecordingReporter::ShowMessage(const std::wstring& text) {
  messageBoxes.push_back(text);
  calls.push_back(L"box " + text);
  if (onMessage) onMessage(text);
}

FilesInUseAnswer RecordingReporter::AskAboutFilesInUse(const std::wstring& text) {
  filesInUseBoxes.push_back(text);
  calls.push_back(L"in use " + text);
  if (onFilesInUse) onFilesInUse(text);
  // Answers are used up in order, one per question, and Cancel is the reply once none are left.
  // The callback above runs first, so it can still queue the answer to this very question.
  if (filesInUseAnswers.empty()) return FilesInUseAnswer::Cancel;
  const FilesInUseAnswer answer = filesInUseAnswers.front();
  filesInUseAnswers.pop_front();
  return answer;
}

void RecordingReporter::ShowProgress(platform::TaskbarState state) {
  taskbar.push_back(TaskbarStateName(state));
  calls.push_back(L"taskbar " + taskbar.back());
}

void RecordingReporter::ShowProgress(uint64_t done, uint64_t total) {
  taskbar.push_back(TaskbarValueName(done, total));
  calls.push_back(L"taskbar " + taskbar.back());
}

void RecordingReporter::AllowCancel(bool allowed) {
  cancelAllowed = allowed;
  calls.push_back(allowed ? L"cancel allowed" : L"cancel refused");
  if (onAllowCancel) onAllowCancel(allowed);
}

void RecordingReporter::RunClosing(bool zefroStarted) {
  closing = zefroStarted;
  calls.push_back(zefroStarted ? L"closing started" : L"closing");
}

void EngineTest::SetUp() {
  platform::SetResourceModule(platform::ProgramModule());
  services.isDryRun = [this] { return dryRun; };
  services.logFolder = temp.Path();
  services.logFileName = L"test.log";
  // Pauses are recorded instead of slept, which keeps tests fast and lets them check the requested
  // delays.
  services.pause = [this](DWORD ms) { pauses.push_back(ms); };
  services.launch = [](const std::wstring&, const std::wstring&) -> intptr_t {
    ADD_FAILURE() << "the run started a program";
    return 0;
  };
}

void EngineTest::TearDown() {
  // The run was built on the reporter, settings and services, so it is destroyed before them.
  run_.reset();
  platform::SetClockForTesting(nullptr);
}

UpdateRun& EngineTest::Engine() {
  if (!run_) {
    // Made here, after the test's registry key is in place.
    if (!settings_) settings_ = std::make_unique<RegistryStore>();
    run_ = std::make_unique<UpdateRun>(reporter, *settings_, services);
  }
  return *run_;
}

// Simulates a further run over the same settings store. Replacing the reporter also clears its
// callbacks and queued answers, so a test must set them again, and references to the earlier run
// are no longer valid.
UpdateRun& EngineTest::NewEngine() {
  run_.reset();
  reporter = RecordingReporter();
  return Engine();
}

void ReleaseTest::SetUp() {
  // The base setup comes first because it fills in services, which is extended below.
  EngineTest::SetUp();
  app = temp / L"App\\";
  stage = temp / L"Stage\\";
  app64 = temp / L"App64\\";
  for (const std::wstring* folder : {&app, &stage, &app64}) ::CreateDirectoryW(folder->c_str(), nullptr);
  folders = {app, stage};
  registry.SetText(L"\\Updates", L"ExecPath", app);
  registry.SetText(L"\\Updates", L"FilesPath", stage);
  registry.SetText(L"\\Updates", L"zefro64_exepath", app64);
  // The updater lives in the installation folder, as a real one does (and must, when elevated: its
  // file's final path is the folder's). Not a program: it stands for an unsigned updater.
  services.updaterFile = app + L"update.exe";
  WriteBytes(services.updaterFile, "the updater");
}

// The size is recorded under the bare file name: staging sub\a.dll with "abc" stores 3 under
// a.dll. Files of the same name in different folders therefore share one value.
void ReleaseTest::Stage(const std::wstring& relative, const std::string& content, bool recordSize) {
  WriteBytes(stage + relative, content);
  if (recordSize)
    registry.SetInt64(L"\\Updates\\files", platform::ExtractFileName(relative), static_cast<int64_t>(content.size()));
}

void ReleaseTest::Manifest(const std::string& text) { WriteBytes(stage + L"current_release.txt", text); }

bool UpdaterTest::PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  // Unsigned subtraction keeps the elapsed time right when the tick count wraps: from 0xFFFFFFF0
  // to 0x10 is 32 ms. The wait is capped at 20 ms so that conditions no message announces are
  // still polled.
  DWORD start = ::GetTickCount();
  while (!done() && ::GetTickCount() - start < timeoutMs) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    if (!platform::Application.ProcessMessages()) quitSeen = true;
  }
  return done();
}

// The duplicate stays valid after the worker closes its own handle, so a test can wait for a
// thread whose object is gone. The caller owns it, and PumpUntilEnded closes it.
HANDLE UpdaterTest::KeepThread(platform::TThread& worker) {
  HANDLE thread = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), worker.Handle(), ::GetCurrentProcess(), &thread, SYNCHRONIZE,
                    FALSE, 0);
  return thread;
}

bool UpdaterTest::PumpUntilEnded(HANDLE& thread, DWORD timeoutMs) {
  // A null handle counts as ended. Otherwise the handle is closed and nulled whatever the outcome,
  // so it serves a single wait.
  if (thread == nullptr) return true;
  const bool ended = PumpUntil([&] { return ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }, timeoutMs);
  ::CloseHandle(thread);
  thread = nullptr;
  return ended;
}

::testing::AssertionResult InOrder(const std::vector<std::wstring>& lines, const std::vector<std::wstring>& wanted) {
  // The wanted lines may have others between them: a, b, c satisfies a, c but not c, a.
  auto it = lines.begin();
  for (const std::wstring& line : wanted) {
    it = std::find(it, lines.end(), line);
    if (it == lines.end()) {
      ::testing::AssertionResult failure = ::testing::AssertionFailure();
      failure << "not found in order: [" << platform::WideToUtf8(line) << "]; the lines were:";
      for (const std::wstring& present : lines) failure << "\n  [" << platform::WideToUtf8(present) << "]";
      return failure;
    }
    // Stepping past the match means a line wanted twice must also occur twice.
    ++it;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace fixtures
