// Configuration values: each type's text as written and read back, the
// texts that do not read, keys that are missing, in another section or
// empty, the write errors, and reads from several threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/config.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/sort.h"
#include "mgsource/support.h"
#include "platform/files.h"
#include "tests/testsupport.h"

namespace {

// Builds the counted key and text form the calls take: one length byte, then the bytes, with no
// terminator, so "a b" becomes 3, 'a', ' ', 'b'. The length must fit in that byte, so s may hold
// at most 255 bytes.
std::vector<uint8_t> P(const std::string& s) {
    std::vector<uint8_t> p(s.size() + 1);
    p[0] = static_cast<uint8_t>(s.size());
    memcpy(p.data() + 1, s.data(), s.size());
    return p;
}

// Each test starts with a configuration file written by PutPrefs("") and works through Read and
// Write, which turn a plain key into its counted form. Line looks at the file itself, so a written
// text can be checked apart from the code that reads it back.
class ConfigTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        PutPrefs("");
    }
    // The line of the key in the file, or "" when it is not there.
    std::string Line(const std::string& key) {
        std::string f = Get("tb-rt.ini");
        // The leading newline keeps key "n" from matching inside another key's line, and it also
        // means a key on the very first line of the file is not found. The match is
        // case-sensitive, unlike the lookup in CfgGetDefault.
        size_t at = f.find("\n" + key + "=");
        if (at == std::string::npos) return "";
        return f.substr(at + 1, f.find('\n', at + 1) - at - 1);
    }
    // v is the address of the value for each type, so a handle, list or path is passed as the
    // address of the variable that holds it.
    MgErr Read(int32_t type, const std::string& key, void* v) { return CfgGetDefault(type, P(key).data(), v); }
    MgErr Write(int32_t type, const std::string& key, const void* v) { return CfgWrite(type, P(key).data(), v); }
    HObjList NewList() {
        // Eight zeroed bytes make a list whose count is 0. The list is noted in lists_ so that
        // TearDown frees it even when an ASSERT leaves the test early.
        HObjList h = AZNewHClr(8);
        lists_.push_back(h);
        return h;
    }
    // Count and Item go through *h on each call, so they stay right after an insertion has moved
    // the list's block.
    static int32_t Count(HObjList h) { return reinterpret_cast<ObjListHead*>(*h)->count; }
    static uint32_t Item(HObjList h, int i) { return reinterpret_cast<ObjListHead*>(*h)->items[i]; }
    void TearDown() override {
        // Only the list blocks are freed here. Paths that a list names belong to the test, which
        // must dispose of them itself.
        for (HObjList h : lists_) {
            AZDisposeHandle(h);
        }
        BoardFolderTest::TearDown();
    }
    std::vector<HObjList> lists_;
};

std::string PathText(Path p) {
    LStrHandle s = nullptr;
    EXPECT_EQ(FPathToAZString(p, &s), noErr);
    // The text is cut by cnt, not by a terminator, and copied before the handle is freed.
    std::string t(reinterpret_cast<char*>((*s)->str), static_cast<size_t>((*s)->cnt));
    AZDisposeHandle(reinterpret_cast<UHandle>(s));
    return t;
}

TEST_F(ConfigTest, ScalarTypesWriteTheirTextAndReadItBack) {
    uint32_t color = kCfgTransparent;
    ASSERT_EQ(Write(kCfgColor, "c1", &color), noErr);
    // The top byte does not survive: 0x12FF8000 is written as ff8000 and reads back as 0xFF8000.
    color = 0x12FF8000;
    ASSERT_EQ(Write(kCfgColor, "c2", &color), noErr);
    Rect r{10, -20, 30, 40};
    ASSERT_EQ(Write(kCfgRect, "r", &r), noErr);
    // A Bool keeps only whether it was nonzero: 7 is written as True and reads back as 1.
    int32_t yes = 7, no = 0, num = -123456;
    ASSERT_EQ(Write(kCfgBool, "b1", &yes), noErr);
    ASSERT_EQ(Write(kCfgBool, "b0", &no), noErr);
    ASSERT_EQ(Write(kCfgLong, "n", &num), noErr);
    float f = 1.5f;
    ASSERT_EQ(Write(kCfgFloat, "f", &f), noErr);
    int32_t font = 0;
    ASSERT_EQ(Write(kCfgFont, "font", &font), noErr);
    EXPECT_EQ(Line("c1"), "c1=transparent");
    EXPECT_EQ(Line("c2"), "c2=ff8000");
    EXPECT_EQ(Line("r"), "r=10,-20,30,40");
    EXPECT_EQ(Line("b1"), "b1=True");
    EXPECT_EQ(Line("b0"), "b0=False");
    EXPECT_EQ(Line("n"), "n=-123456");
    EXPECT_EQ(Line("f"), "f=1.500000");
    EXPECT_EQ(Line("font"), "font=\"\" 0");  // the font manager fills nothing

    uint32_t c = 0;
    // The key was written as c1 and is asked for as C1, so this read also shows that case in keys
    // is ignored.
    EXPECT_EQ(Read(kCfgColor, "C1", &c), noErr);
    EXPECT_EQ(c, kCfgTransparent);
    EXPECT_EQ(Read(kCfgColor, "c2", &c), noErr);
    EXPECT_EQ(c, 0xFF8000u);
    Rect rr{};
    EXPECT_EQ(Read(kCfgRect, "r", &rr), noErr);
    EXPECT_EQ(memcmp(&rr, &r, sizeof r), 0);
    // Starting at -1, a value no Bool reads as, shows that the read really stored something.
    int32_t v = -1;
    EXPECT_EQ(Read(kCfgBool, "b1", &v), noErr);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(Read(kCfgBool, "b0", &v), noErr);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(Read(kCfgLong, "n", &v), noErr);
    EXPECT_EQ(v, -123456);
    float g = 0;
    EXPECT_EQ(Read(kCfgFloat, "f", &g), noErr);
    EXPECT_EQ(g, 1.5f);
    v = -1;
    EXPECT_EQ(Read(kCfgFont, "font", &v), noErr);
    EXPECT_EQ(v, 0);
}

TEST_F(ConfigTest, HandleTypesWriteTheirTextAndReadItBack) {
    // A single zero byte is the empty counted string. It is written as a key with no text, which
    // then reads as missing, so an empty string does not come back as one.
    UHandle s = AZNewHandle(1);
    (*s)[0] = 0;
    ASSERT_EQ(Write(kCfgPStr, "empty", &s), noErr);
    EXPECT_EQ(Line("empty"), "empty=");
    EXPECT_EQ(Read(kCfgPStr, "empty", &s), cfgMissing);
    auto text = P("a b");
    ASSERT_EQ(AZSetHandleSize(s, 4), noErr);
    memcpy(*s, text.data(), 4);
    ASSERT_EQ(Write(kCfgPStr, "s", &s), noErr);
    EXPECT_EQ(Line("s"), "s=\"a b\"");
    // The handle is cut to one byte so that the read has to grow it. The size of 4 afterwards is
    // the length byte plus three characters.
    ASSERT_EQ(AZSetHandleSize(s, 1), noErr);
    EXPECT_EQ(Read(kCfgPStr, "s", &s), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*s + 1), (*s)[0]), "a b");
    EXPECT_EQ(AZGetHandleSize(s), 4);

    Path p = nullptr;
    auto ptext = std::string("C:\\tb-rt\\a b");
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(ptext.data()), static_cast<int32_t>(ptext.size()), &p),
              noErr);
    ASSERT_EQ(Write(kCfgPath, "p", &p), noErr);
    EXPECT_EQ(Line("p"), "p=C:\\tb-rt\\a b");
    Path back = FNotAPath(nullptr);
    EXPECT_EQ(Read(kCfgPath, "p", &back), noErr);
    EXPECT_EQ(FPathCmp(back, p), 0);

    HObjList paths = NewList();
    ASSERT_EQ(Write(kCfgPathList, "pl0", &paths), noErr);
    EXPECT_EQ(Read(kCfgPathList, "pl0", &paths), cfgMissing);  // an empty list reads as missing
    Path q = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("C:\\x"), 4, &q), noErr);
    // List items are 32 bits wide, so a path goes in as its pointer value and comes back whole
    // only where pointers fit in 32 bits. The list holds p and q themselves, not copies.
    HObjListInsert(paths, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), 0);
    HObjListInsert(paths, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(q)), 1);
    ASSERT_EQ(Write(kCfgPathList, "pl", &paths), noErr);
    // The quotes go round the whole list and not round each path, while the single path above is
    // written without quotes although it contains a blank.
    EXPECT_EQ(Line("pl"), "pl=\"C:\\tb-rt\\a b;C:\\x\"");
    HObjList got = NewList();
    EXPECT_EQ(Read(kCfgPathList, "pl", &got), noErr);
    ASSERT_EQ(Count(got), 2);
    EXPECT_EQ(PathText(reinterpret_cast<Path>(Item(got, 0))), "C:\\tb-rt\\a b");
    EXPECT_EQ(PathText(reinterpret_cast<Path>(Item(got, 1))), "C:\\x");
    // The paths that were read are new ones owned by this test, so they are disposed of one by one
    // before TearDown frees the list.
    for (int i = 0; i < Count(got); ++i) FDisposePath(reinterpret_cast<Path>(Item(got, i)));
    // Emptied because p and q are disposed of below on their own, and the list must not go on
    // naming them.
    reinterpret_cast<ObjListHead*>(*paths)->count = 0;

    CPStrHandle strs = reinterpret_cast<CPStrHandle>(AZNewHClr(4));
    // Inserting at the current count appends. The empty middle string must survive as an item of
    // its own, which gives "a;;b c".
    for (const char* item : {"a", "", "b c"}) CPStrInsert(strs, P(item).data(), (*strs)->cnt);
    ASSERT_EQ(Write(kCfgStrList, "sl", &strs), noErr);
    EXPECT_EQ(Line("sl"), "sl=\"a;;b c\"");
    CPStrClear(strs);
    EXPECT_EQ(Read(kCfgStrList, "sl", &strs), noErr);
    ASSERT_EQ((*strs)->cnt, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(CPStrIndex(strs, 2) + 1), 3), "b c");

    HObjList longs = NewList();
    // Count is taken again on each round, so every number is appended. -7 is stored as its
    // unsigned 32-bit pattern and cast back when checked.
    for (int32_t n : {5, -7, 0}) HObjListInsert(longs, static_cast<uint32_t>(n), Count(longs));
    ASSERT_EQ(Write(kCfgLongList, "ll", &longs), noErr);
    EXPECT_EQ(Line("ll"), "ll=5;-7;0");
    HObjList lgot = NewList();
    EXPECT_EQ(Read(kCfgLongList, "ll", &lgot), noErr);
    ASSERT_EQ(Count(lgot), 3);
    EXPECT_EQ(static_cast<int32_t>(Item(lgot, 1)), -7);

    // The entry was written as a long list under ll, yet removing it as a long under LL works:
    // neither the differing type nor the case of the key prevents it.
    EXPECT_EQ(CfgRemove(kCfgLong, P("LL").data()), noErr);
    EXPECT_EQ(Line("ll"), "");
    EXPECT_EQ(CfgRemove(kCfgLong, P("ll").data()), noErr);  // a missing key as well

    FDisposePath(p);
    FDisposePath(q);
    FDisposePath(back);
    AZDisposeHandle(s);
    AZDisposeHandle(reinterpret_cast<UHandle>(strs));
}

TEST_F(ConfigTest, TextsReadAsTheirTypeOrLeaveTheValue) {
    PutPrefs(
        "yes=YES\n"
        "maybe=maybe\n"
        "hex=  -1aG\n"
        "nohex=zz\n"
        "trans=TRANSPARENT\n"
        "rect=10;20;30;40\n"
        "rect3=10,20,30\n"
        "rectx=10,,30,40\n"
        "num=\"'42'\"\n"
        "numx=42x\n"
        "ll1=1;2 3\n"
        "ll2=1;2;\n"
        "ll3=1;;\n"
        "sl='a;;b;'\n"
        "font=junk \"Courier\" 12 bsQz\n"
        "fontx=\"Courier 12\n"
        "flt=2.5e1\n");
    int32_t v = 9;
    EXPECT_EQ(Read(kCfgBool, "yes", &v), noErr);
    EXPECT_EQ(v, 1);
    v = 9;
    EXPECT_EQ(Read(kCfgBool, "maybe", &v), cfgBadValue);
    EXPECT_EQ(v, 9);
    uint32_t c = 0;
    EXPECT_EQ(Read(kCfgColor, "hex", &c), noErr);
    // Leading blanks are skipped, the sign counts and reading stops at G, which leaves -0x1a. A
    // text with no hex digit at all, such as zz below, reads as 0 without an error.
    EXPECT_EQ(c, static_cast<uint32_t>(-0x1a));
    EXPECT_EQ(Read(kCfgColor, "nohex", &c), noErr);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(Read(kCfgColor, "trans", &c), noErr);
    EXPECT_EQ(c, kCfgTransparent);
    Rect r{1, 2, 3, 4};
    EXPECT_EQ(Read(kCfgRect, "rect", &r), noErr);
    EXPECT_TRUE(r.top == 10 && r.left == 20 && r.bottom == 30 && r.right == 40);
    EXPECT_EQ(Read(kCfgRect, "rect3", &r), cfgBadValue);
    EXPECT_EQ(Read(kCfgRect, "rectx", &r), cfgBadValue);
    EXPECT_EQ(r.top, 10);
    EXPECT_EQ(Read(kCfgLong, "num", &v), noErr);  // both pairs of quotes come off
    EXPECT_EQ(v, 42);
    // Unlike a colour, a number must be read to its end: the x after 42 refuses the text and v
    // keeps the 42 from the read before.
    EXPECT_EQ(Read(kCfgLong, "numx", &v), cfgBadValue);
    EXPECT_EQ(v, 42);
    float f = 0;
    EXPECT_EQ(Read(kCfgFloat, "flt", &f), noErr);
    EXPECT_EQ(f, 25.0f);

    // The items are what the list holds after the read, failed or not. In ll1 a blank separates as
    // well as a semicolon, ll2 may end in one semicolon, and ll3 fails at its empty item but keeps
    // the 1 already stored.
    struct ListCase {
        const char* key;
        MgErr err;
        std::vector<int32_t> items;
    } lists[] = {{"ll1", noErr, {1, 2, 3}}, {"ll2", noErr, {1, 2}}, {"ll3", cfgBadValue, {1}}};
    for (const ListCase& lc : lists) {
        HObjList h = NewList();
        EXPECT_EQ(Read(kCfgLongList, lc.key, &h), lc.err) << lc.key;
        std::vector<int32_t> got;
        for (int i = 0; i < Count(h); ++i) got.push_back(static_cast<int32_t>(Item(h, i)));
        EXPECT_EQ(got, lc.items) << lc.key;
    }
    CPStrHandle strs = reinterpret_cast<CPStrHandle>(AZNewHClr(4));
    EXPECT_EQ(Read(kCfgStrList, "sl", &strs), noErr);
    // Here a closing semicolon does add an item: a;;b; gives "a", "", "b" and "", where the long
    // list 1;2; gave only two.
    ASSERT_EQ((*strs)->cnt, 4);
    EXPECT_EQ(CPStrIndex(strs, 1)[0], 0);
    EXPECT_EQ(CPStrIndex(strs, 2)[1], 'b');
    EXPECT_EQ(CPStrIndex(strs, 3)[0], 0);
    AZDisposeHandle(reinterpret_cast<UHandle>(strs));
    v = 5;
    // Text before the quoted name and unknown letters after the size do not refuse a font, but a
    // name without its closing quote does.
    EXPECT_EQ(Read(kCfgFont, "font", &v), noErr);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(Read(kCfgFont, "fontx", &v), cfgBadValue);
}

TEST_F(ConfigTest, MissingKeysTypesAndWriteErrors) {
    Put("tb-rt.ini", "early=1\n[other]\nk=1\n[qvrt]\nempty=\nSharedMemTCPIP=1\n");
    int32_t v = 3;
    // Four ways to be missing: before any section header, in another section, present without
    // text, and absent. None of them touches v, which stays 3.
    for (const char* key : {"early", "k", "empty", "none"}) EXPECT_EQ(Read(kCfgLong, key, &v), cfgMissing) << key;
    EXPECT_EQ(v, 3);
    // Types run from 0 to 10. The wrong type is reported even though k is not in the qvrt section,
    // so it takes precedence over the missing key.
    EXPECT_EQ(Read(11, "k", &v), cfgBadType);
    EXPECT_EQ(Read(-1, "k", &v), cfgBadType);
    EXPECT_EQ(Write(11, "k", &v), cfgBadType);
    // A key is C text: its bytes end at the first NUL.
    std::string padded("SharedMemTCPIP\0ViaRPC\0\0\0\0\0", 26);
    // The length byte says 26, but only the 14 characters before the first NUL are matched.
    EXPECT_EQ(Read(kCfgLong, padded, &v), noErr);
    EXPECT_EQ(v, 1);

    // A refused text is the write error; a read-only file is access denied.
    UHandle s = AZNewHandle(4);
    // The literal is split because "\x03a" would be read as the single hex escape 0x3a.
    memcpy(*s, "\x03" "a\nb", 4);
    EXPECT_EQ(Write(kCfgPStr, "s", &s), fIOErr);
    AZDisposeHandle(s);
    ASSERT_TRUE(SetFileAttributesA("C:\\tb-rt.ini", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Write(kCfgLong, "n", &v), fNoPerm);
    // Made writable again before the check that the refused write left no line behind.
    ASSERT_TRUE(SetFileAttributesA("C:\\tb-rt.ini", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(Line("n"), "");

    // No memory for the caller's handle.
    PutPrefs("s=text\n");
    // Allocated before memory runs out. Its one byte cannot hold "text" with its length byte, so
    // the read must grow it and fails. The inner block ends the shortage before the handle is
    // freed.
    UHandle h = AZNewHandle(1);
    {
        NoMemory nm;
        EXPECT_EQ(Read(kCfgPStr, "s", &h), cfgNoMem);
    }
    AZDisposeHandle(h);
}

TEST_F(ConfigTest, PrefFilePathAndSectionName) {
    {
        ReportRecorder rec;
        CfgSetupPrefFile();
        EXPECT_TRUE(rec.Saw("Preference file = C:\\tb-rt.ini"));
    }
    Path p = nullptr;
    ASSERT_EQ(CfgGetPrefFilePath(&p), noErr);
    EXPECT_EQ(PathText(p), "C:\\tb-rt.ini");
    FDisposePath(p);
    EXPECT_EQ(CfgGetPrefFilePath(nullptr), mgArgErr);
    LStrHandle name = nullptr;
    ASSERT_EQ(CfgGetPrefSectionName(&name), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*name)->str), static_cast<size_t>((*name)->cnt)), "qvrt");
    // The section name comes in a handle released with the DS call, unlike the path text in
    // PathText, which is released with the AZ call.
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    EXPECT_EQ(CfgGetPrefSectionName(nullptr), mgArgErr);
}

// Each thread reads every type, present and missing, into values of its own.
TEST_F(ConfigTest, ReadsFromSeveralThreadsAtOnce) {
    PutPrefs(
        "c=00ff00\nr=1,2,3,4\ns=\"thread text\"\nb=on\nn=77\np=C:\\x\npl=C:\\a;C:\\b\n"
        "font=\"F\" 9\nsl=x;y\nf=0.25\nll=4 5 6\n");
    // Indexed by type number, so the order must follow the kCfg constants from 0 to 10.
    const char* keys[] = {"c", "r", "s", "b", "n", "p", "pl", "font", "sl", "f", "ll"};
    std::vector<std::thread> threads;
    // One counter for each thread, written by that thread alone, so no lock is needed. They are
    // read only after the joins.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (int32_t type = 0; type <= 10; ++type) {
                    // One store serves all types except the path, so after a scalar read the bits
                    // of h are not a handle. That is why the disposal below leaves out the scalar
                    // types.
                    union {
                        uint32_t u;
                        int32_t i;
                        float f;
                        Rect r;
                        UHandle h;
                    } v;
                    memset(&v, 0, sizeof v);
                    Path path = nullptr;
                    void* addr = &v;
                    if (type == kCfgPStr || type == kCfgStrList) v.h = AZNewHClr(4);
                    if (type == kCfgPathList || type == kCfgLongList) v.h = AZNewHClr(8);
                    if (type == kCfgPath) addr = &path;
                    // The missing key is read first, into the same value, so the real read that
                    // follows also shows that the failed one left the handle usable.
                    if (Read(type, std::string("missing") + keys[type], addr) != cfgMissing) ++failures[t];
                    if (Read(type, keys[type], addr) != noErr) ++failures[t];
                    if (type == kCfgLong && v.i != 77) ++failures[t];
                    if (type == kCfgPStr && std::string(reinterpret_cast<char*>(*v.h + 1), (*v.h)[0]) != "thread text")
                        ++failures[t];
                    if (type == kCfgPathList)
                        for (int i = 0; i < Count(v.h); ++i) FDisposePath(reinterpret_cast<Path>(Item(v.h, i)));
                    if (type == kCfgPathList && Count(v.h) != 2) ++failures[t];
                    if (v.h && type != kCfgColor && type != kCfgRect && type != kCfgBool && type != kCfgLong &&
                        type != kCfgFont && type != kCfgFloat)
                        AZDisposeHandle(v.h);
                    FDisposePath(path);
                }
            }
        });
    // The threads hold references to keys and failures, so they must all have ended before this
    // function returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(6, 0));
}

}  // namespace
