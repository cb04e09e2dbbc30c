// The root password: open while none is stored, a salted hash in the file
// (never the password), checks that only the set password passes, refused
// new passwords, values without the prefix dropped, prefixed values that
// are no hash failing closed, and a check by a second process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <strings.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/config.h"
#include "mgsource/inifile.h"
#include "mgsource/rootpw.h"
#include "platform/dirs.h"
#include "tests/testsupport.h"

extern char** environ;

namespace {

constexpr char kPrefix[] = "passwd%%";

class RootPwTest : public BoardFolderTest {
  protected:
    // The default file's holder lives across tests; a file written by hand
    // gets a time after every other, so that it differs from all it saw.
    void PutIni(const std::string& text) {
        static int64_t next = time(nullptr) + 1000;
        Put(FileName(), text);
        uint64_t v = 116444736000000000ull + static_cast<uint64_t>(next++) * 10000000ull;
        FILETIME f{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
        ASSERT_EQ(DriveSetWriteTime("C:\\tb-rt.ini", &f), 0);
    }
    // The file under the spelling that the first save gave it.
    std::string FileName() {
        for (auto& e : std::filesystem::directory_iterator(root_))
            if (strcasecmp(e.path().filename().c_str(), "tb-rt.ini") == 0) return e.path().filename().string();
        return "tb-rt.ini";
    }
    std::string Stored() {
        std::unique_ptr<IniFileRef> ini(IniFileRef::Open("C:\\tb-rt.ini"));
        return ini->Get("Security", "RootPassword", "");
    }
};

TEST_F(RootPwTest, SetStoresASaltedHashThatOnlyThePasswordPasses) {
    EXPECT_EQ(CfgCheckRootPassword("anything"), 1);  // no file: open
    EXPECT_EQ(CfgCheckRootPassword(nullptr), 1);
    ASSERT_EQ(CfgSetRootPassword("whatever", "s3cret pass"), 1);
    std::string file = Get(FileName());
    ASSERT_NE(file.find("RootPassword="), std::string::npos);
    EXPECT_EQ(file.find("s3cret"), std::string::npos);
    std::string stored = Stored();
    EXPECT_EQ(stored.rfind(std::string(kPrefix) + "$y$", 0), 0u) << stored;

    EXPECT_EQ(CfgCheckRootPassword("s3cret pass"), 1);
    for (const char* wrong : {"", "s3cret", "s3cret pass ", "S3CRET PASS", "s3cret pas"})
        EXPECT_EQ(CfgCheckRootPassword(wrong), 0) << wrong;
    EXPECT_EQ(CfgCheckRootPassword(nullptr), 0);

    // Refused new passwords, or a wrong old one, write nothing.
    for (const char* bad : {"", " lead", "trail ", "tab\t", "\tx"})
        EXPECT_EQ(CfgSetRootPassword("s3cret pass", bad), 0) << bad;
    EXPECT_EQ(CfgSetRootPassword("wrong", "newer"), 0);
    EXPECT_EQ(CfgSetRootPassword("s3cret pass", nullptr), 0);
    EXPECT_EQ(Get(FileName()), file);

    // The same password again is stored under a new salt.
    ASSERT_EQ(CfgSetRootPassword("s3cret pass", "s3cret pass"), 1);
    EXPECT_NE(Stored(), stored);
    EXPECT_EQ(CfgCheckRootPassword("s3cret pass"), 1);
}

TEST_F(RootPwTest, ValueWithoutThePrefixIsDroppedAndFoundIgnoringCase) {
    PutIni("[security]\nROOTPASSWORD=0123ABCD89ABCDEF\n[other]\nk=v\n");
    EXPECT_EQ(CfgCheckRootPassword("any"), 1);
    EXPECT_EQ(Get(FileName()), "\n[other]\nk=v\n\n[security]\n\n");
    EXPECT_EQ(CfgCheckRootPassword("other"), 1);
}

TEST_F(RootPwTest, PrefixedValueThatIsNoHashFailsAndIsKept) {
    ASSERT_EQ(CfgSetRootPassword("", "pw"), 1);
    std::string good = Stored();
    std::string hash = good.substr(sizeof kPrefix - 1);
    std::string upper = hash;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    std::vector<std::string> bad = {
        good.substr(0, good.size() - 5),  // truncated
        good + "x",
        std::string(kPrefix) + upper,  // the content is compared as it stands
        std::string(kPrefix) + "0123ABCD89ABCDEF",  // the old folded form
        std::string(kPrefix) + "$y$garbled",
        kPrefix,
    };
    for (const std::string& v : bad) {
        PutIni("[Security]\nRootPassword=" + v + "\n");
        EXPECT_EQ(CfgCheckRootPassword("pw"), 0) << v;
        EXPECT_EQ(CfgCheckRootPassword(""), 0) << v;
        EXPECT_EQ(CfgSetRootPassword("pw", "new"), 0) << v;
        EXPECT_EQ(Stored(), v);
    }
}

// The default holder lives long; a preference written through another
// object between two password sets, within the same second, is in the file
// when the holder saves again.
TEST_F(RootPwTest, APreferenceWrittenBetweenTwoSetsIsKept) {
    PutPrefs("");
    const int64_t second = time(nullptr) - 30;
    auto sameSecond = [&]() {
        uint64_t v = 116444736000000000ull + static_cast<uint64_t>(second) * 10000000ull;
        FILETIME f{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
        ASSERT_EQ(DriveSetWriteTime("C:\\tb-rt.ini", &f), 0);
    };
    sameSecond();
    ASSERT_EQ(CfgSetRootPassword("", "first"), 1);
    sameSecond();
    const uint8_t key[] = "\7keptKey";
    int32_t v = 42;
    ASSERT_EQ(CfgWrite(kCfgLong, key, &v), noErr);
    sameSecond();
    ASSERT_EQ(CfgSetRootPassword("first", "second"), 1);
    int32_t got = 0;
    EXPECT_EQ(CfgGetDefault(kCfgLong, key, &got), noErr);
    EXPECT_EQ(got, 42);
    EXPECT_EQ(CfgCheckRootPassword("second"), 1);
    EXPECT_EQ(CfgCheckRootPassword("first"), 0);
}

TEST_F(RootPwTest, SecondProcessChecksTheStoredPassword) {
    ASSERT_EQ(CfgSetRootPassword("", "from parent"), 1);
    auto check = [this](const char* pw) {
        std::vector<char*> argv = {const_cast<char*>(ROOTPW_CHILD), const_cast<char*>(root_.c_str()),
                                   const_cast<char*>(pw), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, ROOTPW_CHILD, nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(check("from parent"), 1);
    EXPECT_EQ(check("from child"), 0);
}

}  // namespace
