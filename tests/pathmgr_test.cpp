// Paths: text tables, names, joining and comparison, and the flattened forms
// checked against byte layouts built here from the format's description.
#include "mgsource/pathmgr.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "platform/dirs.h"
#include "tests/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using NameList = std::vector<std::string>;

// The record as it lies in the handle, read byte by byte; the handle must be
// exactly as large as the record.
struct Rec {
    int type = -1;
    NameList names;
    bool operator==(const Rec&) const = default;
};
Rec Decode(Path p) {
    Rec r;
    const uint8_t* b = *p;
    r.type = static_cast<int16_t>(b[0] | b[1] << 8);
    int count = static_cast<int16_t>(b[2] | b[3] << 8);
    size_t off = 4;
    for (int i = 0; i < count; ++i) {
        r.names.emplace_back(reinterpret_cast<const char*>(b + off + 1), b[off]);
        off += 1 + b[off];
    }
    EXPECT_EQ(static_cast<int32_t>(off), AZGetHandleSize(p)) << "handle not the size of its record";
    return r;
}

Path FromText(const std::string& t) {
    Path p = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(t.data()), static_cast<int32_t>(t.size()), &p), noErr);
    return p;
}
std::string Text(Path p) {
    LStr probe{-1, {0}};
    FPathToText(p, &probe);
    std::vector<uint8_t> buf(4 + probe.cnt + 1);
    LStr* s = reinterpret_cast<LStr*>(buf.data());
    s->cnt = 0;
    FPathToText(p, s);
    EXPECT_EQ(s->cnt, probe.cnt) << "size query and text disagree";
    return std::string(reinterpret_cast<const char*>(s->str), s->cnt);
}
Bytes P(const std::string& s) {
    Bytes b(1 + s.size());
    b[0] = static_cast<uint8_t>(s.size());
    if (!s.empty()) memcpy(b.data() + 1, s.data(), s.size());
    return b;
}
void BE16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void BE32(Bytes& b, uint32_t v) {
    BE16(b, v >> 16);
    BE16(b, v & 0xFFFF);
}
// "PTH0", big-endian body length, big-endian type and count, packed names.
Bytes FlatBE(int type, const NameList& names) {
    Bytes body;
    BE16(body, static_cast<uint16_t>(type));
    BE16(body, static_cast<uint16_t>(names.size()));
    for (auto& n : names) {
        Bytes pn = P(n);
        body.insert(body.end(), pn.begin(), pn.end());
    }
    Bytes out{'P', 'T', 'H', '0'};
    BE32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// The older form: L, N, names padded to even sizes; L counts what follows it.
Bytes OldFlat(const NameList& names, int extraL = 0) {
    Bytes rest;
    BE32(rest, static_cast<uint32_t>(names.size()));
    for (auto& n : names) {
        Bytes pn = P(n);
        if (pn.size() % 2) pn.push_back(0);
        rest.insert(rest.end(), pn.begin(), pn.end());
    }
    Bytes out;
    BE32(out, static_cast<uint32_t>(static_cast<int>(rest.size()) + extraL));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A heap that refuses every block above 2 KiB.
void* SmallAlloc(size_t n) { return n > 2048 ? nullptr : malloc(n); }
void* SmallRealloc(void* p, size_t n) { return n > 2048 ? nullptr : realloc(p, n); }
const MemAllocator kSmallHeap = {SmallAlloc, SmallRealloc, free};

class PathTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (Path p : owned_) FDisposePath(p);
    }
    Path Own(Path p) {
        if (p) owned_.push_back(p);
        return p;
    }
    Path T(const std::string& t) { return Own(FromText(t)); }

  private:
    std::vector<Path> owned_;
};

TEST_F(PathTest, TextTable) {
    struct Case {
        const char* text;
        int type;
        NameList names;
        const char* back;
    } cases[] = {
        {"C:\\dir\\file", 0, {"C", "dir", "file"}, "C:\\dir\\file"},
        {"C:", 0, {"C"}, "C:\\"},
        {"C:\\", 0, {"C"}, "C:\\"},
        {"C:dir", 0, {"C", "dir"}, "C:\\dir"},
        {"C::\\dir", 0, {"C", "dir"}, "C:\\dir"},
        {"\\dir", 0, {"C", "dir"}, "C:\\dir"},
        {":x", 0, {"C", "x"}, "C:\\x"},
        {"dir\\file", 1, {"dir", "file"}, "dir\\file"},
        {"file", 1, {"file"}, "file"},
        {".", 1, {}, "."},
        {"..\\..\\x", 1, {"", "", "x"}, "..\\..\\x"},
        {"a\\..\\b", 1, {"b"}, "b"},
        {"a\\.\\b", 1, {"a", "b"}, "a\\b"},
        {"\\\\srv\\share\\d", 3, {"\\\\srv\\share", "d"}, "\\\\srv\\share\\d"},
        {"\\\\\\srv\\\\share", 3, {"\\\\srv\\share"}, "\\\\srv\\share"},
        {"C:\\a\\\\b\\", 0, {"C", "a", "b"}, "C:\\a\\b"},
        {"C:\\a/b\\x:y", 0, {"C", "a/b", "x:y"}, "C:\\a/b\\x:y"},
        {"C:\\..", 0, {}, ""},
        {"C:\\..\\..", 1, {""}, ".."},
        {"C:\\..\\x", 0, {"x"}, "x:\\"},
        {"", 0, {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        Path p = T(c.text);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Decode(p), (Rec{c.type, c.names}));
        EXPECT_EQ(Text(p), c.back);
        // The text reads back as the same path.
        if (*c.back) {
            EXPECT_EQ(FPathCmp(p, T(c.back)), 0);
        }
    }
}

// A text that starts with a single backslash or a colon names the drive of
// the operating system's current directory.
TEST_F(PathTest, TheCurrentDriveComesFromTheCurrentDirectory) {
    char cur[MAX_PATH + 1] = {};
    DWORD n = GetCurrentDirectoryA(sizeof cur, cur);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, sizeof cur);
    std::string drive(1, static_cast<char>(toupper(static_cast<unsigned char>(cur[0]))));
    EXPECT_EQ(Decode(T("\\dir")), (Rec{0, {drive, "dir"}}));
    EXPECT_EQ(Decode(T(":x\\y")), (Rec{0, {drive, "x", "y"}}));
    EXPECT_EQ(Decode(T(std::string(cur, n))).names[0], drive);
}

TEST_F(PathTest, LongNamesAreCut) {
    std::string n300(300, 'n');
    EXPECT_EQ(Decode(T("C:\\" + n300)).names, (NameList{"C", std::string(255, 'n')}));
    // Server at most 251, share what is left of 255.
    Path u = T("\\\\" + std::string(260, 's') + "\\" + std::string(10, 'h'));
    EXPECT_EQ(Decode(u), (Rec{3, {"\\\\" + std::string(251, 's') + "\\h"}}));
    Path v = T("\\\\srv\\" + n300);
    EXPECT_EQ(Decode(v).names[0], "\\\\srv\\" + std::string(249, 'n'));
}

TEST_F(PathTest, TextIntoExistingAndNull) {
    Path p = T("C:\\a\\b");
    Path same = p;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>("x"), 1, &p), noErr);
    EXPECT_EQ(p, same);
    EXPECT_EQ(Decode(p), (Rec{1, {"x"}}));
    EXPECT_EQ(FTextToPath(nullptr, 5, &p), noErr);
    EXPECT_EQ(p, same);
    EXPECT_EQ(Decode(p), (Rec{0, {}}));
    Path q = nullptr;
    EXPECT_EQ(FStringToPath(nullptr, &q), noErr);
    Own(q);
    EXPECT_TRUE(FIsEmptyPath(q));
    EXPECT_EQ(FTextToPath(nullptr, 0, nullptr), mgArgErr);
}

TEST_F(PathTest, NotAPathAndNullGiveEmptyText) {
    Path n = Own(FNotAPath(nullptr));
    EXPECT_EQ(Decode(n), (Rec{2, {}}));
    EXPECT_EQ(Text(n), "");
    EXPECT_EQ(Text(nullptr), "");
    EXPECT_FALSE(FIsAPath(n));
    EXPECT_TRUE(FIsAPathOrNotAPath(n));
    EXPECT_EQ(FDepth(n), -1);
}

TEST_F(PathTest, TypesAndTests) {
    Path a = T("C:\\a"), r = T("a"), u = T("\\\\s\\h"), e = Own(FEmptyPath(nullptr));
    EXPECT_TRUE(FIsAnAbsPath(a) && FIsAnAbsPath(u) && !FIsAnAbsPath(r));
    EXPECT_TRUE(FIsAPathOfType(u, 3) && !FIsAPathOfType(u, 0));
    EXPECT_TRUE(FIsEmptyPath(e) && !FIsEmptyPath(a) && FIsEmptyPath(T(".")));
    EXPECT_EQ(FDepth(a), 2);
    EXPECT_EQ(FDepth(nullptr), -1);
    int32_t t = -1;
    EXPECT_EQ(FGetPathType(u, &t), noErr);
    EXPECT_EQ(t, 3);
    EXPECT_EQ(FGetPathType(nullptr, &t), mgArgErr);
    EXPECT_EQ(t, 2);
    EXPECT_EQ(FSetPathType(a, 2), mgArgErr);
    EXPECT_EQ(FSetPathType(a, 4), mgArgErr);
    EXPECT_EQ(FSetPathType(a, 1), noErr);
    EXPECT_EQ(Decode(a).type, 1);
    // A record with a negative count is not valid.
    Path bad = Own(FNewPathHandle(4));
    (*bad)[2] = 0xFF, (*bad)[3] = 0xFF;
    EXPECT_FALSE(FIsAPath(bad));
    EXPECT_EQ(FGetPathType(bad, &t), mgArgErr);
}

TEST_F(PathTest, MakePath) {
    const uint8_t a[] = "\x01" "a", b[] = "\x02" "bc", empty[] = "";
    Path p = Own(FMakePath(nullptr, 1, a, b, nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Decode(p), (Rec{1, {"a", "bc"}}));
    EXPECT_EQ(FMakePath(p, 3, b, nullptr), p);
    EXPECT_EQ(Decode(p), (Rec{3, {"bc"}}));
    EXPECT_EQ(FMakePath(nullptr, 4, a, nullptr), nullptr);
    EXPECT_EQ(FMakePath(p, -1, a, nullptr), nullptr);
    EXPECT_EQ(Decode(p), (Rec{3, {"bc"}}));
    // An absolute path whose volume is empty is refused and its handle freed.
    EXPECT_EQ(FMakePath(nullptr, 0, empty, a, nullptr), nullptr);
    Path q = FMakePath(nullptr, 0, a, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(FMakePath(q, 0, empty, nullptr), nullptr);
}

TEST_F(PathTest, CopyAndDataSize) {
    Path a = T("C:\\abc\\d"), dst = Own(FEmptyPath(nullptr));
    EXPECT_EQ(FPathCpy(dst, a), noErr);
    EXPECT_EQ(Decode(dst), Decode(a));
    EXPECT_EQ(FPathCpy(nullptr, a), mgArgErr);
    EXPECT_EQ(FPathCpy(dst, nullptr), mgArgErr);
    Path var = a;
    EXPECT_EQ(FPathToPath(&var), noErr);
    Own(var);
    EXPECT_NE(var, a);
    EXPECT_EQ(Decode(var), Decode(a));
    Path none = nullptr;
    EXPECT_EQ(FPathToPath(&none), mgArgErr);
    EXPECT_EQ(FPathDataSize(a), 4 + 2 + 4 + 2);

    ReportRecorder rec;
    EXPECT_EQ(FPathDataSize(nullptr), 0);
    EXPECT_TRUE(rec.Saw("\"pathmgr\" line 1609"));
}

TEST_F(PathTest, Names) {
    const uint8_t x[] = "\x01x", empty[] = "";
    Path a = T("C:\\a"), r = T("a");
    EXPECT_EQ(FAppendName(a, empty), mgArgErr);
    EXPECT_EQ(FAppendName(T("\\\\s\\h"), empty), mgArgErr);
    EXPECT_EQ(FAppendName(a, nullptr), mgArgErr);
    EXPECT_EQ(FAppendName(Own(FNotAPath(nullptr)), x), mgArgErr);
    EXPECT_EQ(FAppendName(a, x), noErr);
    EXPECT_EQ(Text(a), "C:\\a\\x");
    EXPECT_EQ(FAppendName(r, empty), noErr);
    EXPECT_EQ(Text(r), "a\\..");

    uint8_t buf[256];
    EXPECT_EQ(FNamePtr(a, buf), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), buf[0]), "x");
    EXPECT_EQ(FNthName(a, -3, buf), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), buf[0]), "C");
    EXPECT_EQ(FNthName(a, 3, buf), mgArgErr);
    buf[0] = 9;
    EXPECT_EQ(FNamePtr(Own(FEmptyPath(nullptr)), buf), mgArgErr);
    EXPECT_EQ(buf[0], 0);

    UHandle h = AZNewHandle(0);
    EXPECT_EQ(FName(a, h), noErr);
    EXPECT_EQ(AZGetHandleSize(h), 2);
    EXPECT_EQ((*h)[1], 'x');
    AZDisposeHandle(h);

    Path q = Own(FEmptyPath(nullptr));
    EXPECT_EQ(FDirName(a, q), noErr);
    EXPECT_EQ(Text(q), "C:\\a");
    EXPECT_EQ(FDirName(a, a), noErr);
    EXPECT_EQ(FDirName(a, a), noErr);
    EXPECT_EQ(Decode(a), (Rec{0, {"C"}}));
    EXPECT_EQ(FDirName(Own(FEmptyPath(nullptr)), q), mgArgErr);
    Path u = T("\\\\srv\\share\\d");
    EXPECT_EQ(FDirName(u, u), noErr);
    EXPECT_EQ(FDirName(u, q), mgArgErr);

    Path deep = T("\\\\srv\\share\\d\\e");
    EXPECT_EQ(FVolName(deep, q), noErr);
    EXPECT_EQ(Decode(q), (Rec{3, {"\\\\srv\\share"}}));
    EXPECT_EQ(FVolName(r, q), mgArgErr);
}

TEST_F(PathTest, RelAndAdd) {
    struct Case {
        const char *from, *to, *rel;
    } cases[] = {
        {"C:\\a\\b", "C:\\a", ".."},
        {"C:\\a", "C:\\a\\b\\c", "b\\c"},
        {"C:\\A\\x", "C:\\a\\y", "..\\y"},
        {"C:\\a", "C:\\a", "."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.from + std::string(" -> ") + c.to);
        Path from = T(c.from), to = T(c.to), out = Own(FEmptyPath(nullptr));
        ASSERT_EQ(FRelPath(from, to, out), noErr);
        EXPECT_EQ(Text(out), c.rel);
        EXPECT_EQ(FAddPath(from, out, out), noErr);
        EXPECT_EQ(FPathCmp(out, to), 0);
    }
    Path out = Own(FEmptyPath(nullptr));
    EXPECT_EQ(FRelPath(T("a"), T("C:\\a"), out), mgArgErr);
    EXPECT_EQ(FRelPath(T("C:\\a"), T("C:\\b"), nullptr), mgArgErr);

    EXPECT_EQ(FAddPath(T("C:\\a"), T("..\\..\\.."), out), noErr);
    EXPECT_EQ(Decode(out), (Rec{1, {""}}));
    EXPECT_EQ(FAddPath(Own(FEmptyPath(nullptr)), T("\\\\s\\h\\x"), out), noErr);
    EXPECT_EQ(Text(out), "\\\\s\\h\\x");
    EXPECT_EQ(FAddPath(T("C:\\a"), T("D:\\b"), out), mgArgErr);
    EXPECT_EQ(FAddPath(T("a"), T("..\\b"), out), noErr);
    EXPECT_EQ(Text(out), "b");
}

TEST_F(PathTest, Compare) {
    struct Case {
        const char *a, *b;
        int cmp;
    } cases[] = {
        {"C:\\a\\b", "C:\\A\\c", 3}, {"C:\\a", "C:\\a\\b", 3}, {"C:\\a\\b", "c:\\A\\B", 0},
        {"C:\\a", "a", -1},          {"x", "y", 1},
    };
    for (auto& c : cases) EXPECT_EQ(FPathCmp(T(c.a), T(c.b)), c.cmp) << c.a << " " << c.b;
    EXPECT_EQ(FPathCmp(nullptr, nullptr), 0);
    EXPECT_EQ(FPathCmp(nullptr, T("a")), -1);
    EXPECT_EQ(FPathCmp(T("\\\\s\\h"), Own(FMakePath(nullptr, 0, "\x06\\\\s\\h", nullptr))), -1);

    Path n1 = Own(FNotAPath(nullptr)), n2 = Own(FNotAPath(nullptr));
    EXPECT_EQ(FPathCmpLexical(n1, n2), 0);
    EXPECT_EQ(FPathCmpLexical(nullptr, n1), -1);
    EXPECT_EQ(FPathCmpLexical(n1, nullptr), 1);
    EXPECT_LT(FPathCmpLexical(T("\\\\s\\h"), T("a")), 0);
    EXPECT_LT(FPathCmpLexical(T("a"), n1), 0);
    EXPECT_GT(FPathCmpLexical(T("C:\\a"), T("\\\\s\\h")), 0) << "absolute and UNC sort by name";
    EXPECT_GT(FPathCmpLexical(T("C:\\B"), T("c:\\a\\z")), 0);
    EXPECT_EQ(FPathCmpLexical(T("C:\\a\\b\\c"), T("C:\\A")), 2);
}

TEST_F(PathTest, OutOfMemoryLeavesTheVariable) {
    std::string text = "C:";
    NameList names{"C"};
    for (int i = 0; i < 12; ++i) {
        text += "\\" + std::string(250, static_cast<char>('a' + i));
        names.push_back(std::string(250, static_cast<char>('a' + i)));
    }
    Bytes flat = FlatBE(0, names);
    Bytes old = OldFlat(names);
    Path held = T("C:\\keep");
    MemSetAllocator(&kSmallHeap);
    Path none = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &held),
              mFullErr);
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &none),
              mFullErr);
    for (const Bytes* d : {&flat, &old}) {
        int32_t n = static_cast<int32_t>(d->size());
        EXPECT_EQ(FUnFlattenPathEx(d->data(), &held, n, 1), n + 1);
        EXPECT_EQ(FUnFlattenPathEx(d->data(), &none, n, 1), n + 1);
    }
    MemSetAllocator(nullptr);
    MemClearFull();
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Decode(held), (Rec{0, {"C", "keep"}}));
}

TEST_F(PathTest, TextForms) {
    Path p = T("C:\\dir\\file");
    LStrHandle s = nullptr;
    EXPECT_EQ(FPathToDSString(p, &s), noErr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*s)->str), (*s)->cnt), "C:\\dir\\file");
    EXPECT_EQ(FPathToDSString(T("x"), &s), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*s)->str), (*s)->cnt), "x");
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    s = nullptr;
    EXPECT_EQ(FPathToAZString(p, &s), noErr);
    EXPECT_EQ((*s)->cnt, 11);
    AZDisposeHandle(reinterpret_cast<UHandle>(s));

    UHandle c = FPathToAZCStr(p);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(*c), "C:\\dir\\file");
    AZDisposeHandle(c);

    CStr cp = nullptr;
    EXPECT_EQ(FPathToCStrPtr(p, &cp), noErr);
    EXPECT_STREQ(cp, "C:\\dir\\file");
    AZDisposePtr(cp);
    cp = nullptr;
    Path longer = T("C:\\" + std::string(200, 'a') + "\\" + std::string(100, 'b'));
    EXPECT_EQ(FPathToCStrPtr(longer, &cp), mFullErr);
    EXPECT_NE(cp, nullptr) << "the block stays with the caller";
    AZDisposePtr(cp);
}

TEST_F(PathTest, FlattenMatchesLayout) {
    struct Case {
        const char* text;
        int type;
        NameList names;
    } cases[] = {
        {"", 0, {}},
        {"C:\\dir\\file", 0, {"C", "dir", "file"}},
        {"..\\x", 1, {"", "x"}},
        {"\\\\srv\\share\\d", 3, {"\\\\srv\\share", "d"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        Path p = T(c.text);
        Bytes want = FlatBE(c.type, c.names);
        ASSERT_EQ(FFlattenPath(p, nullptr), static_cast<int32_t>(want.size()));
        Bytes got(want.size());
        EXPECT_EQ(FFlattenPath(p, got.data()), static_cast<int32_t>(want.size()));
        EXPECT_EQ(got, want);

        Path back = nullptr;
        EXPECT_EQ(FUnFlattenPath(want.data(), &back), static_cast<int32_t>(want.size()));
        Own(back);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Decode(back), (Rec{c.type, c.names}));
        // Into an existing handle, at the exact buffer length.
        Path into = T("C:\\old\\stuff\\here");
        EXPECT_EQ(FUnFlattenPathEx(want.data(), &into, static_cast<int32_t>(want.size()), 1),
                  static_cast<int32_t>(want.size()));
        EXPECT_EQ(Decode(into), (Rec{c.type, c.names}));
    }
    // Native order: L, type and count as they lie in memory.
    Path p = T("a");
    uint8_t nat[16];
    ASSERT_EQ(FFlattenPathEx(p, nat, 0), 14);
    const uint8_t natWant[14] = {'P', 'T', 'H', '0', 6, 0, 0, 0, 1, 0, 1, 0, 1, 'a'};
    EXPECT_EQ(memcmp(nat, natWant, 14), 0);
    Path back = nullptr;
    EXPECT_EQ(FUnFlattenPathEx(nat, &back, 14, 0), 14);
    Own(back);
    EXPECT_EQ(Decode(back), (Rec{1, {"a"}}));
}

TEST_F(PathTest, FlattenedNullPath) {
    uint8_t buf[12];
    memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(FFlattenPath(nullptr, buf), 12);
    const uint8_t want[12] = {'P', 'T', 'H', '0', 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(buf, want, 12), 0);
    Path var = nullptr;
    EXPECT_EQ(FUnFlattenPath(buf, &var), 12);
    EXPECT_EQ(var, nullptr);
    EXPECT_EQ(FUnFlattenPathEx(buf, nullptr, 12, 1), 12);
    Path held = T("C:\\a");
    EXPECT_EQ(FUnFlattenPathEx(buf, &held, 12, 1), 13);
    EXPECT_EQ(Text(held), "C:\\a");
}

TEST_F(PathTest, BadFlattenedDataIsRefused) {
    auto withBody = [](int type, int count, const Bytes& names, int64_t lenDelta = 0) {
        Bytes body;
        BE16(body, static_cast<uint16_t>(type));
        BE16(body, static_cast<uint16_t>(count));
        body.insert(body.end(), names.begin(), names.end());
        Bytes out{'P', 'T', 'H', '0'};
        BE32(out, static_cast<uint32_t>(static_cast<int64_t>(body.size()) + lenDelta));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    Bytes good = FlatBE(0, {"C", "a"});
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"shorter than the tag", Bytes{'P', 'T', 'H'}},
        {"shorter than the head", Bytes{'P', 'T', 'H', '0', 0, 0, 0}},
        {"length past the buffer", Bytes(good.begin(), good.end() - 1)},
        {"huge length", withBody(0, 0, {}, 0x7FFFFFF0)},
        {"type 4", withBody(4, 0, {})},
        {"type -1", withBody(0xFFFF, 0, {})},
        {"negative count", withBody(0, 0x8000, {})},
        {"name past the body", withBody(0, 1, {5, 'a', 'b'})},
        {"more names than the body holds", withBody(0, 2, {1, 'C'})},
        {"name past the body into the buffer", [&] {
             Bytes b = withBody(0, 1, {3, 'a', 'b', 'c'}, -2);
             return b;
         }()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t n = static_cast<int32_t>(c.data.size());
        Path var = nullptr;
        EXPECT_EQ(FUnFlattenPathEx(c.data.data(), &var, n, 1), n + 1);
        EXPECT_EQ(var, nullptr);
        Path held = T("C:\\keep");
        EXPECT_EQ(FUnFlattenPathEx(c.data.data(), &held, n, 1), n + 1);
        EXPECT_EQ(Decode(held), (Rec{0, {"C", "keep"}}));
    }
    // Slack after the names is taken but stays out of the handle.
    Bytes slack = withBody(1, 1, {1, 'a', 0, 0, 0}, 0);
    Path var = nullptr;
    EXPECT_EQ(FUnFlattenPathEx(slack.data(), &var, static_cast<int32_t>(slack.size()), 1),
              static_cast<int32_t>(slack.size()));
    Own(var);
    EXPECT_EQ(Decode(var), (Rec{1, {"a"}}));
}

TEST_F(PathTest, OlderForm) {
    struct Case {
        NameList names;
        Rec want;
    } cases[] = {
        {{"C", "dir", "ab"}, {0, {"C", "dir", "ab"}}},
        {{"", "x", ""}, {1, {"x", ""}}},
        {{}, {0, {}}},
    };
    for (auto& c : cases) {
        Bytes data = OldFlat(c.names);
        int32_t n = static_cast<int32_t>(data.size());
        Path var = nullptr;
        EXPECT_EQ(FUnFlattenPathEx(data.data(), &var, n, 1), n);
        Own(var);
        ASSERT_NE(var, nullptr);
        EXPECT_EQ(Decode(var), c.want);
        EXPECT_EQ(FUnFlattenOldPath(data.data(), nullptr, n, 1), n);
    }
    // Stored files may carry slack after the names.
    Bytes slack = OldFlat({"C", "a"}, 6);
    slack.resize(slack.size() + 6);
    Path var = nullptr;
    EXPECT_EQ(FUnFlattenOldPath(slack.data(), &var, static_cast<int32_t>(slack.size()), 1),
              static_cast<int32_t>(slack.size()) - 6);
    Own(var);
    EXPECT_EQ(Decode(var), (Rec{0, {"C", "a"}}));

    // A second name whose padded size runs past L + 4.
    Bytes past = OldFlat({"C", "abc"});
    past[3] -= 1;
    Bytes tooMany;
    BE32(tooMany, 4);
    BE32(tooMany, 40000);
    Bytes shortHead;
    BE32(shortHead, 2);
    BE16(shortHead, 0);
    for (const Bytes* d : {&past, &tooMany, &shortHead}) {
        int32_t n = static_cast<int32_t>(d->size());
        Path held = T("C:\\keep");
        EXPECT_EQ(FUnFlattenOldPath(d->data(), &held, n, 1), n + 1);
        EXPECT_EQ(Decode(held), (Rec{0, {"C", "keep"}}));
        Path none = nullptr;
        if (d != &shortHead) {
            EXPECT_EQ(FUnFlattenOldPath(d->data(), &none, n, 1), n + 1);
            EXPECT_EQ(none, nullptr);
        }
    }
}

}  // namespace
