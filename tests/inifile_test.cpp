// The INI file: how lines read (headers, comments, keys, quotes, long lines),
// how a save writes the file (and that Python's configparser reads it the
// same), the refused writes and failed saves that leave the file whole,
// reloading on any change of the file, two objects saving within one
// second, one file under both spellings, and the private-profile calls'
// buffers.
#include <gtest/gtest.h>
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/inifile.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "tests/testsupport.h"
#include "platform/files_seam.h"

namespace fs = std::filesystem;

namespace {

constexpr char kIni[] = "C:\\tb-rt.ini";

// Sets a file's modification time to t seconds since 1970.
void SetTime(const char* dosPath, int64_t t) {
    uint64_t v = 116444736000000000ull + static_cast<uint64_t>(t) * 10000000ull;
    FILETIME f{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
    ASSERT_EQ(DriveSetWriteTime(dosPath, &f), 0);
}

class IniTest : public BoardFolderTest {
  protected:
    void TearDown() override {
        FilesClearFaults();
        BoardFolderTest::TearDown();
    }
    std::unique_ptr<IniFileRef> Open(const std::string& text) {
        Put("tb-rt.ini", text);
        return std::unique_ptr<IniFileRef>(IniFileRef::Open(kIni));
    }
    std::vector<std::string> FolderNames() {
        std::vector<std::string> v;
        for (auto& e : fs::directory_iterator(root_)) v.push_back(e.path().filename().string());
        return v;
    }
};

const std::string kMissing = "<missing>";

TEST_F(IniTest, LinesReadAsHeadersCommentsAndKeys) {
    std::string longLine = "long=" + std::string(249, 'x') + std::string(46, 'y') + "\n";  // 300 characters
    auto ini = Open(
        "early=before any section\n"
        "[Main]\n"
        "key = value\n"
        "  # note\n"
        "# hidden\n"
        "[]\n"
        "dup=first\n"
        "dup=last\n"
        "single=  'x y'  \n"
        "empty=''\n"
        "lone=\"\n"
        "inner=\"\"a\"\"\n"
        "  =nothing\n"
        "bare\n" +
        longLine +
        "  [Net]  trailing\n"
        "a=1\n"
        "[MAIN]\n"
        "merged=yes\n"
        "[Open\n"
        "b=2\n");
    ASSERT_TRUE(ini);
    struct Case {
        const char* section;
        std::string key;
        std::string value;
    } cases[] = {
        {"Main", "key ", "value"},
        {"Main", "key", kMissing},
        {"Main", "# note\n", ""},
        {"Main", "# hidden\n", kMissing},
        {"Main", "[]\n", ""},
        {"Main", "dup", "last"},
        {"Main", "single", "x y"},
        {"Main", "empty", ""},
        {"Main", "lone", "\""},
        {"Main", "inner", "\"a\""},
        {"Main", "bare\n", ""},
        {"Main", "long", std::string(249, 'x')},
        {"Main", std::string(46, 'y') + "\n", ""},
        {"main", "MERGED", "yes"},
        {"Net", "a", "1"},
        {"Open\n", "b", "2"},
        {"Open", "b", kMissing},
        {"Main", "early", kMissing},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ini->Get(c.section, c.key, kMissing), c.value) << c.section << " / " << c.key;
    std::vector<std::string> sections;
    for (auto e = ini->Sections(); !e->AtEnd(); e->Next()) sections.push_back(e->Current());
    EXPECT_EQ(sections, (std::vector<std::string>{"Main", "Net", "Open\n"}));  // first spelling kept
}

TEST_F(IniTest, SaveWritesSortedSectionsAndRestoresQuotes) {
    auto ini = Open(
        "# comment\n"
        "[b]\n"
        "z=1\n"
        "[A]\n"
        "y=  'x y'  \n"
        "Q=''\n"
        "w=\"  spaced \"\n"
        "  # note\n"
        "[Open\n"
        "c=3\n");
    ASSERT_TRUE(ini);
    EXPECT_TRUE(ini->Set("a", "k", "  \"v\"  "));
    EXPECT_EQ(Get("tb-rt.ini"),
              "\n"
              "[A]\n"
              " # note\n=\n"
              "k=\"v\"\n"
              "Q=\n"
              "w=\"  spaced \"\n"
              "y='x y'\n"
              "\n"
              "[b]\n"
              "z=1\n"
              "\n"
              "[Open\n"
              "c=3\n"
              "\n");
    // What was saved reads back as it was held.
    std::unique_ptr<IniFileRef> again(IniFileRef::Open(kIni));
    EXPECT_EQ(again->Get("A", "# note\n", kMissing), "");
    EXPECT_EQ(again->Get("A", "w", kMissing), "  spaced ");
    EXPECT_EQ(again->Get("Open\n", "c", kMissing), "3");

    // An emptied section stays as a bare header; a removed one goes.
    EXPECT_TRUE(ini->RemoveKey("B", "Z"));
    EXPECT_TRUE(ini->RemoveSection("open\n"));
    EXPECT_FALSE(ini->RemoveKey("b", "z"));
    EXPECT_FALSE(ini->RemoveSection("nothing"));
    EXPECT_NE(Get("tb-rt.ini").find("\n[b]\n\n"), std::string::npos);
    EXPECT_EQ(Get("tb-rt.ini").find("Open"), std::string::npos);
}

TEST_F(IniTest, ValuesAreCutTrimmedAndMustFitOneLine) {
    auto ini = Open("");
    // Cut to 255 characters, then trimmed: 250 characters remain.
    EXPECT_TRUE(ini->Set("s", "k", std::string(250, 'v') + std::string(10, ' ') + "tail"));
    EXPECT_EQ(ini->Get("s", "k", kMissing), std::string(250, 'v'));
    // A line longer than one read would come back as two lines.
    std::string before = Get("tb-rt.ini");
    EXPECT_FALSE(ini->Set("s", "k", std::string(300, 'w')));
    EXPECT_FALSE(ini->Set("s", std::string(200, 'k'), std::string(60, 'w')));
    EXPECT_EQ(Get("tb-rt.ini"), before);
    EXPECT_EQ(ini->Get("s", "k", kMissing), std::string(250, 'v'));
}

TEST_F(IniTest, RefusedWritesChangeNothing) {
    auto ini = Open("[Security]\nRootPassword=passwd%%x\n");
    std::string before = Get("tb-rt.ini");
    struct Case {
        std::string section, key, value;
    } cases[] = {
        {"qvrt", "k", "v\n[Security]\nRootPassword=x"},
        {"qvrt", "k", "v\rw"},
        {"qvrt", std::string("k\0x", 3), "v"},
        {"qvrt", "k\nRootPassword", "v"},
        {"qvrt", "a=b", "v"},
        {"qvrt", "[Security]", "v"},
        {"qvrt", "#k", "v"},
        {"qvrt", " [Security]", "v"},
        {"qvrt", "", "v"},
        {"Security]\n[x", "k", "v"},
        {"sec]", "k", "v"},
        {"", "k", "v"},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(ini->Set(c.section, c.key, c.value)) << c.key;
        EXPECT_NE(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Get("tb-rt.ini"), before) << c.key;
    }
    EXPECT_EQ(ini->Get("Security", "RootPassword", kMissing), "passwd%%x");
    EXPECT_EQ(ini->Get("qvrt", "k", kMissing), kMissing);
    EXPECT_FALSE(WritePrivateProfileStringA("qvrt", "k", "a\nb", kIni));
    EXPECT_EQ(Get("tb-rt.ini"), before);
}

TEST_F(IniTest, FailedSaveLeavesTheOldFileWhole) {
    auto ini = Open("[s]\nold=1\n");
    std::string before = Get("tb-rt.ini");
    for (int shortCalls : {0, 1}) {
        FilesInjectWriteFaults(shortCalls, 3, ENOSPC);
        EXPECT_FALSE(ini->Set("s", "new", "2"));
        FilesClearFaults();
        EXPECT_EQ(Get("tb-rt.ini"), before);
        EXPECT_EQ(FolderNames(), std::vector<std::string>{"tb-rt.ini"});  // no temporary file left
    }
    // The change stays in memory until the file moves on.
    EXPECT_EQ(ini->Get("s", "new", kMissing), "2");

    // A read-only file is refused with access denied.
    ASSERT_TRUE(SetFileAttributesA(kIni, FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(ini->Set("s", "other", "3"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WritePrivateProfileStringA("s", "other", "3", kIni));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Get("tb-rt.ini"), before);
    ASSERT_TRUE(SetFileAttributesA(kIni, FILE_ATTRIBUTE_NORMAL));
}

TEST_F(IniTest, BothSpellingsAreOneFile) {
    Put("tb-rt.ini", "[s]\nk=1\n");
    std::unique_ptr<IniFileRef> upper(IniFileRef::Open("C:/TB-RT.INI"));
    EXPECT_EQ(upper->Get("s", "k", kMissing), "1");
    EXPECT_TRUE(upper->Set("s", "k", "2"));
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"tb-rt.ini"});
    std::unique_ptr<IniFileRef> lower(IniFileRef::Open("C:\\tb-rt.ini"));
    EXPECT_EQ(lower->Get("S", "K", kMissing), "2");
    // A new file takes the name it is first saved under.
    std::unique_ptr<IniFileRef> fresh(IniFileRef::Open("C:/NEW.INI"));
    EXPECT_TRUE(fresh->Set("s", "k", "v"));
    EXPECT_TRUE(fs::exists(root_ + "/NEW.INI"));
}

// An object reloads when the file differs in any way from what it last
// loaded or saved: time (to 100 ns), size or which file it is; every case
// here keeps the time to the second.
TEST_F(IniTest, ReloadsWhenTheFileChangesInAnyWay) {
    int64_t now = time(nullptr);
    Put("tb-rt.ini", "[s]\nk=old\n");
    SetTime(kIni, now - 100);
    std::unique_ptr<IniFileRef> ini(IniFileRef::Open(kIni));
    EXPECT_EQ(ini->Get("s", "k", kMissing), "old");
    Put("tb-rt.ini", "[s]\nk=same\n");  // in place, another size
    SetTime(kIni, now - 100);
    EXPECT_EQ(ini->Get("s", "k", kMissing), "same");
    Put("other.ini", "[s]\nk=abcd\n");  // the same size, another file
    SetTime("C:\\other.ini", now - 100);
    ASSERT_TRUE(MoveFileExA("C:\\other.ini", kIni, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ini->Get("s", "k", kMissing), "abcd");
    Put("tb-rt.ini", "[s]\nk=back\n");  // an older time is a change too
    SetTime(kIni, now - 200);
    EXPECT_EQ(ini->Get("s", "k", kMissing), "back");
    // An edit in place that keeps the size and the time to 100 ns is what
    // no stamp can show.
    WIN32_FILE_ATTRIBUTE_DATA d;
    ASSERT_TRUE(GetFileAttributesExA(kIni, GetFileExInfoStandard, &d));
    Put("tb-rt.ini", "[s]\nk=hide\n");
    ASSERT_EQ(DriveSetWriteTime(kIni, &d.ftLastWriteTime), 0);
    EXPECT_EQ(ini->Get("s", "k", kMissing), "back");
    fs::remove(root_ + "/tb-rt.ini");
    EXPECT_EQ(ini->Get("s", "k", kMissing), kMissing);  // a deleted file empties the object
}

// Two objects on one file, saving in turn within one second (every save
// gets the same whole-second time): each sees the other's keys before it
// saves, so none is lost.
TEST_F(IniTest, TwoHoldersSavingInOneSecondKeepEachOthersKeys) {
    Put("tb-rt.ini", "");
    const int64_t second = time(nullptr) - 50;
    SetTime(kIni, second);
    std::unique_ptr<IniFileRef> a(IniFileRef::Open(kIni)), b(IniFileRef::Open(kIni));
    auto key = [](int i) { return std::string(1, 'k').append(std::to_string(i)); };
    for (int i = 0; i < 12; ++i) {
        IniFileRef* holder = i % 3 == 1 ? a.get() : b.get();  // runs of two saves by one, then the other
        ASSERT_TRUE(holder->Set("s", key(i), std::to_string(i)));
        SetTime(kIni, second);
    }
    for (IniFileRef* holder : {a.get(), b.get()}) {
        for (int i = 0; i < 12; ++i) EXPECT_EQ(holder->Get("s", key(i), kMissing), std::to_string(i));
    }
    std::unique_ptr<IniFileRef> fresh(IniFileRef::Open(kIni));
    int n = 0;
    for (auto e = fresh->Entries("s"); !e->AtEnd(); e->Next()) ++n;
    EXPECT_EQ(n, 12);
}

TEST_F(IniTest, ConfigParserReadsTheSavedFile) {
    if (!HavePython()) GTEST_SKIP() << "python3 is missing";
    auto ini = Open("[b]\nz=1\n");
    std::map<std::string, std::map<std::string, std::string>> expect = {
        {"b", {{"z", "1"}, {"path", "C:\\tb-rt\\a b"}, {"empty", ""}}},
        {"Security", {{"RootPassword", "passwd%%$y$j9T$abc$def"}, {"list", "\"a;b\""}}},
        {"qvrt", {{"odd key", "x = y # not a comment"}, {"q", "'single'"}}},
    };
    for (auto& s : expect)
        for (auto& k : s.second) ASSERT_TRUE(ini->Set(s.first, k.first, k.second)) << k.first;
    std::string cmd = std::string("python3 ") + INI_CONFIGPARSER + " '" + root_ + "/tb-rt.ini'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, std::map<std::string, std::string>> seen;
    std::string section;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l.rfind("S ", 0) == 0) {
            section = l.substr(2);
            seen[section];
        } else if (l.rfind("K ", 0) == 0) {
            size_t eq = l.find('=');
            seen[section][l.substr(2, eq - 2)] = l.substr(eq + 1);
        }
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(seen, expect);
}

TEST_F(IniTest, SharedObjectSerialisesItsThreads) {
    auto ini = Open("");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&ini, t] {
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(ini->Set("s", std::to_string(t).append("_").append(std::to_string(i)), std::to_string(i)));
        });
    for (auto& t : threads) t.join();
    std::unique_ptr<IniFileRef> again(IniFileRef::Open(kIni));
    int n = 0;
    for (auto e = again->Entries("s"); !e->AtEnd(); e->Next()) ++n;
    EXPECT_EQ(n, 80);
}

// ---- private-profile calls ----

TEST_F(IniTest, ProfileStringsFillBuffersWithinTheirSize) {
    Put("tb-rt.ini", "[a]\nk=0123456789\nx=1\n[b]\n");
    char buf[16];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetPrivateProfileStringA("a", "k", "d", buf, 5, kIni), 4u);
    EXPECT_STREQ(buf, "0123");
    EXPECT_EQ(buf[5], '#');
    EXPECT_EQ(GetPrivateProfileStringA("a", "none", "dflt", buf, sizeof buf, kIni), 4u);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(GetPrivateProfileStringA("a", "none", nullptr, buf, sizeof buf, kIni), 0u);

    struct Case {
        const char* section;
        DWORD size;
        DWORD result;
        std::string bytes;
    } cases[] = {
        {nullptr, 16, 3, std::string("a\0b\0\0", 5)},
        {nullptr, 4, 2, std::string("a\0\0\0", 4)},  // no room for the final empty name
        {nullptr, 3, 1, std::string("a\0\0", 3)},
        {"a", 16, 3, std::string("k\0x\0\0", 5)},
        {"b", 16, 0, std::string("\0\0", 2)},
        {"missing", 16, 0, std::string("\0\0", 2)},
    };
    for (const Case& c : cases) {
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(GetPrivateProfileStringA(c.section, nullptr, "", buf, c.size, kIni), c.result)
            << (c.section ? c.section : "(sections)") << " " << c.size;
        EXPECT_EQ(std::string(buf, c.bytes.size()), c.bytes);
        if (c.size < sizeof buf) {
            EXPECT_EQ(buf[c.size], '#');
        }
    }
    buf[0] = '#';
    EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "", buf, 1, kIni), 0u);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(IniTest, WriteProfileStringSetsAndRemoves) {
    EXPECT_TRUE(WritePrivateProfileStringA("s", "missing", nullptr, kIni));
    EXPECT_TRUE(WritePrivateProfileStringA("s", nullptr, nullptr, kIni));
    EXPECT_FALSE(fs::exists(root_ + "/tb-rt.ini"));  // removing nothing writes nothing
    EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "v", kIni));
    EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "v", kIni));
    EXPECT_TRUE(WritePrivateProfileStringA("s", "j", "w", kIni));
    EXPECT_EQ(Get("tb-rt.ini"), "\n[s]\nj=w\nk=v\n\n");
    EXPECT_TRUE(WritePrivateProfileStringA("S", "K", nullptr, kIni));
    EXPECT_EQ(Get("tb-rt.ini"), "\n[s]\nj=w\n\n");
    EXPECT_TRUE(WritePrivateProfileStringA("S", nullptr, nullptr, kIni));
    EXPECT_EQ(Get("tb-rt.ini"), "\n");
}

}  // namespace
