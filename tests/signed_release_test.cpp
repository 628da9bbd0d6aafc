// A signed updater reads only a manifest signed with its own certificate, and installs only staged
// files whose SHA-256 the manifest lists; it decides whether it is signed from its running image
// and fails closed. The releases were signed at build time by scripts/sign-release.
#include "fixtures.h"

#include "engine/file_exchange.h"
#include "engine/files.h"
#include "engine/installed_release.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/sequence.h"
#include "platform/handles.h"
#include "platform/sha256.h"
#include "platform/signature.h"

#include <wincrypt.h>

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

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::vector<BYTE> Encoded(const char* type, const void* value) {
  DWORD size = 0;
  EXPECT_TRUE(::CryptEncodeObjectEx(kEncoding, type, value, 0, nullptr, nullptr, &size));
  std::vector<BYTE> out(size);
  EXPECT_TRUE(::CryptEncodeObjectEx(kEncoding, type, value, 0, nullptr, out.data(), &size));
  out.resize(size);
  return out;
}

// A detached signature of `content` by the tests' publisher A, made by crypt32 with `extra` among
// its signed attributes, beside the content type and message digest that crypt32 adds itself (and,
// unlike openssl, no signing time): the signatures that openssl will not make.
std::string SignedByAThroughCrypt32(const std::string& content, std::vector<CRYPT_ATTRIBUTE> extra) {
  const std::string pem = ReadBytes(Signed("a-cert.pem"));
  DWORD derSize = 0;
  EXPECT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &derSize, nullptr, nullptr));
  std::vector<BYTE> der(derSize);
  EXPECT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &derSize, nullptr, nullptr));
  const CERT_CONTEXT* certificate = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), derSize);
  EXPECT_NE(certificate, nullptr);
  if (certificate == nullptr) return {};
  HCRYPTPROV provider = 0;
  HCRYPTKEY key = 0;
  EXPECT_TRUE(::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  const std::string blob = ReadBytes(Signed("edge/a-key.blob"));
  EXPECT_TRUE(::CryptImportKey(provider, reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()),
                               0, 0, &key));
  CMSG_SIGNER_ENCODE_INFO signer = {};
  signer.cbSize = sizeof signer;
  signer.pCertInfo = certificate->pCertInfo;
  signer.hCryptProv = provider;
  signer.dwKeySpec = AT_KEYEXCHANGE;  // the key blob openssl writes is an exchange key, which signs as well
  signer.HashAlgorithm.pszObjId = const_cast<char*>(szOID_NIST_sha256);
  signer.cAuthAttr = static_cast<DWORD>(extra.size());
  signer.rgAuthAttr = extra.data();
  CERT_BLOB certificateBlob = {certificate->cbCertEncoded, certificate->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO info = {};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &signer;
  info.cCertEncoded = 1;
  info.rgCertEncoded = &certificateBlob;
  std::string signature;
  HCRYPTMSG message = ::CryptMsgOpenToEncode(kEncoding, CMSG_DETACHED_FLAG, CMSG_SIGNED, &info, nullptr, nullptr);
  EXPECT_NE(message, nullptr);
  if (message != nullptr) {
    EXPECT_TRUE(::CryptMsgUpdate(message, reinterpret_cast<const BYTE*>(content.data()),
                                 static_cast<DWORD>(content.size()), TRUE));
    DWORD size = 0;
    EXPECT_TRUE(::CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, nullptr, &size));
    signature.resize(size);
    EXPECT_TRUE(::CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, signature.data(), &size));
    signature.resize(size);
    ::CryptMsgClose(message);
  }
  if (key != 0) ::CryptDestroyKey(key);
  ::CryptReleaseContext(provider, 0);
  ::CertFreeCertificateContext(certificate);
  return signature;
}

// One message digest more, of the content itself: whichever one a check read, it would match. A
// signing time of now, so that only the second digest can be why it is refused.
std::string SignedByAWithTwoMessageDigests(const std::string& content) {
  const std::optional<platform::Sha256Digest> digest = platform::Sha256Of(content.data(), content.size());
  CRYPT_DATA_BLOB octets = {static_cast<DWORD>(digest->size()), const_cast<BYTE*>(digest->data())};
  std::vector<BYTE> digestValue = Encoded(X509_OCTET_STRING, &octets);
  CRYPT_ATTR_BLOB digestBlob = {static_cast<DWORD>(digestValue.size()), digestValue.data()};
  FILETIME now = {};
  ::GetSystemTimeAsFileTime(&now);
  std::vector<BYTE> timeValue = Encoded(PKCS_UTC_TIME, &now);
  CRYPT_ATTR_BLOB timeBlob = {static_cast<DWORD>(timeValue.size()), timeValue.data()};
  return SignedByAThroughCrypt32(content, {CRYPT_ATTRIBUTE{const_cast<char*>(szOID_PKCS_9_MESSAGE_DIGEST), 1, &digestBlob},
                                           CRYPT_ATTRIBUTE{const_cast<char*>(szOID_RSA_signingTime), 1, &timeBlob}});
}

// Signed attributes without a signing time: an empty list of S/MIME capabilities makes crypt32 sign
// attributes at all.
std::string SignedByAWithoutSigningTime(const std::string& content) {
  static BYTE emptySequence[] = {0x30, 0x00};
  CRYPT_ATTR_BLOB blob = {sizeof emptySequence, emptySequence};
  return SignedByAThroughCrypt32(content,
                                 {CRYPT_ATTRIBUTE{const_cast<char*>(szOID_RSA_SMIMECapabilities), 1, &blob}});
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
    // A signed updater keeps the signature of the release it installs beside itself: a program of
    // the fixtures runs from a fresh copy in the test's folder, with nothing kept yet.
    std::wstring updater = file;
    const std::wstring fixtureFolder = platform::UpperLocale(platform::ExtractFilePath(Signed("zefro-a.exe")));
    if (platform::UpperLocale(file).rfind(fixtureFolder, 0) == 0) {
      const std::wstring copies = temp / (L"Fixture updater " + std::to_wstring(++fixtureCopies) + L"\\");
      ::CreateDirectoryW(copies.c_str(), nullptr);
      updater = copies + platform::ExtractFileName(file);
      WriteBytes(updater, ReadBytes(file));
    }
    services.updaterFile = updater;
    services.updaterCarriesSignature = carriesSignature;
    NewEngine();
  }
  int fixtureCopies = 0;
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
      // openssl made these at build time, over release-a's manifest.
      {"two signers, the updater's certificate one of them", "release-a", [](const std::wstring& stage) {
         WriteBytes(stage + L"current_release.txt.p7s", ReadBytes(Signed("edge/two-signers.p7s")));
       }},
      {"no signed attributes", "release-a", [](const std::wstring& stage) {
         WriteBytes(stage + L"current_release.txt.p7s", ReadBytes(Signed("edge/no-attributes.p7s")));
       }},
      {"the updater's issuer and serial number, another key", "release-a", [](const std::wstring& stage) {
         WriteBytes(stage + L"current_release.txt.p7s", ReadBytes(Signed("edge/same-serial.p7s")));
       }},
      {"two message digests", "release-a", [](const std::wstring& stage) {
         WriteBytes(stage + L"current_release.txt.p7s",
                    SignedByAWithTwoMessageDigests(ReadBytes(stage + L"current_release.txt")));
       }},
  };
  struct Updater {
    const char* name;
    std::wstring file;
    std::optional<bool> carriesSignature;
    std::vector<bool> reads;  // by manifest, in the order above
  };
  const Updater updaters[] = {
      {"a signed updater", Signed("zefro-a.exe"), std::nullopt,
       {true, false, false, false, false, false, false, false, false}},
      {"an unsigned updater", fixtures::HostPath(UNSIGNED_PROGRAM), std::nullopt,
       {true, true, true, true, true, true, true, true, true}},
      {"an updater whose signature no longer verifies", Signed("zefro-altered.exe"), std::nullopt,
       {false, false, false, false, false, false, false, false, false}},
      // Its image carries a certificate table, its file holds no signature that WinVerifyTrust can find.
      {"an updater whose certificate table holds no readable signature", fixtures::HostPath(UNSIGNED_PROGRAM), true,
       {false, false, false, false, false, false, false, false, false}},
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
// The other program takes the file before the run is made, as before start-up.
TEST_F(SignedReleaseTest, AnUpdaterThatCannotReadItsOwnSignatureAcceptsNoManifestAndNoProgram) {
  StageRelease("release-a");
  const std::wstring updater = temp / L"update.exe";
  ASSERT_TRUE(::CopyFileW(Signed("zefro-a.exe").c_str(), updater.c_str(), FALSE));
  platform::UniqueHandle locked(
      ::CreateFileW(updater.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(locked.IsValid());
  UpdaterIs(updater);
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

// The certificate that a signed updater trusts is the one of the very file that its image was mapped
// from, opened by the name the system gave the image (in the held folder, elevated): a name
// re-pointed between the image's load and that open (a link in an object-manager folder, which
// Wine cannot make) leads to another file, which gives no certificate. The test program carries no
// signature: the seam of that check stands for a signed image, and the rows where it gives the
// system's answer are checked for real. Each row names the attack.
TEST_F(SignedReleaseTest, ASignedUpdaterTakesItsCertificateFromTheFileOfTheImageThatRuns) {
  const std::wstring image = app + L"update.exe";
  const std::wstring broken = L"La signature du programme de mise à jour n'est plus valide : rien ne sera installé";
  struct Case {
    const char* attack;
    const char* program;  // the signed program found at the image's name
    const char* release;  // signed with that program's certificate
    bool elevated;
    bool isTheImage;      // the seam says the image was mapped from it; false: the system's answer
    bool accepted;
  };
  const Case cases[] = {
      {"none: the publisher's updater, elevated", "zefro-a.exe", "release-a", true, true, true},
      {"none: the publisher's updater, not elevated", "zefro-a.exe", "release-a", false, true, true},
      {"elevated, the name re-pointed since the load to a program and release signed by another certificate",
       "zefro-b.exe", "release-b", true, false, false},
      {"the same, not elevated", "zefro-b.exe", "release-b", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    fixtures::RemoveTree(stage);
    StageRelease(c.release);
    WriteBytes(image, ReadBytes(Signed(c.program)));
    SetImageNameQueryForTesting([&](std::optional<std::wstring>) { return std::optional<std::wstring>(image); });
    SetRunningImageCheckForTesting([&](HANDLE file, bool system) {
      const std::optional<FileIdentity> named = IdentityOf(image);
      return c.isTheImage ? named && IdentityOf(file) == named : system;
    });
    services.updaterFile.clear();  // the running image decides
    services.updaterCarriesSignature = true;
    services.isElevated = [&] { return c.elevated; };
    NewEngine();
    InstallList installs;
    EXPECT_EQ(ReadRelease(installs), c.accepted);
    EXPECT_EQ(Contains(LogLines(), broken), !c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(messageBoxes, Lines{NotSignedLine()});
    }
    SetRunningImageCheckForTesting(nullptr);
    SetImageNameQueryForTesting(nullptr);
  }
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
      // Watches the creation of the prepared copy itself, which lets it be made.
      std::vector<std::wstring> created;
      SetNewVersionCreationRefusalForTesting([&](const std::wstring& path) {
        created.push_back(path);
        return DWORD{0};
      });
      InstallFile(Engine(), *pair);
      SetNewVersionCreationRefusalForTesting(nullptr);
      const bool expectInstalled = c.installs || !signedUpdater;
      EXPECT_EQ(ReadBytes(app + file), expectInstalled ? ReadBytes(stage + file) : "cur");
      const bool upToDate = expectInstalled && ReadBytes(stage + file) == "cur";
      // A wrong digest creates nothing under the installation folder, not even for a moment.
      EXPECT_EQ(created, expectInstalled && !upToDate ? Lines{app + file + L".update-tmp"} : Lines{});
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

// A destination listed twice is at the release only when the installed file holds its last
// listing's version as signed: a last staged file replaced by a copy of the installed one is
// refused, not "Déjà à jour".
TEST_F(SignedReleaseTest, ASignedUpdaterTakesADestinationListedTwiceForTheReleaseOnlyByItsChecksum) {
  const std::wstring installed = app + L"notes.txt", first = stage + L"notes-1.txt", last = stage + L"notes.txt";
  WriteBytes(installed, "cur");
  WriteBytes(installed + L".old", "older");
  WriteBytes(first, "first listing");
  WriteBytes(last, "cur");  // the signed bytes were "last listing"
  auto digest = [](const std::string& bytes) { return platform::Sha256Of(bytes.data(), bytes.size()); };
  UpdaterIs(Signed("zefro-a.exe"));
  std::vector<FileExchange> exchanges;
  exchanges.emplace_back(InstallPair{first, installed, -1, digest("first listing")}, 0);
  exchanges.emplace_back(InstallPair{last, installed, -1, digest("last listing")}, 1);
  ListingsByDestination listings;
  for (FileExchange& exchange : exchanges) exchange.Prepare(Engine(), listings);
  FlushPrepared(Engine(), exchanges);
  for (FileExchange& exchange : exchanges) exchange.Swap(Engine());
  EXPECT_FALSE(Contains(LogLines(), L"Déjà à jour : " + installed));
  EXPECT_TRUE(Contains(LogLines(), L"Empreinte refusée : " + last));
  EXPECT_EQ(ReadBytes(installed), "first listing");
  EXPECT_EQ(ReadBytes(installed + L".old"), "cur");
  EXPECT_EQ(Engine().filesInstalled, 1);
  EXPECT_EQ(Engine().filesNotUpdated, 1);
}

// A signed updater never installs a release signed before the one it installed last: it compares
// the signing time of the staged manifest's signature with that of the signature it kept. e2e-older
// was signed two seconds before e2e-a; the edge signatures were made after both.
TEST_F(SignedReleaseTest, ASignedUpdaterRefusesAReleaseSignedBeforeTheInstalledOne) {
  const std::wstring updaterFolder = temp / L"Updater\\";
  const std::wstring updater = updaterFolder + L"update.exe";
  WriteBytes(updater, ReadBytes(Signed("zefro-a.exe")));
  const std::wstring kept = updaterFolder + L"installed_release.p7s";
  const std::string newer = ReadBytes(Signed("e2e-a/current_release.txt.p7s"));
  std::string alteredNewer = newer;
  alteredNewer.back() = static_cast<char>(alteredNewer.back() ^ 1);  // a byte of the signature value
  const std::wstring refusal = L"La mise à jour a été signée avant la version installée : rien n'a été changé.";
  const std::wstring unreadable = L"La signature de la version installée n'a pas pu être lue : rien n'a été changé.";
  using Verdict = UpdateRun::ManifestVerdict;
  // How another program (the user's, since users can read the updater's folder) holds the kept copy.
  // A byte range locked against reading fails the read as a lock violation, waited out as a passing
  // lock is; Wine 8 lets a read through any lock, so that case is not shown here.
  enum class Hold { None, Alone, AloneForAMoment, AFolderInstead };
  struct Case {
    const char* name;
    std::optional<std::string> kept;
    const char* release;
    bool withoutSigningTime;
    Verdict verdict;
    Hold hold = Hold::None;
  };
  const Case cases[] = {
      {"nothing kept: the first signed release", std::nullopt, "e2e-older", false, Verdict::Accepted},
      {"the newer kept, the older staged", newer, "e2e-older", false, Verdict::SignedBeforeInstalled},
      {"the newer kept, the newer staged again", newer, "e2e-a", false, Verdict::Accepted},
      {"the older kept, the newer staged", ReadBytes(Signed("e2e-older/current_release.txt.p7s")), "e2e-a", false,
       Verdict::Accepted},
      {"kept, signed later by another certificate", ReadBytes(Signed("edge/by-b.p7s")), "e2e-older", false,
       Verdict::Accepted},
      {"kept, signed later with the updater's issuer and serial number but another key",
       ReadBytes(Signed("edge/same-serial.p7s")), "e2e-older", false, Verdict::Accepted},
      {"kept, the newer's signature altered", alteredNewer, "e2e-older", false, Verdict::Accepted},
      {"kept, not a signature", std::string("not CMS"), "e2e-older", false, Verdict::Accepted},
      {"staged without a signing time, nothing kept", std::nullopt, "e2e-older", true, Verdict::SignedBeforeInstalled},
      // A kept copy that is there and cannot be read is not absent: that would let the older one in.
      {"the newer kept, held alone by another program", newer, "e2e-older", false, Verdict::KeptSignatureUnreadable,
       Hold::Alone},
      {"the newer kept, held alone for a moment only", newer, "e2e-older", false, Verdict::SignedBeforeInstalled,
       Hold::AloneForAMoment},
      {"a folder in the kept copy's place", std::nullopt, "e2e-older", false, Verdict::KeptSignatureUnreadable,
       Hold::AFolderInstead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::RemoveTree(stage);
    StageRelease(c.release);
    if (c.withoutSigningTime)
      Stage(L"current_release.txt.p7s", SignedByAWithoutSigningTime(ReadBytes(stage + L"current_release.txt")));
    ::DeleteFileW(kept.c_str());
    ::RemoveDirectoryW(kept.c_str());
    if (c.kept) WriteBytes(kept, *c.kept);
    if (c.hold == Hold::AFolderInstead) {
      ASSERT_TRUE(::CreateDirectoryW(kept.c_str(), nullptr));
    }
    platform::UniqueHandle holder;
    if (c.hold == Hold::Alone || c.hold == Hold::AloneForAMoment)
      holder.Reset(::CreateFileW(kept.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (c.hold != Hold::None && c.hold != Hold::AFolderInstead) {
      ASSERT_TRUE(holder.IsValid());
    }
    int waits = 0;
    SetLockWaitForTesting([&](DWORD) {
      ++waits;
      if (c.hold == Hold::AloneForAMoment) holder.Reset();
    });
    UpdaterIs(updater);
    const ReleaseManifest manifest = ReadReleaseManifest(folders);
    EXPECT_EQ(Engine().CheckManifest(manifest.bytes, manifest.path + L".p7s"), c.verdict);
    EXPECT_EQ(waits > 0, c.hold == Hold::Alone || c.hold == Hold::AloneForAMoment)
        << "passing locks are waited out first";
    // As the sequence shows it.
    NewEngine();
    InstallList installs;
    const bool read = ReadRelease(installs);
    SetLockWaitForTesting(nullptr);
    holder.Reset();
    EXPECT_EQ(read, c.verdict == Verdict::Accepted);
    if (!read) {
      const std::wstring& box = c.verdict == Verdict::KeptSignatureUnreadable ? unreadable : refusal;
      EXPECT_EQ(messageBoxes, Lines{box});
      EXPECT_TRUE(Contains(LogLines(), box));
      EXPECT_TRUE(installs.empty());
    }
    EXPECT_EQ(Contains(LogLines(), L"La signature de la version installée n'a pas pu être lue : " + kept),
              c.verdict == Verdict::KeptSignatureUnreadable);
  }
  ::RemoveDirectoryW(kept.c_str());

  // An unsigned updater reads no kept signature: the older release is read.
  WriteBytes(kept, newer);
  fixtures::RemoveTree(stage);
  StageRelease("e2e-older");
  UpdaterIs(fixtures::HostPath(UNSIGNED_PROGRAM));
  InstallList installs;
  EXPECT_TRUE(ReadRelease(installs));
  EXPECT_TRUE(messageBoxes.empty());
}

// The signature kept is the one of the manifest accepted, from right before the first change on,
// whether the run then completes or not; nothing else is ever kept, and a copy that cannot be
// written stops the run before anything changes.
TEST_F(SignedReleaseTest, TheInstalledReleasesSignatureIsKeptBeforeTheFirstChangeOrTheRunStops) {
  const std::wstring updaterFolder = temp / L"Updater\\";
  WriteBytes(updaterFolder + L"update.exe", ReadBytes(Signed("zefro-a.exe")));
  const std::wstring kept = updaterFolder + L"installed_release.p7s";
  const std::wstring fresh = kept + L".update-tmp";
  const std::wstring notKept = L"La signature de la mise à jour n'a pas pu être gardée dans le dossier du programme "
                               L"de mise à jour : rien n'a été changé.";
  struct Case {
    const char* name;
    std::wstring updater;
    bool accepted;
    int filesNotUpdated;
    bool dryRun;
    bool freshNameBlocked;  // a folder stands where the copy is written first
    bool keeps;
  };
  const Case cases[] = {
      {"a signed release in whole", updaterFolder + L"update.exe", true, 0, false, false, true},
      // An incomplete run has changed files of this release: an older one must be refused after it.
      {"a file not updated", updaterFolder + L"update.exe", true, 1, false, false, true},
      {"a dry run", updaterFolder + L"update.exe", true, 0, true, false, false},
      {"a refused manifest", updaterFolder + L"update.exe", false, 0, false, false, false},
      {"an unsigned updater", fixtures::HostPath(UNSIGNED_PROGRAM), true, 0, false, false, false},
      {"a copy that cannot be written", updaterFolder + L"update.exe", true, 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(kept.c_str());
    ::DeleteFileW(fresh.c_str());
    ::RemoveDirectoryW(fresh.c_str());
    if (c.freshNameBlocked)
      ASSERT_TRUE(::CreateDirectoryW(fresh.c_str(), nullptr));
    else
      WriteBytes(fresh, "left by a run cut short");
    fixtures::RemoveTree(stage);
    StageRelease("e2e-a");
    if (!c.accepted) ::DeleteFileW((stage + L"current_release.txt.p7s").c_str());
    dryRun = c.dryRun;
    UpdaterIs(c.updater);
    InstallList installs;
    EXPECT_EQ(ReadRelease(installs), c.accepted);
    Engine().filesNotUpdated = c.filesNotUpdated;
    bool stopped = false;
    try {
      Engine().BeforeFirstChange();
    } catch (const platform::Exception& e) {
      stopped = true;
      EXPECT_EQ(e.Message(), notKept);
    }
    EXPECT_EQ(stopped, c.freshNameBlocked) << "only a copy that cannot be written stops the run";
    EXPECT_EQ(Exists(kept), c.keeps);
    if (c.keeps) {
      EXPECT_EQ(ReadBytes(kept), ReadBytes(Signed("e2e-a/current_release.txt.p7s")));
      EXPECT_FALSE(Exists(fresh));
    }
    if (c.freshNameBlocked) {
      EXPECT_TRUE(Contains(LogLines(), L"La signature de la version installée n'a pas pu être gardée : " + kept));
    }
  }
  ::RemoveDirectoryW(fresh.c_str());

  // A later release kept since the manifest was checked (by another run) is never replaced.
  fixtures::RemoveTree(stage);
  StageRelease("e2e-older");
  dryRun = false;
  UpdaterIs(updaterFolder + L"update.exe");
  ::DeleteFileW(kept.c_str());
  InstallList older;
  EXPECT_TRUE(ReadRelease(older));
  WriteBytes(kept, ReadBytes(Signed("e2e-a/current_release.txt.p7s")));
  Engine().BeforeFirstChange();
  EXPECT_EQ(ReadBytes(kept), ReadBytes(Signed("e2e-a/current_release.txt.p7s")));

  // A kept copy that another program took alone since the manifest was checked cannot be compared
  // with this release: the run stops before its first change, and nothing is kept over it.
  fixtures::RemoveTree(stage);
  StageRelease("e2e-a");
  UpdaterIs(updaterFolder + L"update.exe");
  ::DeleteFileW(kept.c_str());
  InstallList checked;
  EXPECT_TRUE(ReadRelease(checked));
  const std::string before = ReadBytes(Signed("e2e-older/current_release.txt.p7s"));
  WriteBytes(kept, before);
  {
    platform::UniqueHandle holder(
        ::CreateFileW(kept.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder.IsValid());
    SetLockWaitForTesting([](DWORD) {});
    try {
      Engine().BeforeFirstChange();
      ADD_FAILURE() << "the run went on to change the installation";
    } catch (const RunError& e) {
      EXPECT_EQ(e.Reason(), zefro::LastRunReason::KeptSignatureUnreadable);
      EXPECT_EQ(e.Message(), L"La signature de la version installée n'a pas pu être lue : rien n'a été changé.");
    }
    SetLockWaitForTesting(nullptr);
  }
  EXPECT_EQ(ReadBytes(kept), before);
  EXPECT_TRUE(Contains(LogLines(), L"La signature de la version installée n'a pas pu être lue : " + kept));

  // Elevated, the copy is kept and read only in the folder of the image that runs, held and as the
  // system names it. A folder of that name that leads elsewhere by now (a link re-pointed since the
  // image was mapped) is no folder of the updater's: nothing is read or kept there, and the run
  // fails. Wine makes no links: the final-path seam says that Updater\ is reached through one to
  // Real\.
  const std::wstring real = temp / L"Real\\";
  ASSERT_TRUE(::CreateDirectoryW(real.c_str(), nullptr));
  const std::wstring linked = L"\\\\?\\" + updaterFolder;
  SetFinalPathQueryForTesting([&](HANDLE, std::optional<std::wstring> system) -> std::optional<std::wstring> {
    if (!system || platform::UpperLocale(system->substr(0, linked.size() - 1)) !=
                       platform::UpperLocale(linked.substr(0, linked.size() - 1)))
      return system;
    return L"\\\\?\\" + real.substr(0, real.size() - 1) + system->substr(linked.size() - 1);
  });
  services.isElevated = [] { return true; };
  ::DeleteFileW(kept.c_str());
  fixtures::RemoveTree(stage);
  StageRelease("e2e-a");
  UpdaterIs(updaterFolder + L"update.exe");
  EXPECT_EQ(Engine().UpdaterFolderAsTheSystemNamesIt(), std::nullopt);
  InstallList installs;
  EXPECT_THROW(ReadRelease(installs), platform::Exception);
  EXPECT_FALSE(Exists(kept));
  EXPECT_FALSE(Exists(real + L"installed_release.p7s"));
  SetFinalPathQueryForTesting(nullptr);
  // Through no link, the held folder is where the copy goes.
  UpdaterIs(updaterFolder + L"update.exe");
  EXPECT_EQ(Engine().UpdaterFolderAsTheSystemNamesIt(), updaterFolder.substr(0, updaterFolder.size() - 1));
  EXPECT_TRUE(ReadRelease(installs));
  Engine().BeforeFirstChange();
  EXPECT_EQ(ReadBytes(kept), ReadBytes(Signed("e2e-a/current_release.txt.p7s")));
}

// For real: a whole signed run whose kept signature cannot be written stops at its first change
// with nothing changed, and tells Zefro so by Reason 7. It never says, not even until its end, that
// it began changing the installation (Result 4): LastRun is read at each of its log lines.
TEST_F(SignedReleaseTest, ARunWhoseKeptSignatureCannotBeWrittenLeavesReason7AndNeverResult4) {
  // The updater lives in the installation folder, as an elevated run (every run under Wine) needs.
  WriteBytes(app + L"update.exe", ReadBytes(Signed("zefro-a.exe")));
  StageRelease("e2e-a");
  Stage(L"zefro.exe", ReadBytes(Signed("e2e-a/zefro.exe")));
  ::CreateDirectoryW((app + L"Plugins").c_str(), nullptr);
  WriteBytes(app + L"viewer.dll", "previous viewer");
  WriteBytes(app + L"zefro.exe", "previous zefro");
  const std::wstring kept = app + L"installed_release.p7s";
  // A folder stands where the copy is written first.
  ASSERT_TRUE(::CreateDirectoryW((kept + L".update-tmp").c_str(), nullptr));
  // An outcome that no run leaves, so that every value read is this run's.
  RegistryStore().WriteValues(zefro::kLastRunKey, {{zefro::kResultValue, TVariant::OfInt(vt::Integer, 42)}});
  UpdaterIs(app + L"update.exe");
  std::vector<int64_t> resultsSeen;
  reporter.onLogLine = [&](const std::wstring&) {
    int64_t result = -1;
    if (RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kResultValue, result)) resultsSeen.push_back(result);
  };
  Engine().Run(UpdateSequence);

  const std::wstring notKept = L"La signature de la mise à jour n'a pas pu être gardée dans le dossier du programme "
                               L"de mise à jour : rien n'a été changé.";
  EXPECT_TRUE(Contains(LogLines(), L"La signature de la version installée n'a pas pu être gardée : " + kept));
  EXPECT_EQ(messageBoxes, Lines{notKept});
  int64_t result = -1, reason = -1, filesNotUpdated = -1;
  std::wstring message;
  ASSERT_TRUE(RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kResultValue, result));
  ASSERT_TRUE(RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kReasonValue, reason));
  ASSERT_TRUE(RegistryStore().ReadInt64(zefro::kLastRunKey, zefro::kFilesNotUpdatedValue, filesNotUpdated));
  ASSERT_TRUE(RegistryStore().ReadText(zefro::kLastRunKey, zefro::kMessageValue, message));
  EXPECT_EQ(result, static_cast<int>(zefro::LastRunResult::Error));
  EXPECT_EQ(reason, static_cast<int>(zefro::LastRunReason::KeptSignatureNotWritten));
  EXPECT_EQ(reason, 7) << "the number never changes";
  EXPECT_EQ(filesNotUpdated, 0);
  EXPECT_EQ(message, notKept);
  // LastRun keeps what it held until the run's own ending: no change began, so no Result 4 came.
  const auto ending = std::find(resultsSeen.begin(), resultsSeen.end(), int64_t{3});
  EXPECT_NE(ending, resultsSeen.begin()) << "the run logged before it ended";
  EXPECT_NE(ending, resultsSeen.end()) << "the ending is written before the closing lines";
  EXPECT_TRUE(std::all_of(resultsSeen.begin(), ending, [](int64_t seen) { return seen == 42; }));
  EXPECT_TRUE(std::all_of(ending, resultsSeen.end(), [](int64_t seen) { return seen == 3; }));
  // Nothing changed: no file, no backup, no kept copy.
  EXPECT_EQ(ReadBytes(app + L"viewer.dll"), "previous viewer");
  EXPECT_EQ(ReadBytes(app + L"zefro.exe"), "previous zefro");
  EXPECT_FALSE(Exists(app + L"viewer.dll.old"));
  EXPECT_FALSE(Exists(app + L"Plugins\\export.dll"));
  EXPECT_FALSE(Exists(kept));
}

// For real: a signed run that ends incomplete (one installed file held by another program for the
// whole run) has kept its release's signature from its first change on, so that the older release
// staged after it is refused and changes nothing: no way back to a release that the one partly
// installed mended.
TEST_F(SignedReleaseTest, AnOlderReleaseStagedAfterAnIncompleteSignedRunIsRefused) {
  const std::wstring updaterFolder = temp / L"Updater\\";
  WriteBytes(updaterFolder + L"update.exe", ReadBytes(Signed("zefro-a.exe")));
  StageRelease("e2e-a");
  UpdaterIs(updaterFolder + L"update.exe");
  InstallList installs;
  ASSERT_TRUE(ReadRelease(installs));
  ASSERT_GE(installs.size(), 2u);
  for (const InstallPair& install : installs) WriteBytes(install.destination, "previous");
  {
    fixtures::HelperProcess holder(fixtures::Helper::HoldAlone, installs[0].destination, 30000);
    ASSERT_TRUE(holder.Ready());
    for (const InstallPair& install : installs) InstallFile(Engine(), install);
  }
  EXPECT_EQ(Engine().filesNotUpdated, 1);
  EXPECT_EQ(ReadBytes(installs[1].destination), ReadBytes(installs[1].source)) << "the rest of the release went in";

  fixtures::RemoveTree(stage);
  StageRelease("e2e-older");
  NewEngine();
  InstallList older;
  EXPECT_FALSE(ReadRelease(older));
  EXPECT_TRUE(older.empty());
  EXPECT_EQ(messageBoxes, Lines{L"La mise à jour a été signée avant la version installée : rien n'a été changé."});
  EXPECT_EQ(ReadBytes(installs[0].destination), "previous");
  EXPECT_EQ(ReadBytes(installs[1].destination), ReadBytes(Signed("e2e-a/" + platform::WideToUtf8(
                                                               installs[1].source.substr(stage.size())))));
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

// For real: only the very file that the image was mapped from is the running image, under any
// spelling of its name; a copy of its bytes is another file. So a name that leads to another file
// since the image was mapped gives no file to take a certificate from, and the updater is not found
// in a copy. (A hard link to it would be the image too, but no name of a running image can be
// deleted afterwards.)
TEST(OwnImage, OnlyTheFileTheImageWasMappedFromIsTheRunningImage) {
  const std::wstring self = RunningImagePath();
  ASSERT_FALSE(self.empty());
  const std::wstring folder = platform::ExtractFilePath(self);
  wchar_t shortName[MAX_PATH] = {};
  ASSERT_GT(::GetShortPathNameW(self.c_str(), shortName, MAX_PATH), 0u);
  fixtures::TempDir temp;
  const std::wstring copy = temp / platform::ExtractFileName(self);
  ASSERT_TRUE(::CopyFileW(self.c_str(), copy.c_str(), FALSE));
  struct Case {
    const char* name;
    std::wstring path;
    bool isTheImage;
  };
  const Case cases[] = {
      {"its own name", self, true},
      {"its name in capitals", platform::UpperLocale(self), true},
      {"its short name", shortName, true},
      {"a copy of its bytes", copy, false},
      {"another program", fixtures::HostPath(UNSIGNED_PROGRAM), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UniqueHandle file(::CreateFileW(c.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(IsTheRunningImage(file.Get()), c.isTheImage);
    EXPECT_EQ(IsTheRunningUpdater(c.path), c.isTheImage);
    SetImageNameQueryForTesting([&](std::optional<std::wstring>) { return std::optional<std::wstring>(c.path); });
    const RunningImageFile opened = OpenRunningImageFile();
    SetImageNameQueryForTesting(nullptr);
    EXPECT_EQ(opened.file.IsValid(), c.isTheImage) << "the name the system gave the image leads there";
  }
  EXPECT_TRUE(OpenRunningImageFile().file.IsValid());
  EXPECT_TRUE(OpenRunningImageFile(folder).file.IsValid()) << "in its own folder";
}

// The handle that start-up keeps on the program's own file reads the whole file, and keeps every
// other program from writing the file or taking it alone for as long as the process runs.
TEST(OwnImage, TheHeldProgramFileIsReadableAndCannotBeTakenAloneOrWritten) {
  platform::HoldOwnProgramFile(RunningImagePath());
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
  platform::HoldOwnProgramFile(RunningImagePath());
  EXPECT_EQ(platform::OwnProgramFile(), held) << "opened once";
}
