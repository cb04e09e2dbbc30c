// Drive "C:" over a host folder, the engine's own environment, and the
// Win32-named routines built on them (GetTempPathA, CharNextA).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mgsource/winstring.h"
#include "platform/drive.h"
#include "platform/env.h"
#include "tests/testsupport.h"

namespace fs = std::filesystem;

namespace {

// The tests make host files directly under root_, the folder behind drive C:, then compare what
// the drive routines report with the spelling really on disk.
class DriveTest : public BoardFolderTest {
  protected:
    // Folds both outcomes into one string, the host path or "error N", so a table row can expect
    // either with a single comparison. The error is read straight after the failed call, before
    // another call could change it.
    std::string Map(const char* dos) {
        char out[4096];
        if (!DriveMapPath(dos, out, sizeof out)) return "error " + std::to_string(GetLastError());
        return out;
    }
};

TEST_F(DriveTest, MapsDosPathsInsideTheFolderIgnoringCase) {
    // The mixed case on the host matters: the DOS names below differ from it in case, and the
    // expected paths must come back in this spelling.
    fs::create_directories(root_ + "/Temp/Sub");
    std::ofstream(root_ + "/Temp/Sub/File.txt") << "x";
    struct Case {
        const char* dos;
        const char* host;  // below the root; null: not found
    } cases[] = {
        {"C:\\temp\\sub\\file.TXT", "/Temp/Sub/File.txt"},
        {"c:/TEMP/sub", "/Temp/Sub"},
        {"C:\\Temp/Sub\\", "/Temp/Sub"},
        {"C:", ""},
        {"C:\\", ""},
        {"\\temp", "/Temp"},                       // the root of the current drive
        {"temp\\sub", "/Temp/Sub"},                // relative names start at the root
        {"C:\\.\\temp\\\\.\\sub", "/Temp/Sub"},
        {"C:\\..\\..\\temp", "/Temp"},             // ".." stops at the root
        {"C:\\temp\\..\\..\\..\\passwd", "/passwd"},
        {"C:\\temp\\sub\\New", "/Temp/Sub/New"},    // a missing last name keeps its spelling
        {"C:\\temp\\new\\Name", nullptr},            // a missing folder on the way
        {"C:\\temp\\sub\\file.txt\\x", nullptr},    // a file is no folder
    };
    for (const Case& c : cases) {
        // A null host stands for ERROR_PATH_NOT_FOUND. Only the last name may be missing:
        // "C:\temp\sub\New" maps, but "C:\temp\new\Name" fails because the folder "new" does not
        // exist.
        std::string want = c.host ? root_ + c.host : "error " + std::to_string(ERROR_PATH_NOT_FOUND);
        EXPECT_EQ(Map(c.dos), want) << c.dos;
    }
}

TEST_F(DriveTest, ExactSpellingWinsOverACaseMatch) {
    // Two folders differing only in case need a case-sensitive host file system; elsewhere the
    // second call would find the first folder and make nothing.
    fs::create_directory(root_ + "/foo");
    fs::create_directory(root_ + "/Foo");
    EXPECT_EQ(Map("C:\\foo"), root_ + "/foo");
    EXPECT_EQ(Map("C:\\Foo"), root_ + "/Foo");
    // No exact match exists, and 'F' (0x46) sorts before 'f' (0x66), so "Foo" is taken.
    EXPECT_EQ(Map("C:\\FOO"), root_ + "/Foo");  // the first in byte order
}

TEST_F(DriveTest, RejectsWhatIsNotOnDriveC) {
    struct Case {
        const char* dos;
        DWORD error;
    } cases[] = {
        {"D:\\temp", ERROR_PATH_NOT_FOUND},
        {"\\\\server\\share\\x", ERROR_PATH_NOT_FOUND},
        {"//server/share", ERROR_PATH_NOT_FOUND},
        {"C:\\a:b", ERROR_INVALID_NAME},
        {"C:\\a\tb", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) EXPECT_EQ(Map(c.dos), "error " + std::to_string(c.error)) << c.dos;
    // The three characters of the drive prefix put this name past kDriveMaxPath whether or not
    // that limit counts the NUL.
    std::string longPath = "C:\\" + std::string(kDriveMaxPath, 'a');
    EXPECT_EQ(Map(longPath.c_str()), "error " + std::to_string(ERROR_FILENAME_EXCED_RANGE));
    // The result is root_ plus "/temp", so it is the host path, not the short DOS name, that must
    // not fit in eight bytes. That gives the same error as an overlong name.
    char small[8];
    EXPECT_FALSE(DriveMapPath("C:\\temp", small, sizeof small));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_FALSE(DriveMapPath(nullptr, small, sizeof small));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DriveTest, CreateDirectoryReportsInTheWin32Manner) {
    // The first two rows of the table below need this folder to exist already.
    EXPECT_TRUE(CreateDirectoryA("C:\\temp", nullptr));
    EXPECT_TRUE(fs::is_directory(root_ + "/temp"));
    struct Case {
        const char* dos;
        DWORD error;
    } cases[] = {
        {"C:\\temp", ERROR_ALREADY_EXISTS},
        {"C:\\TEMP\\", ERROR_ALREADY_EXISTS},  // the same folder on a FAT volume
        {"C:\\", ERROR_ALREADY_EXISTS},
        {"C:\\no\\such", ERROR_PATH_NOT_FOUND},
        {"E:\\temp", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Neighbouring rows expect the same code, so without this reset a stale error from the
        // previous row could pass.
        SetLastError(0);
        EXPECT_FALSE(CreateDirectoryA(c.dos, nullptr)) << c.dos;
        EXPECT_EQ(GetLastError(), c.error) << c.dos;
    }
    // ".." cannot climb out of the folder: the new folder lands in the root.
    EXPECT_TRUE(CreateDirectoryA("C:\\..\\..\\escaped", nullptr));
    EXPECT_TRUE(fs::is_directory(root_ + "/escaped"));
    // Looks beside the root as well, where the folder would appear if ".." had been followed on
    // the host.
    EXPECT_FALSE(fs::exists(fs::path(root_).parent_path() / "escaped"));
}

TEST_F(DriveTest, RootComesFromRtcoreRootAndIsCreated) {
    std::string wanted = root_ + "/board";
    const char* before = getenv("RTCORE_ROOT");
    // The value is copied because setenv may invalidate the pointer getenv returned; afterwards
    // "before" is only tested for null.
    std::string saved = before ? before : "";
    setenv("RTCORE_ROOT", wanted.c_str(), 1);
    // A null argument makes the drive take its root from RTCORE_ROOT. The folder does not exist
    // yet, so the call has to create it.
    EXPECT_TRUE(DriveSetRoot(nullptr));
    EXPECT_EQ(std::string(DriveRoot()), wanted);
    EXPECT_TRUE(fs::is_directory(wanted));
    // A folder that cannot be made leaves the drive where it was.
    EXPECT_FALSE(DriveSetRoot((root_ + "/no/such/parent").c_str()));
    EXPECT_EQ(std::string(DriveRoot()), wanted);
    // The environment belongs to the whole process, so later tests would see a changed value. The
    // checks above are EXPECT, not ASSERT, so a failure still reaches this restore.
    if (before)
        setenv("RTCORE_ROOT", saved.c_str(), 1);
    else
        unsetenv("RTCORE_ROOT");
}

TEST_F(DriveTest, EnvironmentLivesInsideTheEngine) {
    char buf[64] = "untouched";
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableA("TMPDIR", buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    EXPECT_STREQ(buf, "untouched");

    const char* hostBefore = getenv("RTCORE_ENV_PROBE");
    ASSERT_TRUE(SetEnvironmentVariableA("RTCORE_ENV_PROBE", "C:\\x"));
    // Compares pointers, not text: both are null when the host has no such variable.
    EXPECT_EQ(getenv("RTCORE_ENV_PROBE"), hostBefore);  // the host's environment is not changed

    ASSERT_TRUE(SetEnvironmentVariableA("TMPDIR", "C:\\temp"));
    EXPECT_EQ(GetEnvironmentVariableA("tmpdir", buf, sizeof buf), 7u);  // names ignore case
    EXPECT_STREQ(buf, "C:\\temp");
    // Seven bytes hold "C:\temp" but not its NUL, so the call returns 8 and leaves the buffer
    // alone.
    char small[7] = "abcdef";
    EXPECT_EQ(GetEnvironmentVariableA("TMPDIR", small, sizeof small), 8u);  // size needed, NUL included
    EXPECT_STREQ(small, "abcdef");
    EXPECT_EQ(GetEnvironmentVariableA("TMPDIR", nullptr, 0), 8u);

    // Another spelling of the name replaces the same variable instead of adding a second one.
    ASSERT_TRUE(SetEnvironmentVariableA("TmpDir", "C:\\other"));
    EXPECT_EQ(GetEnvironmentVariableA("TMPDIR", buf, sizeof buf), 8u);
    EXPECT_STREQ(buf, "C:\\other");
    // A null value deletes the variable, so the next read returns 0 again.
    ASSERT_TRUE(SetEnvironmentVariableA("TMPDIR", nullptr));
    EXPECT_EQ(GetEnvironmentVariableA("TMPDIR", buf, sizeof buf), 0u);

    for (const char* bad : {"", "A=B"}) {
        SetLastError(0);
        EXPECT_FALSE(SetEnvironmentVariableA(bad, "x")) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_FALSE(SetEnvironmentVariableA(nullptr, "x"));
}

TEST_F(DriveTest, TempPathEndsWithABackslash) {
    char buf[32] = "untouched";
    EXPECT_EQ(GetTempPathA(sizeof buf, buf), 0u);  // TMPDIR not set
    EXPECT_STREQ(buf, "untouched");

    ASSERT_TRUE(SetEnvironmentVariableA("TMPDIR", "C:\\temp"));
    // "C:\temp" has seven characters and gains a backslash: 8, not counting the NUL. The value
    // below already ends in one and gets no second, so the count stays 8.
    EXPECT_EQ(GetTempPathA(sizeof buf, buf), 8u);
    EXPECT_STREQ(buf, "C:\\temp\\");
    ASSERT_TRUE(SetEnvironmentVariableA("TMPDIR", "C:\\temp\\"));
    EXPECT_EQ(GetTempPathA(sizeof buf, buf), 8u);
    EXPECT_STREQ(buf, "C:\\temp\\");

    // Too small for the folder, its backslash and the NUL: the size needed.
    ASSERT_TRUE(SetEnvironmentVariableA("TMPDIR", "C:\\temp"));
    char small[8];
    // Eight characters plus the NUL make 9. Here the short buffer becomes an empty string, whereas
    // GetEnvironmentVariableA leaves it untouched.
    EXPECT_EQ(GetTempPathA(sizeof small, small), 9u);
    EXPECT_STREQ(small, "");
    std::string longValue(2000, 'a');
    ASSERT_TRUE(SetEnvironmentVariableA("TMPDIR", longValue.c_str()));
    // For a value this long only "more than the buffer" is required, not an exact size.
    EXPECT_GT(GetTempPathA(sizeof buf, buf), sizeof buf);
    EXPECT_STREQ(buf, "");
}

TEST(CharNextTest, StepsOneByteAndStopsAtTheEnd) {
    const char text[] = "ab";
    EXPECT_EQ(CharNextA(text), text + 1);
    // text + 2 points at the NUL, so a loop that steps with CharNextA cannot run past the string.
    EXPECT_EQ(CharNextA(text + 2), text + 2);
    EXPECT_EQ(CharNextA(nullptr), nullptr);
}

}  // namespace
