// A signed updater reads only a manifest signed with its own certificate, and installs only staged
// files whose SHA-256 the manifest lists; it decides whether it is signed from its running image
// and fails closed. The releases were signed at build time by scripts/sign-release.
#include "fixtures.h"

#include "engine/file_exchange.h"
#include "engine/files.h"
#include "engine/manifest.h"
#include "platform/handles.h"
#include "platform/sha256.h"
#include "platform/signature.h"

using fixtures::Exists;
using fixtures::ReadBytes;
using fixtures::ReleaseTest;
using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;

std::wstring Signed(const std::string& relative) {
  return fixtures::HostPath((std::string(SIGNED_DIR) + "/" + relative).c_str());
}

bool Contains(const Lines& lines, const std::wstring& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SignedReleaseTest : public ReleaseTest {
 protected:
  // Copies a release made at build time into the staging folder, with the sizes Zefro would record.
  void StageRelease(const std::string& release) {
    for (const wchar_t* file :
         {L"current_release.txt", L"current_release.txt.p7s", L"viewer.dll", L"Plugins\\export.dll"}) {
      const std::wstring from = Signed(release + "/" + platform::WideToUtf8(file));
      if (!Exists(from)) continue;
      Stage(file, ReadBytes(from));
    }
  }
  // The updater whose signature decides: a program of the signed fixtures, or an unsigned one.
  void UpdaterIs(const std::wstring& file, std::optional<bool> carriesSignature = std::nullopt) {
    services.updaterFile = file;
    services.updaterCarriesSignature = carriesSignature;
    NewEngine();
  }
  // What the sequence does with the manifest: read it once, check it, read its install sections.
  bool ReadRelease(InstallList& installs) {
    const ReleaseManifest manifest = ReadReleaseManifest(folders);
    if (!ManifestMayBeRead(Engine(), manifest)) return false;
    ReadManifestSection(Engine(), folders, manifest, ManifestSection::LocalFiles, installs);
    return true;
  }
  std::wstring NotSignedLine() const {
    return L"Le manifeste de la mise à jour n'est pas signé par l'éditeur du programme de mise à jour : " + stage +
           L"current_release.txt";
  }
};

}  // namespace

// The signature table: who signed the manifest, and what the updater makes of it.
TEST_F(SignedReleaseTest, ASignedUpdaterReadsOnlyAManifestSignedWithItsOwnCertificate) {
  struct Manifest {
    const char* name;
    const char* release;
    std::function<void(const std::wstring& stage)> change;  // after it was staged
  };
  const Manifest manifests[] = {
      {"signed with the updater's certificate", "release-a", nullptr},
      {"signed with another certificate", "release-b", nullptr},
      {"no signature", "release-a", [](const std::wstring& stage) {
         ::DeleteFileW((stage + L"current_release.txt.p7s").c_str());
       }},
      {"changed after signing", "release-a", [](const std::wstring& stage) {
         // One entry more, the same signature: only the message digest says that it changed.
         std::string text = ReadBytes(stage + L"current_release.txt");
         text.insert(text.find("late.dll"), "evil.dll\r\n");
         WriteBytes(stage + L"current_release.txt", text);
       }},
      {"a signature file that is not CMS", "release-a", [](const std::wstring& stage) {
         WriteBytes(stage + L"current_release.txt.p7s", "-----BEGIN PKCS7-----\r\nnot DER\r\n");
       }},
  };
  struct Updater {
    const char* name;
    std::wstring file;
    std::optional<bool> carriesSignature;
    std::vector<bool> reads;  // by manifest, in the order above
  };
  const Updater updaters[] = {
      {"a signed updater", Signed("zefro-a.exe"), std::nullopt, {true, false, false, false, false}},
      {"an unsigned updater", fixtures::HostPath(UNSIGNED_PROGRAM), std::nullopt, {true, true, true, true, true}},
      {"an updater whose signature no longer verifies", Signed("zefro-altered.exe"), std::nullopt,
       {false, false, false, false, false}},
      // Its image carries a certificate table, its file holds no signature that WinVerifyTrust can find.
      {"an updater whose certificate table holds no readable signature", fixtures::HostPath(UNSIGNED_PROGRAM), true,
       {false, false, false, false, false}},
  };
  for (const Updater& updater : updaters) {
    SCOPED_TRACE(updater.name);
    for (size_t i = 0; i < std::size(manifests); ++i) {
      SCOPED_TRACE(manifests[i].name);
      fixtures::RemoveTree(stage);
      StageRelease(manifests[i].release);
      if (manifests[i].change) manifests[i].change(stage);
      UpdaterIs(updater.file, updater.carriesSignature);
      InstallList installs;
      const bool read = ReadRelease(installs);
      const Lines log = LogLines();
      EXPECT_EQ(read, updater.reads[i]);
      if (read) {
        EXPECT_TRUE(messageBoxes.empty());
        EXPECT_TRUE(Contains(log, L"Début de section ->[LocalFiles]"));
        EXPECT_EQ(installs.size(), 2u) << "viewer.dll and Plugins\\export.dll; late.dll is not there";
      } else {
        EXPECT_EQ(messageBoxes, Lines{NotSignedLine()});
        EXPECT_TRUE(Contains(log, NotSignedLine()));
        EXPECT_FALSE(Contains(log, L"Début de section ->[LocalFiles]")) << "no section is read";
        EXPECT_TRUE(installs.empty());
      }
    }
  }
}

// The handle through which the updater verifies itself could not be opened: it is broken, not unsigned.
TEST_F(SignedReleaseTest, AnUpdaterThatCannotReadItsOwnSignatureAcceptsNoManifestAndNoProgram) {
  StageRelease("release-a");
  const std::wstring updater = temp / L"update.exe";
  ASSERT_TRUE(::CopyFileW(Signed("zefro-a.exe").c_str(), updater.c_str(), FALSE));
  platform::UniqueHandle locked(
      ::CreateFileW(updater.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(locked.IsValid());
  UpdaterIs(updater, true);
  InstallList installs;
  EXPECT_FALSE(ReadRelease(installs));
  EXPECT_EQ(messageBoxes, Lines{NotSignedLine()});
  EXPECT_TRUE(Contains(LogLines(), L"La signature du programme de mise à jour n'est plus valide : rien ne sera "
                                   L"installé"));

  // A program signed with the right certificate is refused as well.
  const std::wstring source = stage + L"zefro.exe", installed = app + L"zefro.exe";
  WriteBytes(source, ReadBytes(Signed("zefro-a.exe")));
  WriteBytes(installed, "cur");
  const std::string staged = ReadBytes(source);
  InstallFile(Engine(), {source, installed, -1, platform::Sha256Of(staged.data(), staged.size())});
  EXPECT_EQ(ReadBytes(installed), "cur");
  EXPECT_TRUE(Contains(LogLines(),
                       L"Signature refusée : " + source + L" (la signature de la mise à jour n'est plus valide)"));
}

// The checksum table: a signed updater installs a staged file only when the signed manifest lists
// its SHA-256, computed on the copy that takes the installed name.
TEST_F(SignedReleaseTest, ASignedUpdaterInstallsOnlyStagedFilesWhoseChecksumTheManifestLists) {
  struct Case {
    const char* name;
    const char* release;
    std::wstring file;         // the staged file installed
    const char* stagedLater;   // its content when it is staged after the release was signed
    bool installs;
  };
  const Case cases[] = {
      {"the checksum matches", "release-a", L"viewer.dll", nullptr, true},
      {"the staged file changed after signing, same size", "release-a", L"viewer.dll",
       "viewer component, version 3\r\n", false},
      // An entry of the manifest, staged after the release was signed.
      {"the staged file is missing from the section", "release-a", L"late.dll", "late library\r\n", false},
      {"the manifest has no [Sha256] section", "nosums-a", L"viewer.dll", nullptr, false},
      // Bytes equal to the installed file's are not the release's unless they are the ones signed.
      {"the staged file replaced by a copy of the installed one", "release-a", L"viewer.dll", "cur", false},
  };
  for (const bool signedUpdater : {true, false}) {
    SCOPED_TRACE(signedUpdater ? "a signed updater" : "an unsigned updater");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fixtures::RemoveTree(stage);
      fixtures::RemoveTree(app);
      StageRelease(c.release);
      const std::wstring& file = c.file;
      if (c.stagedLater != nullptr) Stage(file, c.stagedLater);
      WriteBytes(app + file, "cur");
      WriteBytes(app + file + L".old", "older");
      UpdaterIs(signedUpdater ? Signed("zefro-a.exe") : fixtures::HostPath(UNSIGNED_PROGRAM));
      InstallList installs;
      ASSERT_TRUE(ReadRelease(installs));
      const auto pair = std::find_if(installs.begin(), installs.end(),
                                     [&](const InstallPair& p) { return p.source == stage + file; });
      ASSERT_NE(pair, installs.end());
      ClearLog();
      InstallFile(Engine(), *pair);
      const bool expectInstalled = c.installs || !signedUpdater;
      EXPECT_EQ(ReadBytes(app + file), expectInstalled ? ReadBytes(stage + file) : "cur");
      const bool upToDate = expectInstalled && ReadBytes(stage + file) == "cur";
      EXPECT_EQ(Contains(LogLines(), L"Déjà à jour : " + app + file), upToDate);
      // A refused file keeps the backup of the version before it.
      EXPECT_EQ(ReadBytes(app + file + L".old"), expectInstalled && !upToDate ? "cur" : "older");
      EXPECT_EQ(Engine().filesNotUpdated, expectInstalled ? 0 : 1);
      EXPECT_EQ(Contains(LogLines(), L"Empreinte refusée : " + stage + file), !expectInstalled);
      if (!expectInstalled) {
        EXPECT_TRUE(Contains(LogLines(), L"Version précédente conservée : " + app + file));
      }
      EXPECT_FALSE(Exists(app + file + L".update-tmp"));
    }
  }
}

// The lines sha256sum prints, in either case of hexadecimal digits, with either separator, and any
// spelling of the path that names the same staged file.
TEST_F(SignedReleaseTest, ChecksumLinesAreReadAsSha256sumPrintsThem) {
  const std::string digest = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  std::string lower = digest;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Manifest("[LocalFiles]\r\nabc.dll\r\n[end]\r\n  [sha256]  \r\n" + lower + " *./Sub/One.dll\r\n" + digest +
           "  .\\sub\\TWO.dll\r\n" + digest + " *Three.dll\r\n" + digest.substr(1) + "  short.dll\r\n" + digest +
           " -dash.dll\r\n" + digest + " *twice.dll\r\n" + lower.substr(0, 63) + "c *twice.dll\r\n[END]\r\n" + digest +
           " *after.dll\r\n");
  const ReleaseManifest manifest = ReadReleaseManifest(folders);
  const std::optional<platform::Sha256Digest> abc = platform::Sha256Of("abc", 3);
  ASSERT_TRUE(abc.has_value());
  EXPECT_EQ(platform::Sha256Text(*abc), platform::AnsiToWide(lower));
  const std::pair<const wchar_t*, bool> lookups[] = {
      {L"Sub\\One.dll", true},  {L"sub/one.dll", true}, {L"SUB\\TWO.DLL", true}, {L".\\three.dll", true},
      {L"short.dll", false},    {L"dash.dll", false},   {L"-dash.dll", false},   {L"after.dll", false},
  };
  for (const auto& [path, listed] : lookups) {
    SCOPED_TRACE(platform::WideToUtf8(path));
    const auto found = manifest.checksums.find(ChecksumKey(path));
    ASSERT_EQ(found != manifest.checksums.end(), listed);
    if (listed) {
      EXPECT_EQ(found->second, abc);
    }
  }
  const auto twice = manifest.checksums.find(ChecksumKey(L"twice.dll"));
  ASSERT_NE(twice, manifest.checksums.end());
  EXPECT_FALSE(twice->second.has_value()) << "two different digests for one file: neither is trusted";
}

TEST(Sha256, OfAFileThroughItsHandleFromItsFirstByteWhereverItsPointerStands) {
  fixtures::TempDir temp;
  const std::wstring path = temp / L"data.bin";
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteBytes(path, content);
  platform::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr));
  ASSERT_TRUE(file.IsValid());
  LARGE_INTEGER at = {};
  at.QuadPart = 12345;
  ASSERT_TRUE(::SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN));
  const auto digest = platform::Sha256OfFile(file.Get());
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest, platform::Sha256Of(content.data(), content.size()));
  LARGE_INTEGER now = {};
  ASSERT_TRUE(::SetFilePointerEx(file.Get(), {}, &now, FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, 12345);
  const std::optional<platform::Sha256Digest> empty = platform::Sha256Of("", 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(platform::Sha256Text(*empty), L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Whether a program carries a certificate table is read from its headers as the loader mapped them.
TEST(OwnImage, CarriesASignatureOnlyWhenItsHeadersSaySo) {
  EXPECT_FALSE(platform::ImageCarriesSignature(::GetModuleHandleW(nullptr))) << "the test program is not signed";
  for (const auto& [file, carries] : {std::pair{Signed("zefro-a.exe"), true}, std::pair{Signed("zefro-b.exe"), true},
                                      std::pair{fixtures::HostPath(UNSIGNED_PROGRAM), false}}) {
    SCOPED_TRACE(platform::WideToUtf8(file));
    const std::string bytes = ReadBytes(file);
    EXPECT_EQ(platform::ImageCarriesSignature(bytes.data()), carries);
  }
}

// The handle that start-up keeps on the program's own file reads the whole file, and keeps every
// other program from writing the file or taking it alone for as long as the process runs.
TEST(OwnImage, TheHeldProgramFileIsReadableAndCannotBeTakenAloneOrWritten) {
  platform::HoldOwnProgramFile();
  const HANDLE held = platform::OwnProgramFile();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::wstring self = platform::ProgramFileName();
  const std::string bytes = ReadBytes(self);
  EXPECT_EQ(platform::Sha256OfFile(held), platform::Sha256Of(bytes.data(), bytes.size()));
  struct Open {
    const char* name;
    DWORD access, sharing;
  };
  for (const auto& [name, access, sharing] :
       {Open{"read alone", GENERIC_READ, 0},
        Open{"write", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    SCOPED_TRACE(name);
    platform::UniqueHandle other(
        ::CreateFileW(self.c_str(), access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(other.IsValid());
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  platform::HoldOwnProgramFile();
  EXPECT_EQ(platform::OwnProgramFile(), held) << "opened once";
}
