// Match Pattern: the compiled form byte for byte, the searches of the
// pattern language, the plain recursive reading against the engine's
// remembering matcher on random patterns, the independent reference
// (Python's re) when it is there, corrupt compiled handles, long classes,
// the time bound on patterns that backtrack, outputs in place and into
// slices, failed allocations, and the slots called from generated code.
#include "qvsource/exec/matchpat.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "platform/lowregion.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/matchnaive.h"
#include "tests/slotchunk.h"
#include "tests/testsupport.h"

namespace {

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t N(const std::string& s) { return static_cast<int32_t>(s.size()); }

// A compiled handle owned by the test.
struct Compiled {
    LStrHandle h = nullptr;
    explicit Compiled(const std::string& pattern) { EXPECT_EQ(CompileMatchPattern(N(pattern), U(pattern), &h), noErr); }
    Compiled() = default;
    ~Compiled() { DSDisposeHandle(reinterpret_cast<UHandle>(h)); }
    std::string Form() const { return TestLStrText(h); }
};

std::string FormOf(const std::string& pattern) { return Compiled(pattern).Form(); }

// Destinations in the low region, where compiled code's records lie (a
// slice is tagged with bit 31 of its address).
struct LowOutputs {
    uint8_t* block = static_cast<uint8_t*>(LowRegionAlloc(kLowPageSize, kLowData));
    LStrHandle* before = reinterpret_cast<LStrHandle*>(block);
    LStrHandle* match = before + 1;
    LStrHandle* after = before + 2;
    int32_t* offset = reinterpret_cast<int32_t*>(block + 12);
    StrSlice* slices = reinterpret_cast<StrSlice*>(block + 64);
    LowOutputs() { std::memset(block, 0, kLowPageSize); }
    ~LowOutputs() {
        for (LStrHandle* h : {before, match, after}) DSDisposeHandle(reinterpret_cast<UHandle>(*h));
        LowRegionFree(block);
    }
    static uint32_t Dest(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
    static uint32_t SliceDest(const StrSlice* s) { return Dest(s) | 0x80000000u; }
};

struct Found {
    std::string before, match, after;
    int32_t offset;
    bool operator==(const Found& o) const {
        return before == o.before && match == o.match && after == o.after && offset == o.offset;
    }
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{'" << f.before << "', '" << f.match << "', '" << f.after << "', " << f.offset << "}";
}

Found Search(LStrHandle compiled, const std::string& input, int32_t offset = 0) {
    LowOutputs o;
    *o.offset = 12345;
    LStrHandle c = compiled;
    EXPECT_EQ(MatchPattern(&c, N(input), U(input), offset, o.Dest(o.before), o.Dest(o.match), o.Dest(o.after),
                           o.offset),
              noErr);
    return Found{TestLStrText(*o.before), TestLStrText(*o.match), TestLStrText(*o.after), *o.offset};
}
Found Search(const std::string& pattern, const std::string& input, int32_t offset) {
    Compiled c(pattern);
    return Search(c.h, input, offset);
}
Found None(const std::string& input) { return Found{input, "", "", -1}; }

TEST(MatchPattern, CompiledForm) {
    const struct {
        const char* pattern;
        std::string form;
    } cases[] = {
        {"a", B({96, 'a', 0})},
        {"a*b+c?", B({97, 'a', 98, 'b', 100, 'c', 0})},
        {". .* .+ .?", B({40, 96, ' ', 41, 96, ' ', 42, 96, ' ', 44, 0})},
        {"[abc][a-z]+[^a]?[0-9]*",
         B({48, 4, 'a', 'b', 'c', 50, 4, 'a', '-', 'z', 52, 3, '^', 'a', 49, 4, '0', '-', '9', 0})},
        {"^a$", B({'X', 96, 'a', ' ', 0})},
        {"^", B({'X', 0})},
        {"$", B({' ', 0})},
        {"", B({0})},
        // '^' and '$' elsewhere are literals.
        {"a^b$c", B({96, 'a', 96, '^', 96, 'b', 96, '$', 96, 'c', 0})},
        {"^^", B({'X', 96, '^', 0})},
        // A quantifier with no element before it, or after a quantifier.
        {"*a", B({96, '*', 96, 'a', 0})},
        {"^+", B({'X', 96, '+', 0})},
        {"a*?", B({97, 'a', 96, '?', 0})},
        {"a**", B({97, 'a', 96, '*', 0})},
        {"$*", B({97, '$', 0})},
        // Escapes: the escaped byte, literally, quantifiable.
        {"\\n\\t\\41\\*+\\\\", B({96, 10, 96, 9, 96, 'A', 98, '*', 96, '\\', 0})},
        {"\\", B({96, '\\', 0})},
        // A '[' without ']' takes the rest; the first ']' closes.
        {"[ab", B({48, 3, 'a', 'b', 0})},
        {"[]a", B({48, 1, 96, 'a', 0})},
        {"[\\]]", B({48, 2, ']', 0})},
        {"[0-z]", B({48, 4, '0', '-', 'z', 0})},
        {"[\\t-]", B({48, 3, 9, '-', 0})},
        // Escapes the bytes as written would read otherwise: re-encoded.
        {"[\\^a]", B({48, 3, 'a', '^', 0})},
        {"[a\\-c]", B({48, 4, '-', 'a', 'c', 0})},
    };
    for (const auto& c : cases) EXPECT_EQ(FormOf(c.pattern), c.form) << c.pattern;
    // The handle holds twice the pattern and 10 bytes; the count word the
    // element bytes with the 0.
    Compiled c("ab");
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(c.h)), 2 * 2 + 10);
    EXPECT_EQ((*c.h)->cnt, 5);
    // '~' alone cannot be said in a few member bytes: the handle grows to
    // hold what it takes.
    Compiled tilde("[\\~]");
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(Search(tilde.h, std::string(1, static_cast<char>(b))).offset == 1, b == '~') << b;
}

TEST(MatchPattern, Searches) {
    const struct {
        const char* pattern;
        std::string input;
        int32_t offset;
        Found found;
    } cases[] = {
        {"b+", "abbbc", 0, {"a", "bbb", "c", 4}},
        {"^b", "abc", 0, None("abc")},
        {"^b", "abc", 1, {"a", "b", "c", 2}},
        {"c$", "abcc", 0, {"abc", "c", "", 4}},
        {"[a-c]*x", "zabcx", 0, {"z", "abcx", "", 5}},
        {"[^a]", "\tab", 0, {"\ta", "b", "", 3}},
        {"[~a]", "\tab", 0, {"", "\t", "ab", 1}},
        {"[0-z]", "y-z", 0, {"y", "-", "z", 2}},
        {"[0-z]", "5", 0, None("5")},
        {"*a", "b*a", 0, {"b", "*a", "", 3}},
        // An empty input matches only a '^' pattern that can match nothing.
        {"a*", "", 0, None("")},
        {"", "", 0, None("")},
        {"^a*", "", 0, {"", "", "", 0}},
        {"^", "", 0, {"", "", "", 0}},
        // No position at the end itself, but an empty match before it.
        {"a*", "bc", 0, {"", "", "bc", 0}},
        {"x*$", "ab", 0, None("ab")},
        {"x*$", "ab", 1, None("ab")},
        {"^x*$", "ab", 2, {"ab", "", "", 2}},
        // Before runs from the input's start, not from the offset.
        {"b", "abab", 2, {"aba", "b", "", 4}},
        // Offsets are clamped to the input.
        {"a", "ab", -5, {"", "a", "b", 1}},
        {"a", "ab", 9, None("ab")},
        {"^b*", "ab", 9, {"ab", "", "", 2}},
        // Greedy runs back off as far as the rest needs.
        {"a*ab", "aaab", 0, {"", "aaab", "", 4}},
        {"a?a", "a", 0, {"", "a", "", 1}},
        {"a+a+", "aaa", 0, {"", "aaa", "", 3}},
        {".*c", "abcabc", 0, {"", "abcabc", "", 6}},
        {"a.?c", "ac abc", 0, {"", "ac", " abc", 2}},
        {"[\\^a]+", "x^^ab", 0, {"x", "^^a", "b", 4}},
        {"[a\\-c]+", "b-ac", 0, {"b", "-ac", "", 4}},
        {"\\.", "a.b", 0, {"a", ".", "b", 2}},
        // A class of control bytes: '^' leaves them out, '~' does not.
        {"[^x]+", B({1, 2, 'a', 3}), 0, {B({1, 2}), "a", B({3}), 3}},
        {"[~x]+", B({1, 2, 'a', 'x'}), 0, {"", B({1, 2, 'a'}), "x", 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(Search(c.pattern, c.input, c.offset), c.found) << c.pattern;
}

// The engine's matcher, which remembers failures and runs on its own
// stack, against plain recursion over the same forms.
TEST(MatchPattern, AgreesWithPlainRecursion) {
    std::mt19937 rng(40);
    const char* atoms[] = {"a", "b", "c", ".", "[ab]", "[^a]", "[~b]", "[a-c]", "\\*", "^", "$", "[b-a]"};
    const char* quants[] = {"", "", "*", "+", "?"};
    int matches = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        std::string pattern;
        int atomsN = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < atomsN; ++i) {
            pattern += atoms[rng() % (sizeof atoms / sizeof *atoms)];
            pattern += quants[rng() % (sizeof quants / sizeof *quants)];
        }
        std::string input;
        int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) input += "abc*\t"[rng() % 5];
        int32_t offset = static_cast<int32_t>(rng() % 14) - 1;
        Compiled c(pattern);
        std::string form = c.Form();
        std::vector<uint8_t> bytes(form.begin(), form.end());
        int s, e;
        matchnaive::Find(bytes, U(input), N(input), offset, &s, &e);
        Found want = s < 0 ? None(input)
                           : Found{input.substr(0, static_cast<size_t>(s)),
                                   input.substr(static_cast<size_t>(s), static_cast<size_t>(e - s)),
                                   input.substr(static_cast<size_t>(e)), e};
        ASSERT_EQ(Search(c.h, input, offset), want) << pattern << " on '" << input << "' from " << offset;
        matches += s >= 0;
    }
    EXPECT_GT(matches, 2000);
}

// The independent reference: 100,000 patterns and inputs with the split
// Python's re gives and the compiled bytes of its own encoder, through the
// callback table's slots 570 and 569.
TEST(MatchPattern, AgreesWithPythonReference) {
    if (!HavePython()) GTEST_SKIP() << "no python3";
    TempDir tmp;
    std::string path = tmp.Path() + "/cases.txt";
    int status = 0;
    std::string report =
        RunCommand("python3 " RTCORE_TESTS_DIR "/matchref.py " + path + " --count 100000 --seed 1", &status);
    ASSERT_EQ(status, 0) << report;
    auto compile = reinterpret_cast<MgErr (*)(int32_t, const uint8_t*, LStrHandle*)>(
        const_cast<void*>(gGenCodeCallbacks[570]));
    auto match = reinterpret_cast<MgErr (*)(const LStrHandle*, int32_t, const uint8_t*, int32_t, uint32_t, uint32_t,
                                            uint32_t, int32_t*)>(const_cast<void*>(gGenCodeCallbacks[569]));
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int cases = 0, formsChecked = 0, differ = 0;
    LowOutputs o;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
        if (!line.empty() && line.back() == '\t') f.push_back("");
        ASSERT_EQ(f.size(), 5u) << line;
        std::string pattern = HexBytes(f[0]), input = HexBytes(f[1]);
        int32_t offset = std::stoi(f[2]);
        LStrHandle compiled = nullptr;
        ASSERT_EQ(compile(N(pattern), U(pattern), &compiled), noErr);
        std::string form = TestLStrText(compiled);
        bool ok = true;
        if (f[4] != "-") {
            ++formsChecked;
            ok = HexText(form) == f[4];
        }
        for (LStrHandle* d : {o.before, o.match, o.after}) {
            DSDisposeHandle(reinterpret_cast<UHandle>(*d));
            *d = nullptr;
        }
        ASSERT_EQ(match(&compiled, N(input), U(input), offset, o.Dest(o.before), o.Dest(o.match), o.Dest(o.after),
                        o.offset),
                  noErr);
        std::string got;
        if (*o.offset < 0) {
            got = "none,-1";
            ok = ok && TestLStrText(*o.before) == input && TestLStrText(*o.match).empty() &&
                 TestLStrText(*o.after).empty();
        } else {
            got = std::to_string(TestLStrText(*o.before).size()) + "," + std::to_string(TestLStrText(*o.match).size()) +
                  "," + std::to_string(*o.offset);
            ok = ok && TestLStrText(*o.before) + TestLStrText(*o.match) + TestLStrText(*o.after) == input;
        }
        std::string want = f[3] == "none" ? "none,-1" : f[3];
        ok = ok && got == want;
        if (!ok && ++differ <= 10)
            ADD_FAILURE() << "pattern " << f[0] << " input " << f[1] << " offset " << offset << ": " << got << " "
                          << HexText(form) << ", the reference " << want << " " << f[4];
        DSDisposeHandle(reinterpret_cast<UHandle>(compiled));
        ++cases;
    }
    EXPECT_EQ(cases, 100000);
    EXPECT_GT(formsChecked, 90000);
    EXPECT_EQ(differ, 0);
}

// A handle of the given element bytes, count word and block size.
LStrHandle RawForm(const std::string& bytes, int32_t count, int32_t blockSize) {
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHClr(blockSize));
    std::memcpy((*h)->str, bytes.data(), std::min<size_t>(bytes.size(), static_cast<size_t>(blockSize - 4)));
    (*h)->cnt = count;
    return h;
}

// The compiled handle is the caller's: anything that does not hold
// together matches nothing, and nothing outside it is read.
TEST(MatchPattern, CorruptFormsMatchNothing) {
    const struct {
        const char* what;
        std::string bytes;
        int32_t count;
        int32_t blockSize;
    } cases[] = {
        {"count past the block", B({96, 'a', 40, 40}), 400, 8},
        {"no 0", B({96, 'a', 96, 'b'}), 4, 8},
        {"cut in a literal", B({96}), 1, 5},
        {"class L past the count", B({48, 200, 'a', 0}), 4, 8},
        {"class L past the block", B({48, 9, 'a', 'b', 0, 0}), 100, 10},
        {"class L of 0", B({48, 0, 0}), 3, 8},
        {"unknown code", B({'Q', 0}), 2, 8},
        {"code above 100", B({101, 'a', 0}), 3, 8},
        {"two quantifier bits", B({99, 'a', 0}), 3, 8},
        {"begin anchor not first", B({96, 'a', 'X', 0}), 4, 8},
        {"negative count", B({0}), -3, 8},
        {"count 0", B({0}), 0, 8},
    };
    for (const auto& c : cases) {
        LStrHandle h = RawForm(c.bytes, c.count, c.blockSize);
        EXPECT_EQ(Search(h, "aaab", 0), None("aaab")) << c.what;
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    // The same bytes hold together when they are whole.
    LStrHandle ok = RawForm(B({48, 3, 'a', 'b', 0}), 5, 9);
    EXPECT_EQ(Search(ok, "xab", 0), (Found{"x", "a", "b", 2}));
    DSDisposeHandle(reinterpret_cast<UHandle>(ok));

    // No compiled handle, an empty one, a null input.
    LowOutputs o;
    EXPECT_EQ(MatchPattern(nullptr, 3, U("abc"), 0, o.Dest(o.before), o.Dest(o.match), o.Dest(o.after), o.offset),
              noErr);
    EXPECT_EQ(TestLStrText(*o.before), "abc");
    EXPECT_EQ(*o.offset, -1);
    LStrHandle none = nullptr;
    EXPECT_EQ(MatchPattern(&none, 3, U("abc"), 0, 0, 0, 0, o.offset), noErr);
    EXPECT_EQ(*o.offset, -1);
    Compiled c("^");
    EXPECT_EQ(MatchPattern(&c.h, 5, nullptr, 0, o.Dest(o.before), o.Dest(o.match), o.Dest(o.after), o.offset), noErr);
    EXPECT_EQ(*o.offset, 0);
    EXPECT_EQ(TestLStrText(*o.before), "");
}

// A class of more members than its length byte can count keeps its
// written set: every byte a member exactly when the written bytes say so.
TEST(MatchPattern, LongClassKeepsItsSet) {
    std::mt19937 rng(300);
    for (int round = 0; round < 20; ++round) {
        std::string members;
        if (round % 3 == 1) members += '^';
        if (round % 3 == 2) members += '~';
        while (members.size() < 300) {
            uint8_t c = static_cast<uint8_t>(rng() % 256);
            if (c == ']' || c == '\\') continue;
            if (rng() % 8 == 0 && members.size() > 1) members += '-';
            members += static_cast<char>(c);
        }
        std::string pattern = "[" + members + "]";
        Compiled cls(pattern);
        std::string form = cls.Form();
        ASSERT_EQ(static_cast<uint8_t>(form[0]), 48);
        uint8_t L = static_cast<uint8_t>(form[1]);
        ASSERT_GE(L, 1);
        ASSERT_EQ(form.size(), static_cast<size_t>(1 + L + 1));  // the element and the 0
        const uint8_t* written = U(members);
        for (int b = 0; b < 256; ++b) {
            uint8_t c = static_cast<uint8_t>(b);
            bool member = matchnaive::ClassHas(c, written, written + members.size());
            std::string one(1, static_cast<char>(c));
            Found f = Search(cls.h, one, 0);
            EXPECT_EQ(f.offset == 1, member) << "round " << round << " byte " << b;
        }
    }
}

// Patterns that take exponential time with plain backtracking end within
// a second of processor time (the child is killed past it).
void RunBacktrackers() {
    struct rlimit cpu = {1, 1};
    setrlimit(RLIMIT_CPU, &cpu);
    std::string as(100 * 1024, 'a'), letters;
    while (letters.size() < 100 * 1024) letters += "abcdefghijklmnopqrstuvw";
    std::string p1, p2;
    for (int i = 0; i < 20; ++i) p1 += "a*";
    p1 += "b";
    for (int i = 0; i < 10; ++i) p2 += "[a-z]*";
    p2 += "x";
    int32_t s, e;
    Compiled c1(p1), c2(p2);
    if (FindMatchPattern(c1.h, U(as), N(as), 0, &s, &e) != noErr || s != -1) _exit(3);
    if (FindMatchPattern(c2.h, U(letters), N(letters), 0, &s, &e) != noErr || s != -1) _exit(4);
    _exit(0);
}
TEST(MatchPatternDeathTest, BacktrackingIsBounded) { EXPECT_EXIT(RunBacktrackers(), testing::ExitedWithCode(0), ""); }

// The input may lie in a destination handle, the pattern in the compiled
// handle: what is still to be read is read before it is written over.
TEST(MatchPattern, InPlace) {
    Compiled c("b+");
    for (int which = 0; which < 3; ++which) {
        LowOutputs o;
        LStrHandle* dest[3] = {o.before, o.match, o.after};
        *dest[which] = NewTestLStr("xxabbbcyy");
        LStrHandle in = *dest[which];
        EXPECT_EQ(MatchPattern(&c.h, (*in)->cnt, (*in)->str, 0, o.Dest(o.before), o.Dest(o.match), o.Dest(o.after),
                               o.offset),
                  noErr);
        EXPECT_EQ(TestLStrText(*o.before), "xxa") << which;
        EXPECT_EQ(TestLStrText(*o.match), "bbb") << which;
        EXPECT_EQ(TestLStrText(*o.after), "cyy") << which;
        EXPECT_EQ(*o.offset, 6);
    }
    LStrHandle self = NewTestLStr("[a-c]+x");
    ASSERT_EQ(CompileMatchPattern((*self)->cnt, (*self)->str, &self), noErr);
    EXPECT_EQ(Search(self, "zzabcxq", 0), (Found{"zz", "abcx", "q", 6}));
    DSDisposeHandle(reinterpret_cast<UHandle>(self));
}

// Slices address the input's own bytes.
TEST(MatchPattern, IntoSlices) {
    Compiled c("[0-9]+");
    LowOutputs o;
    std::string input = "abc123def";
    EXPECT_EQ(MatchPattern(&c.h, N(input), U(input), 1, o.SliceDest(&o.slices[0]), o.SliceDest(&o.slices[1]),
                           o.Dest(o.after), o.offset),
              noErr);
    EXPECT_EQ(o.slices[0].bytes, U(input));
    EXPECT_EQ(o.slices[0].length, 3);
    EXPECT_EQ(o.slices[0].kind, 1);
    EXPECT_EQ(o.slices[1].bytes, U(input) + 3);
    EXPECT_EQ(o.slices[1].length, 3);
    EXPECT_EQ(TestLStrText(*o.after), "def");
    EXPECT_EQ(*o.offset, 6);
}

TEST(MatchPattern, FailedAllocations) {
    // Compiling into a new handle, and into one that must grow.
    for (int succeed = 0; succeed < 2; ++succeed) {
        CountedMemory mem(0);
        LStrHandle h = nullptr;
        EXPECT_EQ(CompileMatchPattern(3, U("abc"), &h), mFullErr);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(mem.Live(), 0);
    }
    Compiled small("a");
    {
        NoMemory none;
        std::string big(100, 'x');
        EXPECT_EQ(CompileMatchPattern(N(big), U(big), &small.h), mFullErr);
    }
    EXPECT_EQ(small.Form(), B({96, 'a', 0}));
    // A pattern too long to size its handle for.
    LStrHandle h = nullptr;
    EXPECT_EQ(CompileMatchPattern(0x40000000, U("a"), &h), mFullErr);
    EXPECT_EQ(h, nullptr);

    // A pattern whose matcher needs more room than it keeps at hand: 2, and
    // no output written.
    std::string many;
    for (int i = 0; i < 400; ++i) many += "a*";
    Compiled c(many);
    for (int n = 0; n < 4; ++n) {
        LowOutputs o;
        *o.before = NewTestLStr("old");
        CountedMemory mem(n);
        MgErr err = MatchPattern(&c.h, 3, U("aab"), 0, o.Dest(o.before), o.Dest(o.match), o.Dest(o.after), o.offset);
        if (n == 0) {
            EXPECT_EQ(err, mFullErr);
            EXPECT_EQ(*o.offset, -1);
            EXPECT_EQ(TestLStrText(*o.before), "old");
        } else if (err == noErr) {
            EXPECT_EQ(TestLStrText(*o.match), "aa");
        } else {
            EXPECT_EQ(err, mFullErr);
        }
        for (LStrHandle* d : {o.match, o.after}) {
            DSDisposeHandle(reinterpret_cast<UHandle>(*d));
            *d = nullptr;
        }
        EXPECT_EQ(mem.Live(), 0) << n;
    }
}

TEST(MatchPattern, SlotsFromGeneratedCode) {
    EXPECT_EQ(gGenCodeCallbacks[570], reinterpret_cast<const void*>(&CompileMatchPattern));
    EXPECT_EQ(gGenCodeCallbacks[569], reinterpret_cast<const void*>(&MatchPattern));
    LowOutputs o;
    std::string pattern = "[0-9]+", input = "ab42c";
    LStrHandle* compiled = reinterpret_cast<LStrHandle*>(o.block + 32);
    bool kept = false;
    EXPECT_EQ(
        CallSlotFromChunk(570, {static_cast<uint32_t>(pattern.size()), Word(pattern.data()), Word(compiled)}, &kept),
        0u);
    EXPECT_TRUE(kept);
    EXPECT_EQ(CallSlotFromChunk(569, {Word(compiled), static_cast<uint32_t>(input.size()), Word(input.data()), 0,
                                      o.Dest(o.before), o.Dest(o.match), o.Dest(o.after), Word(o.offset)},
                                &kept),
              0u);
    EXPECT_TRUE(kept);
    EXPECT_EQ(TestLStrText(*o.match), "42");
    EXPECT_EQ(*o.offset, 4);
    DSDisposeHandle(reinterpret_cast<UHandle>(*compiled));
}

}  // namespace
