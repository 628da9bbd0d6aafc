// Deletions and attribute changes through checked handles. Wine makes hard links but no reparse
// points and no junctions, and refuses FileDispositionInfoEx whatever its flags: the hostile cases
// go through the seams of the handle's facts, of the final path and of the extended disposition.
#include "fixtures.h"

#include "engine/checked_changes.h"
#include "engine/files.h"
#include "engine/paths.h"
#include "platform/handles.h"

using fixtures::Exists;
using fixtures::ReadBytes;
using fixtures::ReleaseTest;
using fixtures::WriteBytes;

namespace {

using Lines = std::vector<std::wstring>;

std::wstring Reason(DWORD error) { return L"Raison : " + platform::SystemErrorText(error); }

bool ReadOnly(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

class CheckedChangesTest : public ReleaseTest {
 protected:
  void TearDown() override {
    SetHandleFactsQueryForTesting(nullptr);
    SetDispositionExRefusalForTesting(nullptr);
    SetFinalPathQueryForTesting(nullptr);
    for (const std::wstring& file : {listed, secondName, listed + L".old"})
      ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    ReleaseTest::TearDown();
  }
  // The lines of a deletion that was refused.
  Lines Refused(const std::wstring& path, DWORD error) const {
    return {L"Effacé : " + path, L"Effacement de " + path + L" a échoué..", Reason(error)};
  }
  std::wstring listed, secondName;
};

// True when `file` is the file at `path`.
bool IsFileAt(HANDLE file, const std::wstring& path) {
  const std::optional<FileIdentity> at = IdentityOf(path);
  return at && IdentityOf(file) == at;
}

// Whether the system deletes a read-only file through the extended disposition, leaving its
// attribute alone (Windows 10 1809 and later, on NTFS); Wine 8 refuses it whatever its flags.
bool SystemHasTheExtendedDisposition(const std::wstring& folder) {
  const std::wstring probe = folder + L"disposition-probe.bin";
  WriteBytes(probe, "probe");
  ::SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_READONLY);
  bool has = false;
  {
    platform::UniqueHandle file(::CreateFileW(probe.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    struct {
      DWORD flags;
    } disposition{0x1 | 0x2 | 0x10};  // delete, POSIX semantics, ignore the read-only attribute
    has = file.IsValid() && ::SetFileInformationByHandle(file.Get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(21),
                                                         &disposition, sizeof disposition);
  }
  ::SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(probe.c_str());
  return has;
}

}  // namespace

// What the handles opened for the deletion show: each row stands for a file that another program
// put at a listed name, or beside it. The rows of read-only files stand for a system without the
// extended disposition (as Wine is), where the attribute would have to be cleared.
TEST_F(CheckedChangesTest, AListedFileIsDeletedOnlyWhenItsHandleShowsTheFileItself) {
  listed = app + L"Plugins\\legacy.dll";
  const std::wstring backup = listed + L".old";
  struct Case {
    const char* attack;
    DWORD addedAttributes;  // what the seam adds to the system's answer for the listed file
    DWORD links;            // 0: the system's
    bool readOnly;
    bool backupLink;        // its `.old` is a second name of it
    DWORD backupAttributes; // what the seam adds to the system's answer for the `.old`
    bool deleted;
    DWORD error;  // the reason logged when refused
  };
  const Case cases[] = {
      {"none: a plain file", 0, 0, false, false, 0, true, 0},
      {"a symbolic link to a protected file, made at the listed name", FILE_ATTRIBUTE_REPARSE_POINT, 0, false, false, 0,
       false, ERROR_CANT_ACCESS_FILE},
      {"a mount point at the listed name", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0, false, false, 0,
       false, ERROR_CANT_ACCESS_FILE},
      // The attribute is the file's: clearing it would clear it for the protected name too.
      {"a read-only hard link to a protected file", 0, 2, true, false, 0, false, ERROR_ACCESS_DENIED},
      {"none: a read-only file with one name", 0, 0, true, false, 0, true, 0},
      {"none: a read-only file whose other name is its own backup", 0, 0, true, true, 0, true, 0},
      // Followed, the link would lead to the file itself and pass for its backup.
      {"a read-only hard link to a protected file, with a symbolic link to it made at its backup's name", 0, 0, true,
       true, FILE_ATTRIBUTE_REPARSE_POINT, false, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    NewEngine();
    for (const std::wstring& file : {listed, backup}) {
      ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(file.c_str());
    }
    WriteBytes(listed, "legacy");
    if (c.backupLink) {
      ASSERT_TRUE(::CreateHardLinkW(backup.c_str(), listed.c_str(), nullptr));
    }
    if (c.readOnly) ::SetFileAttributesW(listed.c_str(), FILE_ATTRIBUTE_READONLY);
    SetHandleFactsQueryForTesting([&](const std::wstring& path, HANDLE file, std::optional<HandleFacts> system) {
      if (system && path == listed && IsFileAt(file, listed)) {
        system->attributes |= c.addedAttributes;
        if (c.links != 0) system->links = c.links;
      }
      if (system && path == backup) system->attributes |= c.backupAttributes;
      return system;
    });
    SetDispositionExRefusalForTesting([&](HANDLE) { return c.readOnly ? DWORD{ERROR_INVALID_PARAMETER} : DWORD{0}; });
    DeleteInstalledFile(Engine(), listed);
    SetHandleFactsQueryForTesting(nullptr);
    SetDispositionExRefusalForTesting(nullptr);
    EXPECT_EQ(Exists(listed), !c.deleted);
    EXPECT_EQ(Engine().filesNotUpdated, c.deleted ? 0 : 1);
    EXPECT_EQ(LogLines(), c.deleted ? Lines{L"Effacé : " + listed} : Refused(listed, c.error));
    if (!c.deleted) {
      EXPECT_EQ(ReadOnly(listed), c.readOnly) << "the attribute is left as it was";
    }
  }
}

// For real: Wine makes hard links. A read-only file listed for deletion that has a second name
// keeps its attribute, seen from that name; the run's own .old link is the one second name that
// lets an installed file's attribute be cleared.
TEST_F(CheckedChangesTest, AnAttributeIsClearedOnlyForAFileWhoseOtherNameIsItsOwnBackup) {
  listed = app + L"legacy.dll";
  secondName = temp / L"Protected\\legacy.dll";
  WriteBytes(secondName, "protected");
  ASSERT_TRUE(::CreateHardLinkW(listed.c_str(), secondName.c_str(), nullptr));
  ::SetFileAttributesW(secondName.c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(ReadOnly(listed));
  // Where the system deletes without touching the attribute, the listed name goes; elsewhere the
  // attribute would have to be cleared, and the file is not deleted.
  const bool extended = SystemHasTheExtendedDisposition(app);
  DeleteInstalledFile(Engine(), listed);
  EXPECT_EQ(Exists(listed), !extended);
  EXPECT_TRUE(Exists(secondName));
  EXPECT_TRUE(ReadOnly(secondName)) << "seen from the other name, the file is still read-only";
  EXPECT_EQ(LogLines(), extended ? Lines{L"Effacé : " + listed} : Refused(listed, ERROR_ACCESS_DENIED));
  EXPECT_EQ(Engine().filesNotUpdated, extended ? 0 : 1);
  ClearReadOnly(listed);
  EXPECT_TRUE(ReadOnly(secondName)) << "nor does an attribute change clear it";

  // The installed file and its backup, the run's own link: the attribute goes for the exchange.
  const std::wstring installed = app + L"viewer.dll";
  WriteBytes(installed, "cur");
  ASSERT_TRUE(::CreateHardLinkW((installed + L".old").c_str(), installed.c_str(), nullptr));
  ::SetFileAttributesW(installed.c_str(), FILE_ATTRIBUTE_READONLY);
  listed = installed;  // cleared at the end
  ClearReadOnly(installed);
  EXPECT_FALSE(ReadOnly(installed));
  // A backup left a second name of the installed file (a run cut short before its swap) is removed
  // when the next run keeps the installed file again.
  ::SetFileAttributesW(installed.c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(RemoveFile(installed + L".old"), DWORD{0});
  EXPECT_FALSE(Exists(installed + L".old"));
  EXPECT_EQ(ReadBytes(installed), "cur");
  ::SetFileAttributesW(installed.c_str(), FILE_ATTRIBUTE_NORMAL);

  // A leftover of a cut-short run that is a second name of another file is not deleted through a
  // cleared attribute either.
  const std::wstring leftover = app + L"zefro.exe.update-tmp";
  ASSERT_TRUE(::CreateHardLinkW(leftover.c_str(), secondName.c_str(), nullptr));
  RepairCutShortExchanges(Engine(), {app + L"zefro.exe"});
  EXPECT_TRUE(ReadOnly(secondName));
  ::SetFileAttributesW(secondName.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(leftover.c_str());
}

// The extended disposition deletes without touching the attribute; only a system or volume that
// lacks it falls back on clearing the attribute through the handle. Any other refusal is the
// deletion's answer. Under Wine the system itself always answers ERROR_INVALID_PARAMETER.
TEST_F(CheckedChangesTest, OnlyASystemWithoutTheExtendedDispositionFallsBackOnTheAttribute) {
  listed = app + L"legacy.dll";
  struct Case {
    const char* stands_for;
    DWORD refusal;
    bool deleted;
  };
  const Case cases[] = {
      {"Windows before 1809, or Wine 8", ERROR_INVALID_PARAMETER, true},
      {"a volume other than NTFS", ERROR_NOT_SUPPORTED, true},
      {"a file system driver without the class", ERROR_INVALID_FUNCTION, true},
      {"a program that has loaded the file", ERROR_ACCESS_DENIED, false},
      {"a file system that says the file is in use", ERROR_SHARING_VIOLATION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stands_for);
    ::SetFileAttributesW(listed.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteBytes(listed, "legacy");
    ::SetFileAttributesW(listed.c_str(), FILE_ATTRIBUTE_READONLY);
    int asked = 0;
    SetDispositionExRefusalForTesting([&](HANDLE) {
      ++asked;
      return c.refusal;
    });
    EXPECT_EQ(RemoveFile(listed), c.deleted ? DWORD{0} : c.refusal);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Exists(listed), !c.deleted);
    if (!c.deleted) {
      EXPECT_TRUE(ReadOnly(listed)) << "no fallback, no attribute change";
    }
  }
}

// Elevated, a folder on the way that is made a junction after the section was read (in place, as
// an empty folder that is held can be) sends the deletion elsewhere: the final path of the handle
// shows it. Wine makes no junction: the final-path seam says where the handle leads.
TEST_F(CheckedChangesTest, ElevatedADeletionThroughAFolderMadeALinkIsRefused) {
  listed = app + L"Plugins\\legacy.dll";
  WriteBytes(listed, "legacy");
  const std::wstring plugins = L"\\\\?\\" + app + L"Plugins\\";
  SetFinalPathQueryForTesting([&](HANDLE, std::optional<std::wstring> system) -> std::optional<std::wstring> {
    if (!system || platform::UpperLocale(system->substr(0, plugins.size())) != platform::UpperLocale(plugins))
      return system;
    return L"\\\\?\\C:\\Windows\\System32\\" + system->substr(plugins.size());
  });
  struct Case {
    const char* name;
    bool required;
    bool deleted;
  };
  for (const Case& c : {Case{"elevated", true, false}, Case{"not elevated: the user's own rights", false, true}}) {
    SCOPED_TRACE(c.name);
    NewEngine();
    WriteBytes(listed, "legacy");
    const FilesMustLieWhereNamed whereNamed(c.required);
    DeleteInstalledFile(Engine(), listed);
    EXPECT_EQ(Exists(listed), !c.deleted);
    EXPECT_EQ(LogLines(), c.deleted ? Lines{L"Effacé : " + listed} : Refused(listed, ERROR_CANT_ACCESS_FILE));
  }
}

// The backup is the installed file's second name, given through the handle whose final path was
// read: elevated, an installed file reached through a folder made a link gets no backup, by link or
// by copy, and the name that the check read is the name linked, since no name is followed twice.
// Wine makes no junction: the final-path seam says where the handle leads.
TEST_F(CheckedChangesTest, ABackupIsLinkedThroughTheHandleWhoseFinalPathWasChecked) {
  const std::wstring installed = app + L"Plugins\\viewer.dll", backup = installed + L".old";
  const std::wstring plugins = L"\\\\?\\" + app + L"Plugins\\";
  bool linked = false;  // the seam says that Plugins\ has been made a link
  SetFinalPathQueryForTesting([&](HANDLE, std::optional<std::wstring> system) -> std::optional<std::wstring> {
    if (!linked || !system) return system;
    if (platform::UpperLocale(system->substr(0, plugins.size())) != platform::UpperLocale(plugins)) return system;
    return L"\\\\?\\C:\\Windows\\System32\\" + system->substr(plugins.size());
  });
  struct Case {
    const char* name;
    bool required, linked, installedThere;
    DWORD error;
  };
  const Case cases[] = {
      {"elevated, in its folder", true, false, true, 0},
      {"elevated, through a folder made a link", true, true, true, ERROR_CANT_ACCESS_FILE},
      {"not elevated: the user's own rights", false, true, true, 0},
      {"no installed file", true, false, false, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(backup.c_str());
    ::DeleteFileW(installed.c_str());
    if (c.installedThere) WriteBytes(installed, "old viewer");
    linked = c.linked;
    const FilesMustLieWhereNamed whereNamed(c.required);
    EXPECT_EQ(KeepBackupOf(installed, backup), c.error);
    EXPECT_EQ(Exists(backup), c.error == 0);
    if (c.error != 0) continue;
    EXPECT_EQ(FileIndexOf(backup), FileIndexOf(installed)) << "a second name of the file, not a copy";
    EXPECT_EQ(ReadBytes(installed), "old viewer");
  }
}

// Elevated, a file directly in a folder that the run holds is opened relative to that folder's
// handle, as itself: it is an entry of that folder, which nobody can rename or replace by a link
// while it is held, so no final path is read for it. A file in a folder that is not held is still
// checked by its final path. A backup is made of a file opened so, and named relative to the held
// folder too. The seams say where a handle leads and what it is.
TEST_F(CheckedChangesTest, AFileInAHeldFolderIsOpenedThroughThatFolderWithNoFinalPathToRead) {
  HeldFolders held;
  held.Keep(app, HoldFolder(app));
  ASSERT_NE(held.HandleOf(app), nullptr);
  int finalPathsRead = 0;
  SetFinalPathQueryForTesting([&](HANDLE, std::optional<std::wstring>) -> std::optional<std::wstring> {
    ++finalPathsRead;
    return L"\\\\?\\C:\\Windows\\System32\\elsewhere.dll";  // every handle would lead elsewhere
  });
  bool reparsePoint = false;
  SetHandleFactsQueryForTesting([&](const std::wstring&, HANDLE, std::optional<HandleFacts> system) {
    if (system && reparsePoint) system->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return system;
  });
  struct Case {
    const char* name;
    std::wstring file;
    bool reparsePoint;
    DWORD error;
    int finalPathsRead;
  };
  const Case cases[] = {
      {"in the held folder", app + L"legacy.dll", false, 0, 0},
      {"a reparse point in the held folder", app + L"legacy.dll", true, ERROR_CANT_ACCESS_FILE, 0},
      {"in a folder that is not held", app + L"Loose\\legacy.dll", false, ERROR_CANT_ACCESS_FILE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listed = c.file;
    WriteBytes(listed, "legacy");
    reparsePoint = c.reparsePoint;
    finalPathsRead = 0;
    const FilesMustLieWhereNamed whereNamed(true, &held);
    EXPECT_EQ(RemoveFile(listed), c.error);
    EXPECT_EQ(Exists(listed), c.error != 0);
    EXPECT_EQ(finalPathsRead, c.finalPathsRead);
    ::DeleteFileW(listed.c_str());
  }
  // The held folder's handle, not its name, is what the file is opened and given a name in: with
  // another folder's handle kept under the name of this one, that other folder is the one acted on.
  const std::wstring other = app + L"Other\\";
  HeldFolders misnamed;
  WriteBytes(other + L"legacy.dll", "other legacy");
  misnamed.Keep(app, HoldFolder(other));
  listed = app + L"legacy.dll";
  WriteBytes(listed, "legacy");
  WriteBytes(app + L"viewer.dll", "viewer");
  WriteBytes(other + L"viewer.dll", "other viewer");
  SetFinalPathQueryForTesting(nullptr);
  const FilesMustLieWhereNamed whereNamed(true, &misnamed);
  EXPECT_EQ(RemoveFile(listed), 0u);
  EXPECT_TRUE(Exists(listed));
  EXPECT_FALSE(Exists(other + L"legacy.dll"));
  EXPECT_EQ(KeepBackupOf(app + L"viewer.dll", app + L"viewer.dll.old"), 0u);
  EXPECT_FALSE(Exists(app + L"viewer.dll.old"));
  EXPECT_EQ(ReadBytes(other + L"viewer.dll.old"), "other viewer");
  EXPECT_EQ(FileIndexOf(other + L"viewer.dll.old"), FileIndexOf(other + L"viewer.dll"));
}
