// Input that nobody lists: manifests and registry values generated from a fixed seed, with the few
// cases that ever went wrong kept as fixed rows. UPDATE_FUZZ_SECONDS=N keeps generating new cases
// for N seconds after the fixed number that every run goes through.
#include "fixtures.h"

#include "engine/manifest.h"
#include "platform/handles.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>

using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;

// How long to go on past the fixed cases, from the environment.
double ExtraSeconds() {
  const char* value = std::getenv("UPDATE_FUZZ_SECONDS");
  return value != nullptr ? std::atof(value) : 0.0;
}

// Runs `oneCase(seed)` for seeds 1..fixedCount, then for as long as the environment asks.
void ForEachSeed(int fixedCount, const std::function<void(uint32_t)>& oneCase) {
  uint32_t seed = 1;
  for (; seed <= static_cast<uint32_t>(fixedCount); ++seed) oneCase(seed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(ExtraSeconds());
  while (std::chrono::steady_clock::now() < until && !::testing::Test::HasFailure()) oneCase(seed++);
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t buffer[4096];
  const DWORD n = ::GetFullPathNameW(path.c_str(), 4096, buffer, nullptr);
  return n > 0 && n < 4096 ? platform::UpperLocale(std::wstring(buffer, n)) : L"?";
}

bool Inside(const std::wstring& path, const std::wstring& folder) {
  const std::wstring full = FullPath(path), base = FullPath(folder);
  return full.size() > base.size() && full.compare(0, base.size(), base) == 0;
}

class HostileManifestTest : public fixtures::ManifestTest {
 protected:
  void SetUp() override {
    ManifestTest::SetUp();
    // Every logged line also goes to a real log view: lines that nobody lists must not bring the
    // window down either.
    platform::Application.Initialize();
    form = std::make_unique<TFormUpdater>();
    reporter.onLogLine = [this](const std::wstring& line) { form->AddLogLine(line); };
    // Files that escaping entries would reach if they were not refused, with their sizes recorded,
    // so that only the refusal stands between such an entry and a destination outside its folder.
    for (const std::wstring& folder : {app, stage, app64, ascom}) {
      WriteBytes(folder + L"a.dll", "aaaa");
      WriteBytes(folder + L"Plugins\\b.dll", "bb");
    }
    registry.SetInt64(L"\\Updates\\files", L"a.dll", 4);
    registry.SetInt64(L"\\Updates\\files", L"b.dll", 2);
  }

  // Reads the manifest in both of its uses and checks what must hold whatever the manifest says.
  // `escapes` are entries placed in well-formed sections that must be refused.
  void ReadAndCheck(const std::string& manifest, const Lines& escapes) {
    Manifest(manifest);
    struct Use {
      std::wstring path, section;
      ManifestSection kind;
    };
    for (const Use& use : {Use{stage, L"[LocalFiles]", ManifestSection::LocalFiles},
                           Use{app, L"[DeleteLocalFiles]", ManifestSection::DeleteLocalFiles}}) {
      SCOPED_TRACE(platform::WideToUtf8(use.section));
      ClearLog();
      installs.clear();
      fixtures::Pairs pairs;
      try {
        pairs = Read(use.kind);  // also checks that both lists match
      } catch (...) {
        ADD_FAILURE() << "an exception escaped the manifest reader";
      }
      for (const auto& [source, destination] : pairs) {
        EXPECT_TRUE(Inside(destination, app) || Inside(destination, app64) || Inside(destination, ascom))
            << "destination outside its folder: " << platform::WideToUtf8(destination);
        EXPECT_TRUE(Inside(source, use.path)) << "source outside its folder: " << platform::WideToUtf8(source);
      }
      const std::wstring log = form->LogText();
      for (const std::wstring& entry : escapes) {
        if (use.section != L"[LocalFiles]" && escapesInDeletion.count(entry) == 0) continue;
        EXPECT_NE(log.find(L"Entrée refusée (chemin hors du dossier) ->" + platform::Trim(entry) + L"\r\n"),
                  std::wstring::npos)
            << "no refusal logged for " << platform::WideToUtf8(entry);
      }
    }
    registry.SetText(L"\\Updates", L"zefro64_exepath", app64);
    registry.SetText(L"\\Updates", L"ASCOM_exepath", ascom);
  }

  void TearDown() override {
    form.reset();
    ManifestTest::TearDown();
  }

  std::set<std::wstring> escapesInDeletion;
  std::unique_ptr<TFormUpdater> form;
};

// Entries built to leave their folder; each names a file that exists where it would lead.
const char* const kEscapes[] = {
    "..\\Stage\\a.dll",         "../Stage/a.dll",        "Plugins\\..\\..\\Stage\\a.dll",
    "Plugins\\ .. \\..\\a.dll", "Plugins/ ..\t/../a.dll", "{ZEFRO64}..\\App\\a.dll",
    "{ASCOM}..\\App\\a.dll",    "{ZEFRO64}\\..\\a.dll",   "\\\\server\\share\\a.dll",
    "\\\\?\\C:\\a.dll",         "\\\\.\\C:\\a.dll",       "C:\\a.dll",
    "C:a.dll",                  "\\\\a.dll",             "/\\a.dll",
    "{ASCOM}C:\\a.dll",         "..",                    "a.dll:stream",
};

// Pieces that a manifest is made of, some of them meant to confuse the reader.
std::string RandomPiece(std::mt19937& random, Lines& escapes) {
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  static const char* const kNewlines[] = {"\n", "\r\n", "\r", "\n\r", "\r\r\n"};
  static const char* const kKeys[] = {"[LocalFiles]", "[localfiles]", " \t[LOCALFILES] ", "[Local Files]",
                                      "[end]", "[END]", " [end]\t", "[DeleteLocalFiles]", "[ExtraLocalFiles]",
                                      "[end", "\"[end]\"", "[LocalFiles]]"};
  const std::string newline = kNewlines[pick(5)];
  switch (pick(9)) {
    case 0: {  // random bytes, mostly without the Ctrl-Z that ends reading on purpose
      std::string bytes(static_cast<size_t>(pick(300)), '\0');
      const bool withStop = pick(10) == 0;
      for (char& c : bytes) {
        c = static_cast<char>(pick(256));
        if (c == 26 && !withStop) c = 'x';
      }
      return bytes + newline;
    }
    case 1:  // a very long line
      return std::string(65536 + static_cast<size_t>(pick(4096)), "a\\.\"{"[pick(5)]) + newline;
    case 2: {  // many short lines
      std::string lines;
      for (int i = pick(3000); i > 0; --i) lines += "x" + std::to_string(i) + ".dll" + kNewlines[pick(5)];
      return lines;
    }
    case 3:  // section keys, some of them only nearly right
      return std::string(kKeys[pick(12)]) + newline;
    case 4: {  // quotes in odd places
      std::string entry = "a.dll";
      for (int i = pick(4); i > 0; --i) entry.insert(static_cast<size_t>(pick(static_cast<int>(entry.size()) + 1)), "\"");
      return entry + newline;
    }
    case 5:
      return std::string(pick(2) ? "{ZEFRO64}" : "{ASCOM}") + (pick(2) ? "Plugins\\b.dll" : "") + newline;
    case 6:  // a name far over 260 characters
      return std::string(static_cast<size_t>(261 + pick(400)), 'n') + ".dll" + newline;
    case 7: {  // an escaping entry inside a well-formed section, whatever came before it
      const std::string entry = kEscapes[pick(static_cast<int>(std::size(kEscapes)))];
      escapes.push_back(platform::AnsiToWide(entry));
      const std::string end = pick(2) ? "\n" : "\r\n";  // a lone CR ends no line
      return "\n[end]" + end + "[LocalFiles]" + end + "  " + entry + " " + end + "[end]" + end;
    }
    default:
      return std::string(pick(2) ? "a.dll" : "\\Plugins\\b.dll") + newline;
  }
}

}  // namespace

// Found by the generated manifests: two characters at the start of a line or after a backslash
// crashed the program inside Wine's text layout as soon as the log view took the line in, and a
// zero character cut off every later line of the batch.
TEST_F(HostileManifestTest, LinesThatCrashedOrCutTheLogViewAreShownAndLoggedWhole) {
  const std::wstring tilde = L"\u02DC", quote = L"\u201E";
  for (const std::wstring& line : {tilde + L"a", L"\\" + tilde + L"a", quote + L"a", L"\\" + quote + L"a", tilde})
    form->AddLogLine(line);
  form->AddLogLine(std::wstring(L"a\0b", 3));  // a zero character from a manifest line
  form->AddLogLine(L"next");
  form->ShowStatus(L"\\" + tilde + quote);
  EXPECT_EQ(fixtures::SplitLines(form->LogText()), (Lines{L"~a", L"\\~a", L",,a", L"\\,,a", L"~", L"a b", L"next"}));
  EXPECT_EQ(form->StatusText(), L"\\~,,");
  ReadAndCheck("[DeleteLocalFiles]\r\n\x98" "a\r\n\x84\r\n[end]\r\n", {});
  Engine().Log(app + tilde + L"a");
  EXPECT_NE(fixtures::ReadBytes(temp / L"test.log").find(platform::WideToAnsi(app + tilde + L"a")), std::string::npos)
      << "the log file keeps the character";
}

TEST_F(HostileManifestTest, FixedCasesThatAreEasyToGetWrong) {
  Lines escapes;
  std::string manifest = "[LocalFiles]\n";
  for (const char* entry : kEscapes) {
    manifest += std::string(" ") + entry + "\t\n";
    escapes.push_back(platform::AnsiToWide(entry));
  }
  manifest += "{ZEFRO64}\n{ASCOM}\n\"\"\n\\\n/\n" + std::string(70000, '\\') + "\n[end]\n";
  manifest += "[DeleteLocalFiles]\n";
  for (const char* entry : kEscapes) {
    manifest += std::string(entry) + "\r\n";
    escapesInDeletion.insert(platform::AnsiToWide(entry));
  }
  ReadAndCheck(manifest + "[end]\n", escapes);
  // Both marker folders empty: the markers' entries cannot be used, and nothing escapes either.
  registry.SetText(L"\\Updates", L"zefro64_exepath", L"");
  registry.SetText(L"\\Updates", L"ASCOM_exepath", L"");
  ReadAndCheck(manifest + "[end]\n", escapes);
}

TEST_F(HostileManifestTest, GeneratedManifestsNeverCrashOrReachOutsideTheirFolders) {
  ForEachSeed(60, [&](uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Lines escapes;
    std::string manifest;
    for (int pieces = 1 + static_cast<int>(random() % 12); pieces > 0; --pieces)
      manifest += RandomPiece(random, escapes);
    // A piece of random bytes may hold a Ctrl-Z, which ends the reading before later sections.
    if (manifest.find('\x1A') != std::string::npos) escapes.clear();
    if (random() % 3 == 0) {
      registry.SetText(L"\\Updates", L"zefro64_exepath", L"");
      registry.SetText(L"\\Updates", L"ASCOM_exepath", L"");
    }
    ReadAndCheck(manifest, escapes);
  });
}

namespace {

// The type codes that the store's tables name, and a few around them.
const int kTypeCodes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,  12,  13,
                          14, 16, 17, 18, 19, 20, 21, 72, 256, 258, 30873};

// The caller's variable, between guard bytes that a write past it would change; big enough for
// every kind, a short text included.
struct Guarded {
  uint64_t before = kGuard;
  alignas(8) unsigned char raw[sizeof(TShortString)] = {};
  uint64_t after = kGuard;
  static constexpr uint64_t kGuard = 0x5A5A5A5A5A5A5A5Aull;
  bool Intact() const { return before == kGuard && after == kGuard; }
};

// A text value as the system hands it back, up to its first zero character; nullopt for data
// that is no text.
std::optional<std::wstring> RawText(const std::wstring& path, const std::wstring& name) {
  platform::UniqueKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, (RegistryStore::DefaultBaseKey + path).substr(1).c_str(), 0,
                      KEY_READ, key.Receive()) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, size = 0;
  if (::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  std::vector<wchar_t> data(size / 2 + 1, L'\0');
  ::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  return std::wstring(data.data());
}

bool IsTableFailure(const std::wstring& message, const std::wstring& path, const std::wstring& name) {
  const std::wstring wrapped = L"Registry Read Error : -> " + RegistryStore::DefaultBaseKey + path + L":" + name;
  const std::wstring readFor = L"Read register for " + path + name;
  for (const wchar_t* inner : {L" : Default value has wrong type.", L" : value does not exists.",
                                    L" Null or empty Variant !", L" : Data type not supported !",
                                    L" : Failed to read."}) {
    for (const wchar_t* suffix : {L", Default value CANNOT be used...", L", Default value used..."})
      if (message == wrapped + inner + suffix) return true;
  }
  for (const wchar_t* tail : {L" Default string too long !", L" String too long !", L" has failed !"})
    if (message == readFor + tail) return true;
  // A conversion that the platform refuses carries the platform's own message.
  return message.rfind(wrapped.substr(0, wrapped.size() - name.size()), 0) == 0 &&
         message.find(L"Default value CANNOT be used...") != std::wstring::npos;
}

}  // namespace

// Values in Zefro's key, whatever wrote them; no window is needed to read them.
class HostileRegistryTest : public ::testing::Test {
 protected:
  fixtures::ScopedRegistryKey registry;
};

TEST_F(HostileRegistryTest, GeneratedRegistryValuesReadAsAValueOrATableFailure) {
  const std::wstring path = L"\\Updates";
  ForEachSeed(40, [&](uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    auto randomText = [&](size_t n) {
      std::wstring text(n, L'a');
      for (wchar_t& c : text) c = static_cast<wchar_t>(pick(4) == 0 ? pick(0x10000) : L' ' + pick(95));
      return text;
    };
    // One value of each kind that Zefro's key may hold, whatever wrote it.
    std::vector<std::pair<std::wstring, std::function<void(const std::wstring&)>>> kinds = {
        {L"unterminated", [&](const std::wstring& n) {
           const std::wstring t = randomText(1 + static_cast<size_t>(pick(20)));
           registry.SetRaw(path, n, REG_SZ, t.data(), static_cast<DWORD>(t.size() * 2 - pick(2)));
         }},
        {L"empty", [&](const std::wstring& n) { registry.SetRaw(path, n, REG_SZ, L"", static_cast<DWORD>(pick(3))); }},
        {L"long", [&](const std::wstring& n) { registry.SetRawText(path, n, randomText(65536)); }},
        {L"quoted", [&](const std::wstring& n) { registry.SetRawText(path, n, L"\"" + randomText(static_cast<size_t>(pick(300))) + L"\""); }},
        {L"number", [&](const std::wstring& n) {
           const wchar_t* forms[] = {L"-1", L"2147483648", L"9223372036854775808", L" 12", L"1e3", L"0x10", L"1,5", L"1.5", L"Yes"};
           registry.SetRawText(path, n, forms[pick(9)], pick(2) ? REG_SZ : REG_EXPAND_SZ);
         }},
        {L"binary", [&](const std::wstring& n) {
           std::string bytes(static_cast<size_t>(pick(17)), '\0');
           for (char& c : bytes) c = static_cast<char>(pick(256));
           registry.SetRaw(path, n, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
         }},
        {L"dword", [&](const std::wstring& n) { const DWORD v = random(); registry.SetRaw(path, n, REG_DWORD, &v, 4); }},
        {L"qword", [&](const std::wstring& n) { const uint64_t v = random(); registry.SetRaw(path, n, REG_QWORD, &v, 8); }},
        {L"multi", [&](const std::wstring& n) { registry.SetRaw(path, n, REG_MULTI_SZ, L"a\0b\0", 10); }},
        {L"key", [&](const std::wstring& n) { registry.SetText(path + L"\\" + n, L"inner", L"x"); }},
    };
    for (auto& [kind, write] : kinds) {
      const std::wstring name = kind + std::to_wstring(seed);
      write(name);
      for (int code : kTypeCodes) {
        SCOPED_TRACE(platform::WideToUtf8(name) + " read with type code " + std::to_string(code));
        for (bool withDefault : {true, false}) {
          RegistryStore store;
          Guarded variable;
          std::wstring text = L"default";
          void* target = code == vt::String ? static_cast<void*>(&text) : static_cast<void*>(&variable.raw);
          bool ok = false;
          try {
            ok = withDefault ? store.ReadConverted(path, name, target, code)
                             : store.ReadWithDefault(path, name, target, TVariant::OfText(L"d", vt::String), code);
          } catch (const EVariantError&) {
            // A type code that the variant conversion rejects goes to the caller, as documented.
            continue;
          } catch (...) {
            ADD_FAILURE() << "an exception of another kind escaped the read";
          }
          EXPECT_TRUE(variable.Intact()) << "the read wrote past the variable";
          if (!ok) {
            EXPECT_TRUE(IsTableFailure(store.ErrorMessage, path, name)) << platform::WideToUtf8(store.ErrorMessage);
          } else if (code == vt::String && kind != L"unterminated" && kind != L"empty") {
            // A well-formed text reads as what is stored, less its first and last character.
            const std::optional<std::wstring> raw = RawText(path, name);
            ASSERT_TRUE(raw.has_value());
            EXPECT_EQ(text, raw->size() < 3 ? std::wstring() : raw->substr(1, raw->size() - 2));
          }
        }
      }
    }
  });
}
