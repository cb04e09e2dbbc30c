// Short, C and long strings: table tests with the exact
// values, the bounds of every routine that copies, growth of long-string
// handles, and out-of-memory paths that leave the destination unchanged.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/fileinfo.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "tests/testsupport.h"

namespace {

// ---- helpers ----

using Bytes = std::vector<uint8_t>;

// The length byte comes first and the text follows without a terminator, so P("ab") is {2, 'a',
// 'b'}. The cast keeps the low 8 bits of the size, so s must not exceed 255 bytes: 256 would give
// a length of 0.
Bytes P(const std::string& s) {  // a short string
    Bytes b(1 + s.size());
    b[0] = static_cast<uint8_t>(s.size());
    memcpy(b.data() + 1, s.data(), s.size());
    return b;
}
// The length byte alone decides how much is read, so zero bytes inside the text survive and no
// terminator is needed.
std::string Text(ConstPStr p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// An LStr in a plain buffer.
Bytes L(const std::string& s) {
    // The buffer is zero-filled and has one byte more than the count says: L("ab") is 7 bytes with
    // a count of 2. The last byte stays 0 and is not part of the string.
    Bytes b(4 + s.size() + 1);
    int32_t n = static_cast<int32_t>(s.size());
    memcpy(b.data(), &n, 4);
    memcpy(b.data() + 4, s.data(), s.size());
    return b;
}
// The result points into b, so b must outlive it and must not be resized meanwhile. This is why
// the tests keep their L() buffers in named variables.
const LStr* LP(const Bytes& b) { return reinterpret_cast<const LStr*>(b.data()); }

// slack enlarges the block but not cnt, which lets a test tell an append that fits from one that
// has to resize: NewLStr("abc", 100) has a count of 3 in a block of 107 bytes. The caller disposes
// of the handle.
LStrHandle NewLStr(const std::string& s, int32_t slack = 0) {
    UHandle h = DSNewHandle(static_cast<int32_t>(4 + s.size()) + slack);
    EXPECT_NE(h, nullptr);
    LStrHandle l = reinterpret_cast<LStrHandle>(h);
    (*l)->cnt = static_cast<int32_t>(s.size());
    memcpy((*l)->str, s.data(), s.size());
    return l;
}
std::string Text(LStrHandle h) { return std::string(reinterpret_cast<const char*>((*h)->str), (*h)->cnt); }
// These two go to the DS zone because NewLStr allocates there. A long string built on AZNewHandle
// has to be measured and released with the AZ calls instead, as the AZ halves of AppendCStr and
// AppendNul do.
int32_t DSSize(LStrHandle h) { return DSGetHandleSize(reinterpret_cast<UHandle>(h)); }
void Dispose(LStrHandle h) { DSDisposeHandle(reinterpret_cast<UHandle>(h)); }


// A short-string list in an AZ handle, built byte by byte from the format.
CPStrHandle NewList(const std::vector<std::string>& items) {
    // Four bytes for the count, then the items packed one after another as length byte plus text,
    // with no padding: {"ab", "", "cde"} takes 4 + 3 + 1 + 4 = 12 bytes.
    Bytes b(4);
    int32_t n = static_cast<int32_t>(items.size());
    memcpy(b.data(), &n, 4);
    for (auto& s : items) {
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    // The block has exactly the packed size, so an insertion into a fresh list has to grow it. The
    // out-of-memory test depends on this.
    UHandle h = AZNewHandle(static_cast<int32_t>(b.size()));
    EXPECT_NE(h, nullptr);
    memcpy(*h, b.data(), b.size());
    return reinterpret_cast<CPStrHandle>(h);
}
// The list is walked here by hand, not through CPStrIndex, so the insert, remove and replace tests
// do not rest on the routine under test. An item's place is known only from the lengths before it,
// hence the step of 1 + p[0].
std::vector<std::string> Items(CPStrHandle h) {
    std::vector<std::string> out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*h) + 4;
    for (int32_t i = 0; i < (*h)->cnt; ++i) {
        out.push_back(Text(p));
        p += 1 + p[0];
    }
    return out;
}
int32_t AZSize(CPStrHandle h) { return AZGetHandleSize(reinterpret_cast<UHandle>(h)); }
void Dispose(CPStrHandle h) { AZDisposeHandle(reinterpret_cast<UHandle>(h)); }

// Straightforward reference of the StrCmp rules.
int32_t RefStrCmp(const char* a, const char* b) {
    // The order of the two end checks fixes the result. When a ends first the answer is minus b's
    // byte, which is 0 if b ends there too; when only b ends it is 1. So "ab" against "abc" gives
    // -99 and the reverse gives 1, not 99.
    for (size_t i = 0;; ++i) {
        uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
        if (!x) return -y;
        if (!y) return 1;
        if (x != y) return x - y;
    }
}

// ===================== C-support routines =====================

TEST(CSupport, AbsMinMax) {
    EXPECT_EQ(Abs(-5), 5);
    EXPECT_EQ(Abs(7), 7);
    EXPECT_EQ(Abs(0), 0);
    // The positive counterpart of INT32_MIN does not fit in 32 bits, so the value is expected back
    // unchanged.
    EXPECT_EQ(Abs(INT32_MIN), INT32_MIN);
    EXPECT_EQ(Min(-1, 1), -1);
    EXPECT_EQ(Max(-1, 1), 1);
    EXPECT_EQ(Min(INT32_MIN, INT32_MAX), INT32_MIN);
    EXPECT_EQ(Max(INT32_MIN, INT32_MAX), INT32_MAX);
}

TEST(CSupport, CharacterClassesOverAllBytes) {
    for (int c = 0; c < 256; ++c) {
        bool digit = c >= '0' && c <= '9';
        bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
        // The four ranges are the printable ASCII characters left over between digits and letters.
        // Space (32) and DEL (127) lie outside them and must not count as punctuation.
        bool punct = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
        EXPECT_EQ(IsDigit(c) != 0, digit) << c;
        EXPECT_EQ(IsAlpha(c) != 0, upper || lower) << c;
        EXPECT_EQ(IsPunct(c) != 0, punct) << c;
        EXPECT_EQ(IsUpper(c) != 0, upper) << c;
        EXPECT_EQ(IsLower(c) != 0, lower) << c;
        EXPECT_EQ(ToLower(c), upper ? c + 32 : c) << c;
        EXPECT_EQ(ToUpper(c), lower ? c - 32 : c) << c;
    }
    // The tests take the low 8 bits; the mappings leave other values alone.
    EXPECT_TRUE(IsDigit(0x100 + '5'));
    EXPECT_TRUE(IsLower(0x7700 + 'q'));
    // The low byte is 'q', a lower-case letter, so the answer is no even after the upper bits are
    // dropped.
    EXPECT_FALSE(IsUpper(0x100 + 'q'));
    // 0x141 has the low byte of 'A', yet it must not become 0x161: unlike the class tests, the
    // mappings look at the whole value.
    EXPECT_EQ(ToLower(0x141), 0x141);
    EXPECT_EQ(ToUpper(-1), -1);
    EXPECT_EQ(ToLower(0xC4), 0xC4);  // bytes 128-255 unchanged
}

TEST(CSupport, LenCatCpy) {
    char buf[32] = "abc";
    EXPECT_EQ(StrLen(buf), 3);
    EXPECT_EQ(StrLen(""), 0);
    EXPECT_EQ(StrCat(buf, "defg"), 7);  // a length, not a pointer
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(StrCat(buf, ""), 7);
    EXPECT_EQ(StrCpy(buf, "xy"), buf);
    EXPECT_STREQ(buf, "xy");
}

TEST(CSupport, StrNCpyFillsOrLeavesUnended) {
    char buf[8];
    // The 'Z' fill shows which bytes were written. With a count of 5, "ab" is followed by three
    // zeros and bytes 5 to 7 keep their 'Z'.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(StrNCpy(buf, "ab", 5), buf);
    const char want1[8] = {'a', 'b', 0, 0, 0, 'Z', 'Z', 'Z'};
    EXPECT_EQ(memcmp(buf, want1, 8), 0);

    memset(buf, 'Z', sizeof buf);
    // Three bytes are copied from a longer source and no terminator is added, so the caller has to
    // end the string itself in this case.
    StrNCpy(buf, "abcdef", 3);
    const char want2[8] = {'a', 'b', 'c', 'Z', 'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(memcmp(buf, want2, 8), 0);

    memset(buf, 'Z', sizeof buf);
    // A count of zero or less writes nothing. A negative count must not be taken as a huge
    // unsigned one.
    StrNCpy(buf, "abc", 0);
    StrNCpy(buf, "abc", -4);
    EXPECT_EQ(buf[0], 'Z');
}

TEST(CSupport, StrCmpValues) {
    // The first string ends where the second has 'c' (99), so the result is minus that byte.
    // Swapping the arguments gives 1, so callers may rely on the sign but not on matching
    // magnitudes.
    EXPECT_EQ(StrCmp("ab", "abc"), -99);
    EXPECT_EQ(StrCmp("abc", "ab"), 1);
    EXPECT_EQ(StrCmp("abc", "abc"), 0);
    EXPECT_EQ(StrCmp("", ""), 0);
    EXPECT_EQ(StrCmp("abd", "abc"), 1);
    EXPECT_EQ(StrCmp("abc", "abz"), 'c' - 'z');
    EXPECT_EQ(StrCmp("\xff", "a"), 255 - 'a');  // unsigned bytes
    EXPECT_EQ(StrCmp("a", "\xff"), 'a' - 255);
    EXPECT_EQ(StrCmp("A", "a"), 'A' - 'a');
}

TEST(CSupport, StrNCmpValues) {
    EXPECT_EQ(StrNCmp("abc", "abd", 0), 0);
    EXPECT_EQ(StrNCmp("abc", "abd", -3), 0);
    EXPECT_EQ(StrNCmp("abc", "abd", 2), 0);
    EXPECT_EQ(StrNCmp("abc", "abd", 3), -1);
    // A string that ends inside the count follows the StrCmp rules, so the results are again -99
    // and 1. A count beyond both ends, as with 100 below, must stop at the terminators.
    EXPECT_EQ(StrNCmp("ab", "abc", 5), -99);
    EXPECT_EQ(StrNCmp("abc", "ab", 5), 1);
    EXPECT_EQ(StrNCmp("abc", "abc", 100), 0);
    EXPECT_TRUE(StrNEqual("abcx", "abcy", 3));
    EXPECT_FALSE(StrNEqual("abcx", "abcy", 4));
}

TEST(CSupport, CaseComparisons) {
    EXPECT_EQ(CStrCaseCmp("ABC", "abc"), 0);
    EXPECT_EQ(CStrCaseCmp("abc", "ABD"), 'c' - 'd');
    // Lowered, this is 122 - 97 = 25. Subtracting the bytes as they stand would give 90 - 97 = -7,
    // the opposite order.
    EXPECT_EQ(CStrCaseCmp("Zeta", "alpha"), 'z' - 'a');  // lowered bytes subtracted
    EXPECT_EQ(CStrCaseCmp("abc", "AB"), 1);
    EXPECT_EQ(CStrCaseCmp("AB", "abc"), -'c');
    EXPECT_EQ(CStrNCaseCmp("abcX", "ABCy", 3), 0);
    EXPECT_EQ(CStrNCaseCmp("abcX", "ABCy", 4), 'x' - 'y');
    EXPECT_EQ(CStrNCaseCmp("a", "b", 0), 0);
    EXPECT_EQ(CStrNCaseCmp("a", "b", -1), 0);

    EXPECT_EQ(StrNCaseCmp("Hello", "hELLO", 5), 0);
    EXPECT_EQ(StrNCaseCmp("Hello", "hELp", 4), 'l' - 'p');
    EXPECT_EQ(StrNCaseCmp("a", "b", 0), 0);
    EXPECT_EQ(StrNCaseCmp("ab", "abc", 3), -'c');
    EXPECT_EQ(StrNCaseCmp("abc", "ab", 3), 1);
    // '[' (91) and '{' (123) are 32 apart, just like the two cases of a letter. Folding by setting
    // one bit without checking for a letter would make them equal.
    EXPECT_EQ(StrNCaseCmp("[", "{", 1), '[' - '{');  // only letters fold
    EXPECT_TRUE(StrNCaseEqual("MAIN.vi", "main.VI", 7));
    EXPECT_FALSE(StrNCaseEqual("MAIN.vi", "main.VX", 7));
}

TEST(CSupport, BlockCmpAndDde) {
    EXPECT_EQ(BlockCmp("abc", "abd", 3), -1);
    // The bytes are subtracted as unsigned values, 255 - 1 = 254. With signed chars the result
    // would be -2 and the order would turn round.
    EXPECT_EQ(BlockCmp("ab\xff", "ab\x01", 3), 254);
    EXPECT_EQ(BlockCmp("abc", "xyz", 0), 0);
    EXPECT_EQ(BlockCmp("abc", "xyz", -1), 0);
    EXPECT_EQ(LinkDdeCallback(), 53);
}

// StrCmp reads whole 16-byte blocks; strings that end just before an
// unmapped page must still compare without a fault, at every alignment.
TEST(CSupport, StrCmpAtPageEndsAndAllAlignments) {
    // Of the four pages the second and the fourth are made unreadable, so the first and the third
    // each end at a page that faults on access. The two strings then sit at the end of a readable
    // page of their own.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uint8_t* m = static_cast<uint8_t*>(mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(mprotect(m + page, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(m + 3 * page, page, PROT_NONE), 0);
    char* endA = reinterpret_cast<char*>(m + page);      // one past the last readable byte
    char* endB = reinterpret_cast<char*>(m + 3 * page);
    for (int len = 0; len < 70; ++len) {
        // A diff of -1 leaves the strings equal. Up to length 20 each position is tried as the
        // difference; longer strings take every seventh (-1, 6, 13, ...) to keep the number of
        // comparisons down.
        for (int diff = -1; diff < len; diff += (len > 20 ? 7 : 1)) {
            // The terminator lands on the last readable byte. As len grows from 0 to 69 the start
            // moves back one byte at a time, which takes it through all 16 alignments within a
            // block.
            char* a = endA - len - 1;
            char* b = endB - len - 1;
            for (int i = 0; i < len; ++i) a[i] = b[i] = static_cast<char>('a' + (i % 26));
            a[len] = b[len] = 0;
            // '#' is not among the letters written above, so the strings surely differ at this
            // position.
            if (diff >= 0) b[diff] = '#';
            EXPECT_EQ(StrCmp(a, b), RefStrCmp(a, b)) << len << " " << diff;
            EXPECT_EQ(StrCmp(b, a), RefStrCmp(b, a)) << len << " " << diff;
            // a shorter string at the page end against a longer one
            if (len > 0) {
                // c is b without its first character: one shorter than a and starting one byte
                // later, so the two strings have different alignments. For len 1 it is the empty
                // string.
                char* c = endB - len;  // "the tail of b"
                EXPECT_EQ(StrCmp(a, c), RefStrCmp(a, c));
                EXPECT_EQ(StrCmp(c, a), RefStrCmp(c, a));
            }
        }
    }
    // One call releases the whole mapping, the two protected pages included.
    munmap(m, 4 * page);
}

TEST(CSupport, StrCmpRandomAgainstReference) {
    std::mt19937 rng(1160);
    std::vector<char> a(1200), b(1200);
    for (int round = 0; round < 3000; ++round) {
        // Lengths reach 1099 and offsets 31, so the last terminator falls at index 1130 at most,
        // inside the 1200-byte buffers.
        int la = static_cast<int>(rng() % 1100), lb = static_cast<int>(rng() % 1100);
        int offA = static_cast<int>(rng() % 32), offB = static_cast<int>(rng() % 32);
        int common = static_cast<int>(rng() % 1100);
        // The value is between 1 and 255, never 0, so a string cannot end before its chosen
        // length.
        for (int i = 0; i < la; ++i) a[offA + i] = static_cast<char>(1 + rng() % 255);
        // The first common bytes are copied from a, so the comparison has to run deep into the
        // strings before it is decided. Two independent random strings would nearly always differ
        // at the first byte or two.
        for (int i = 0; i < lb; ++i) b[offB + i] = i < common && i < la ? a[offA + i] : static_cast<char>(1 + rng() % 255);
        a[offA + la] = 0;
        b[offB + lb] = 0;
        EXPECT_EQ(StrCmp(&a[offA], &b[offB]), RefStrCmp(&a[offA], &b[offB]));
    }
}

// ===================== Short strings =====================

TEST(PStr, CatCutsAt255) {
    // The 8 bytes past the largest short string (a length byte and 255 of text) hold 0xEE as
    // guards, so a write beyond byte 255 shows.
    uint8_t dst[256 + 8];
    memset(dst, 0xEE, sizeof dst);
    Bytes first = P(std::string(200, 'a'));
    std::string second;
    for (int i = 0; i < 200; ++i) second += static_cast<char>('0' + i % 10);
    Bytes sb = P(second);
    PStrCpy(dst, first.data());
    EXPECT_EQ(PStrCat(dst, sb.data()), 255);
    EXPECT_EQ(dst[0], 255);
    // 200 bytes are there already, so 55 of the second string fit and its other 145 are dropped.
    // The digits repeat with period 10, which would show a copy taken from the wrong place.
    EXPECT_EQ(Text(dst), std::string(200, 'a') + second.substr(0, 55));
    for (size_t i = 256; i < sizeof dst; ++i) EXPECT_EQ(dst[i], 0xEE);
    // A full string takes nothing more.
    EXPECT_EQ(PStrCat(dst, sb.data()), 255);
    // Appending to itself.
    uint8_t self[256];
    Bytes ab = P("ab");
    PStrCpy(self, ab.data());
    // Source and destination share one length byte here. It must be read before it is updated, or
    // the append would take its source length from the new value.
    EXPECT_EQ(PStrCat(self, self), 4);
    EXPECT_EQ(Text(self), "abab");
}

TEST(PStr, CpyAndNCpy) {
    uint8_t dst[16];
    memset(dst, 0xEE, sizeof dst);
    Bytes s = P("abcdef");
    EXPECT_EQ(PStrCpy(dst, s.data()), dst);
    EXPECT_EQ(Text(dst), "abcdef");
    // Index 7 is the first byte past the length byte and six characters, so the copy must not
    // write a terminator.
    EXPECT_EQ(dst[7], 0xEE);

    memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(PStrNCpy(dst, s.data(), 4), dst);  // room for 3 bytes of text
    EXPECT_EQ(Text(dst), "abc");
    EXPECT_EQ(dst[4], 0xEE);
    memset(dst, 0xEE, sizeof dst);
    // A size of 1 has room for the length byte alone, so the result is an empty string and the
    // byte after it stays as it was.
    PStrNCpy(dst, s.data(), 1);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 0xEE);
    memset(dst, 0xEE, sizeof dst);
    PStrNCpy(dst, s.data(), 16);  // the source is shorter than the buffer
    EXPECT_EQ(Text(dst), "abcdef");
    EXPECT_EQ(dst[7], 0xEE);
    memset(dst, 0xEE, sizeof dst);
    PStrNCpy(dst, s.data(), 0);  // no room at all: nothing written
    EXPECT_EQ(dst[0], 0xEE);
}

TEST(PStr, Comparisons) {
    Bytes abc = P("abc"), abd = P("abd"), ab = P("ab"), ABC = P("ABC"), ABD = P("ABD"), e = P("");
    EXPECT_EQ(PStrCmp(abc.data(), abc.data()), 0);
    EXPECT_EQ(PStrCmp(abc.data(), abd.data()), -1);
    EXPECT_EQ(PStrCmp(abd.data(), abc.data()), 1);
    EXPECT_EQ(PStrCmp(ab.data(), abc.data()), -1);  // length difference
    EXPECT_EQ(PStrCmp(abc.data(), ab.data()), 1);
    // The common part decides first, then the difference of the lengths: 0 - 3 = -3. This differs
    // from StrCmp, where a first string that ends early gives minus the other's next byte.
    EXPECT_EQ(PStrCmp(e.data(), abc.data()), -3);
    EXPECT_EQ(PStrCmp(ABC.data(), abc.data()), 'A' - 'a');
    EXPECT_EQ(PStrCaseCmp(ABC.data(), abc.data()), 0);
    EXPECT_EQ(PStrCaseCmp(abc.data(), ABD.data()), -1);
    // The temporary made by P lives until the end of the full expression, so its data pointer is
    // good for this one call but must not be stored.
    EXPECT_TRUE(PStrEqual(abc.data(), P("abc").data()));
    EXPECT_FALSE(PStrEqual(abc.data(), ab.data()));
    EXPECT_TRUE(PStrCaseEqual(abc.data(), ABC.data()));
    EXPECT_FALSE(PStrCaseEqual(abc.data(), ABD.data()));

    // The PP forms take the address of a string pointer, not the string itself, so the pointers
    // have to be variables.
    ConstPStr pa = abc.data(), pb = abd.data(), pc = ABC.data();
    EXPECT_EQ(PPStrCmp(&pa, &pb), -1);
    EXPECT_EQ(PPStrCaseCmp(&pa, &pc), 0);
    EXPECT_GT(PPStrCmp(&pa, &pc), 0);
}

TEST(PStr, Conversions) {
    char c[300];
    Bytes s = P("hello");
    EXPECT_EQ(PToCStr(s.data(), c), 5);
    EXPECT_STREQ(c, "hello");
    EXPECT_EQ(PToCStr(P("").data(), c), 0);
    EXPECT_STREQ(c, "");

    std::string big(300, 'q');
    uint8_t p[256 + 8];
    memset(p, 0xEE, sizeof p);
    // One length byte cannot describe more than 255 characters, so 45 of the 300 are dropped, and
    // the guard bytes past index 255 must stay untouched.
    EXPECT_EQ(CToPStr(big.c_str(), p), 255);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(Text(p), std::string(255, 'q'));
    for (size_t i = 256; i < sizeof p; ++i) EXPECT_EQ(p[i], 0xEE);
    EXPECT_EQ(CToPStr("abc", p), 3);
    EXPECT_EQ(Text(p), "abc");
}

TEST(PStr, DupAndFailure) {
    Bytes s = P("dup me");
    PStr d = PStrDup(s.data());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Text(d), "dup me");
    DSDisposePtr(d);

    ReportRecorder rec;
    {
        // NoMemory has a scope of its own so that allocation works again by the time the report is
        // examined. The recorder is created outside it and outlives it.
        NoMemory nm;
        EXPECT_EQ(PStrDup(s.data()), nullptr);
    }
    EXPECT_TRUE(rec.Saw("PStrDup FAILED:")) << "the failure is printed";
    // The size reported is 7: the length byte and the six characters of "dup me".
    EXPECT_TRUE(rec.Saw("size 7, 0"));
}

TEST(PStr, Hash) {
    // Each step shifts left by four bits and adds the next byte: 0x61, then 0x610 + 0x62 = 0x672,
    // then 0x6720 + 0x63 = 0x6783. A second argument of 1 raises letters to upper case first, so
    // the next two lines agree on 0x4563.
    EXPECT_EQ(PStrHash(P("abc").data(), 0), 0x6783u);
    EXPECT_EQ(PStrHash(P("abc").data(), 1), 0x4563u);
    EXPECT_EQ(PStrHash(P("ABC").data(), 0), 0x4563u);
    EXPECT_EQ(PStrHash(P("printf").data(), 0), 0x077905A6u);  // the ELF symbol hash
    EXPECT_EQ(PStrHash(P("exit").data(), 0), 0x6CF04u);
    EXPECT_EQ(PStrHash(nullptr, 0), 0u);
    EXPECT_EQ(PStrHash(P("").data(), 1), 0u);
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(PStrHash(P(all).data(), 0), 0x0C431B1Fu);
    EXPECT_EQ(PStrHash(P(std::string(255, '\xff')).data(), 0), 0x10FEFu);
    // Another spelling of the same step: (h & 0x0FFFFFFF) ^ ((g >> 24) & 0xF0)
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string s;
        for (int i = static_cast<int>(rng() % 256); i > 0; --i) s += static_cast<char>(rng());
        uint32_t h = 0;
        for (unsigned char ch : s) {
            // Once the top four bits are in use they are folded into bits 4 to 7 and cleared, so h
            // stays below 2^28 and the next shift loses no bits. With g = 0xA0000000 the value
            // mixed in is 0xA0.
            h = (h << 4) + ToUpper(ch);
            uint32_t g = h & 0xF0000000u;
            if (g) h = (h & 0x0FFFFFFFu) ^ ((g >> 24) & 0xF0u);
        }
        EXPECT_EQ(PStrHash(P(s).data(), 1), h);
    }
}

// ===================== Long strings =====================

TEST(LStr, CompareValues) {
    Bytes e = L(""), x = L("x"), ab = L("ab"), abc = L("abc"), abd = L("abd"), ABC = L("ABC");
    // A null pointer counts as an empty string, so null and "" are equal in both orders, and
    // against "x" the length difference gives -1 or 1.
    EXPECT_EQ(LStrCmp(nullptr, LP(e)), 0);
    EXPECT_EQ(LStrCmp(LP(e), nullptr), 0);
    EXPECT_EQ(LStrCmp(nullptr, nullptr), 0);
    EXPECT_EQ(LStrCmp(nullptr, LP(x)), -1);
    EXPECT_EQ(LStrCmp(LP(x), nullptr), 1);
    EXPECT_EQ(LStrCmp(LP(ab), LP(abc)), -1);
    EXPECT_EQ(LStrCmp(LP(abc), LP(ab)), 1);
    EXPECT_EQ(LStrCmp(LP(e), LP(abc)), -3);
    EXPECT_EQ(LStrCmp(LP(abc), LP(abd)), -1);
    EXPECT_EQ(LStrCmp(LP(abc), LP(abc)), 0);
    EXPECT_EQ(LStrCmp(LP(ABC), LP(abc)), 'A' - 'a');
    EXPECT_EQ(LStrCaseCmp(LP(ABC), LP(abc)), 0);
    EXPECT_EQ(LStrCaseCmp(LP(ABC), LP(abd)), -1);
    EXPECT_EQ(LStrCaseCmp(nullptr, LP(x)), -1);
    EXPECT_EQ(LStrCaseCmp(LP(x), nullptr), 1);
}

TEST(LStr, CompareLongBodies) {
    std::mt19937 rng(3);
    for (int round = 0; round < 500; ++round) {
        int n = static_cast<int>(rng() % 2000);
        std::string s(n, 'k');
        for (auto& ch : s) ch = static_cast<char>(rng());
        std::string t = s;
        // The check on n avoids a modulo by zero when the string is empty.
        int at = n ? static_cast<int>(rng() % n) : 0;
        // Odd rounds change one byte; the XOR value is 1 to 255, so the byte is sure to differ.
        // Even rounds leave the copies equal and expect 0.
        if (n && (round & 1)) t[at] = static_cast<char>(t[at] ^ (1 + rng() % 255));
        Bytes a = L(s), b = L(t);
        int want = 0;
        for (int i = 0; i < n; ++i)
            if (s[i] != t[i]) {
                // The expected result is the difference of the first unequal pair, taken as
                // unsigned bytes.
                want = static_cast<uint8_t>(s[i]) - static_cast<uint8_t>(t[i]);
                break;
            }
        EXPECT_EQ(LStrCmp(LP(a), LP(b)), want);
        // one a prefix of the other
        Bytes c = L(s + "z");
        EXPECT_EQ(LStrCmp(LP(a), LP(c)), -1);
    }
}

TEST(LStr, HandleAndBufferCompares) {
    LStrHandle empty = NewLStr(""), abc = NewLStr("abc"), ABC = NewLStr("ABC"), abd = NewLStr("abd");
    EXPECT_EQ(HLStrCmp(empty, abc), -3);
    EXPECT_EQ(HLStrCmp(abc, empty), 3);
    // A null handle compares like a handle to an empty string, so the result is the same 0 - 3 as
    // two lines above.
    EXPECT_EQ(HLStrCmp(nullptr, abc), -3);
    EXPECT_EQ(HLStrCmp(nullptr, nullptr), 0);
    EXPECT_EQ(HLStrCmp(abc, abd), -1);
    EXPECT_EQ(HLStrCmp(abc, ABC), 'a' - 'A');
    EXPECT_EQ(HLStrCaseCmp(abc, ABC), 0);
    EXPECT_EQ(HLStrCaseCmp(ABC, empty), 3);

    EXPECT_EQ(BufLenCmp("abc", 3, "abd", 3), -1);
    EXPECT_EQ(BufLenCmp("abc", 2, "abd", 2), 0);
    EXPECT_EQ(BufLenCmp("ab", 2, "abc", 3), -1);
    EXPECT_EQ(BufLenCmp(nullptr, 5, "x", 1), -1);  // null: empty whatever the length
    EXPECT_EQ(BufLenCmp("x", 1, nullptr, 9), 1);
    EXPECT_EQ(BufLenCmp(nullptr, 5, "x", 0), 0);
    EXPECT_EQ(BufLenCmp("", 0, "abc", 3), -3);
    EXPECT_EQ(BufLenCaseCmp("ABC", 3, "abc", 3), 0);
    EXPECT_EQ(BufLenCaseCmp("ABC", 3, "abcd", 4), -1);
    const char* same = "abcdef";
    EXPECT_EQ(BufLenCmp(same, 6, same, 6), 0);
    // Both arguments are the same address but the lengths differ, so a shortcut for equal pointers
    // must still bring in the lengths: 3 - 6 = -3.
    EXPECT_EQ(BufLenCmp(same, 3, same, 6), -3);
    for (LStrHandle h : {empty, abc, ABC, abd}) Dispose(h);
}

TEST(LStr, Conversions) {
    uint8_t p[256 + 8];
    memset(p, 0xEE, sizeof p);
    Bytes big = L(std::string(1000, 'w'));
    EXPECT_EQ(LToPStr(LP(big), p), 255);
    EXPECT_EQ(Text(p), std::string(255, 'w'));
    for (size_t i = 256; i < sizeof p; ++i) EXPECT_EQ(p[i], 0xEE);
    EXPECT_EQ(LToPStr(nullptr, p), 0);
    EXPECT_EQ(p[0], 0);

    Bytes out(64, 0xEE);
    LStr* lo = reinterpret_cast<LStr*>(out.data());
    // The destination is a plain buffer, not a handle, so nothing can grow: the caller provides
    // room for the four count bytes and the text.
    EXPECT_EQ(PToLStr(P("hey").data(), lo), 3);
    EXPECT_EQ(lo->cnt, 3);
    EXPECT_EQ(memcmp(lo->str, "hey", 3), 0);
    EXPECT_EQ(lo->str[3], 0xEE);  // no terminator

    char c[64];
    memset(c, 'Z', sizeof c);
    EXPECT_EQ(LStrToCStr(lo, c), 3);
    EXPECT_STREQ(c, "hey");
    // A null source still writes the terminator, so c holds a valid empty string and not the
    // earlier "hey".
    EXPECT_EQ(LStrToCStr(nullptr, c), 0);
    EXPECT_STREQ(c, "");

    EXPECT_EQ(CStrToLStr("four", lo), 4);
    EXPECT_EQ(lo->cnt, 4);
    EXPECT_EQ(memcmp(lo->str, "four", 4), 0);
    EXPECT_EQ(CStrToLStr(nullptr, lo), 0);
    EXPECT_EQ(lo->cnt, 0);
}

TEST(LStr, HSetCreatesResizesDisposes) {
    // The results used here are 0 for success and 1 for a bad argument, such as a null handle
    // address or a negative length. Running out of memory gives 2, as the next test checks.
    EXPECT_EQ(LStrHSet(nullptr, 3, "abc"), 1);
    LStrHandle h = nullptr;
    ASSERT_EQ(LStrHSet(&h, 3, "abc"), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Text(h), "abc");
    // The block is fitted exactly: 4 bytes of count and 3 of text. The later calls expect it to
    // shrink as well as grow, 5004 bytes and then 6.
    EXPECT_EQ(DSSize(h), 7);
    std::string big(5000, 'b');
    ASSERT_EQ(LStrHSet(&h, 5000, big.data()), 0);
    EXPECT_EQ(Text(h), big);
    EXPECT_EQ(DSSize(h), 5004);
    ASSERT_EQ(LStrHSet(&h, 2, "xy"), 0);
    EXPECT_EQ(Text(h), "xy");
    EXPECT_EQ(DSSize(h), 6);
    // From its own bytes.
    ASSERT_EQ(LStrHSet(&h, 5000, big.data()), 0);
    // The source is the last 10 bytes of the handle's own 5000-byte text, while the result needs
    // only 14 bytes in total. The bytes have to be moved to the front before the block shrinks, or
    // they would be cut off.
    ASSERT_EQ(LStrHSet(&h, 10, (*h)->str + 4990), 0);
    EXPECT_EQ(Text(h), std::string(10, 'b'));
    // Length 0 or null bytes dispose.
    EXPECT_EQ(LStrHSet(&h, 0, "abc"), 0);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(LStrHSet(&h, 3, "abc"), 0);
    EXPECT_EQ(LStrHSet(&h, 3, nullptr), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(LStrHSet(&h, 0, nullptr), 0);  // nothing there: stays null
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(LStrHSet(&h, -1, "abc"), 1);
    EXPECT_EQ(h, nullptr);
}

TEST(LStr, HSetOutOfMemoryLeavesDestination) {
    LStrHandle h = nullptr;
    {
        NoMemory nm;
        EXPECT_EQ(LStrHSet(&h, 3, "abc"), 2);
    }
    EXPECT_EQ(h, nullptr);
    h = NewLStr("keep");
    {
        NoMemory nm;
        // The block holds 8 bytes, so 4000 characters need a resize, which fails. The old text,
        // count and size must all still be there, which means nothing is changed before the memory
        // is secured.
        EXPECT_EQ(LStrHSet(&h, 4000, std::string(4000, 'n').data()), 2);
    }
    EXPECT_EQ(Text(h), "keep");
    EXPECT_EQ(DSSize(h), 8);
    Dispose(h);
}

TEST(LStr, AppendGrowsOnlyWhenNeeded) {
    LStrHandle h = NewLStr("abc");
    Bytes d = L("defg");
    ASSERT_EQ(LStrHAppend(h, LP(d)), 0);
    EXPECT_EQ(Text(h), "abcdefg");
    EXPECT_EQ(DSSize(h), 11);
    Dispose(h);

    h = NewLStr("abc", 100);  // room to spare: no resize
    ASSERT_EQ(LStrHAppend(h, LP(d)), 0);
    EXPECT_EQ(Text(h), "abcdefg");
    // The 7 characters and the count need 11 bytes and the block already has 107, so its size
    // stays. LStrHAppendTrim below fits the block to the text even though there is room: 4 + 11 =
    // 15.
    EXPECT_EQ(DSSize(h), 107);
    ASSERT_EQ(LStrHAppendTrim(h, LP(d)), 0);
    EXPECT_EQ(Text(h), "abcdefgdefg");
    EXPECT_EQ(DSSize(h), 15);
    ASSERT_EQ(LStrHAppend(h, nullptr), 0);
    EXPECT_EQ(Text(h), "abcdefgdefg");
    EXPECT_EQ(LStrHAppend(nullptr, LP(d)), 1);

    // Appending a string to itself, and a long string in many steps.
    ASSERT_EQ(LStrHAppend(h, *h), 0);
    // The source was the handle's own string, so it lay in the block that the append had to grow
    // and may have moved, and its count was the one being updated. The 11 characters must come out
    // exactly doubled.
    EXPECT_EQ(Text(h), "abcdefgdefgabcdefgdefg");
    std::string want = Text(h);
    Bytes chunk = L(std::string(333, 'c'));
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(LStrHAppend(h, LP(chunk)), 0);
        want += std::string(333, 'c');
    }
    EXPECT_EQ(Text(h), want);
    // LStrHAppend promises enough room but not an exact size, so only a lower bound is checked.
    EXPECT_GE(DSSize(h), static_cast<int32_t>(want.size()) + 4);
    Dispose(h);
}

TEST(LStr, AppendOutOfMemoryLeavesDestination) {
    // NewLStr leaves no slack here, so the five calls below each need a larger block and fail with
    // 2, including the append of the string to itself.
    LStrHandle h = NewLStr("abc");
    Bytes big = L(std::string(4096, 'z'));
    {
        NoMemory nm;
        EXPECT_EQ(LStrHAppend(h, LP(big)), 2);
        EXPECT_EQ(LStrHAppendTrim(h, LP(big)), 2);
        EXPECT_EQ(LStrHAppend(h, *h), 2);
        EXPECT_EQ(LStrHAppendCStr(&h, "more", 0), 2);
        EXPECT_EQ(LStrHAppendNul(h, 1), 2);
    }
    EXPECT_EQ(Text(h), "abc");
    EXPECT_EQ(DSSize(h), 7);
    Dispose(h);
}

TEST(LStr, AppendCStr) {
    // The slack makes this a 56-byte block. Unlike LStrHAppend, the C-string form resizes even
    // when the text fits, so the size comes down to 9.
    LStrHandle h = NewLStr("ab", 50);
    ASSERT_EQ(LStrHAppendCStr(&h, "cde", 0), 0);
    EXPECT_EQ(Text(h), "abcde");
    EXPECT_EQ(DSSize(h), 9);  // resized to count + length + 4
    EXPECT_EQ(LStrHAppendCStr(&h, nullptr, 0), 0);
    EXPECT_EQ(Text(h), "abcde");
    LStrHandle none = nullptr;
    // A null handle, or a null address of one, is accepted as nothing to do and returns 0, whereas
    // LStrHAppend returns 1 for a null handle.
    EXPECT_EQ(LStrHAppendCStr(&none, "x", 0), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(LStrHAppendCStr(nullptr, "x", 0), 0);
    Dispose(h);

    UHandle az = AZNewHandle(4);
    ASSERT_NE(az, nullptr);
    LStrHandle a = reinterpret_cast<LStrHandle>(az);
    (*a)->cnt = 0;
    // The last argument names the zone of the handle: 1 for AZ, 0 for DS. The 14 characters and
    // the count make the 18 bytes checked below.
    ASSERT_EQ(LStrHAppendCStr(&a, "in the AZ zone", 1), 0);
    EXPECT_EQ(Text(a), "in the AZ zone");
    EXPECT_EQ(AZGetHandleSize(az), 18);
    AZDisposeHandle(az);
}

TEST(LStr, AppendNul) {
    LStrHandle h = NewLStr("abc");
    // The flag runs the other way from LStrHAppendCStr: here 1 goes with a DS handle, and 0 with
    // the AZ handle further down.
    ASSERT_EQ(LStrHAppendNul(h, 1), 0);
    // The zero byte counts as part of the string, so cnt goes from 3 to 4 and a second call would
    // add another zero.
    EXPECT_EQ((*h)->cnt, 4);
    EXPECT_EQ((*h)->str[3], 0);
    EXPECT_EQ(DSSize(h), 8);
    EXPECT_STREQ(reinterpret_cast<const char*>((*h)->str), "abc");
    EXPECT_EQ(LStrHAppendNul(nullptr, 1), 1);
    Dispose(h);

    UHandle az = AZNewHandle(6);
    LStrHandle a = reinterpret_cast<LStrHandle>(az);
    (*a)->cnt = 2;
    memcpy((*a)->str, "hi", 2);
    ASSERT_EQ(LStrHAppendNul(a, 0), 0);
    EXPECT_EQ((*a)->cnt, 3);
    EXPECT_EQ(AZGetHandleSize(az), 7);
    EXPECT_EQ((*a)->str[2], 0);
    AZDisposeHandle(az);
}

TEST(LStr, CaseMapping) {
    // The bytes 0xC4 and 0xE4 are 32 apart like a pair of letters, but lie outside ASCII and must
    // pass through both mappings unchanged.
    LStrHandle h = NewLStr("MiXeD 123 \xc4\xe4!");
    UpperLStr(h);
    EXPECT_EQ(Text(h), "MIXED 123 \xc4\xe4!");
    LowerLStr(h);
    EXPECT_EQ(Text(h), "mixed 123 \xc4\xe4!");
    UpperLStr(nullptr);
    LowerLStr(nullptr);
    Dispose(h);

    char buf[8] = "aBcDeF";
    UpperBuf(buf, 3);
    EXPECT_STREQ(buf, "ABCDeF");
    LowerBuf(buf, 0);
    // A length of zero or less changes nothing, so the capitals from the call above remain.
    LowerBuf(buf, -5);
    EXPECT_STREQ(buf, "ABCDeF");
    LowerBuf(buf, 6);
    EXPECT_STREQ(buf, "abcdef");
}

// ===================== Short-string lists =====================

TEST(CPStr, SizeCompareIndex) {
    CPStrHandle h = NewList({"ab", "", "cde"});
    EXPECT_EQ(CPStrSize(*h), 4 + 3 + 1 + 4);
    EXPECT_EQ(Text(CPStrIndex(h, 0)), "ab");
    EXPECT_EQ(Text(CPStrIndex(h, 1)), "");
    EXPECT_EQ(Text(CPStrIndex(h, 2)), "cde");
    // An index outside the list is pinned to its nearest end, so -5 gives the first string and 99
    // the last.
    EXPECT_EQ(Text(CPStrIndex(h, -5)), "ab");
    EXPECT_EQ(Text(CPStrIndex(h, 99)), "cde");

    CPStrHandle same = NewList({"ab", "", "cde"}), shorter = NewList({"ab", ""}), other = NewList({"ab", "x"});
    EXPECT_EQ(CPStrCmp(*h, *same), 0);
    EXPECT_TRUE(CPStrEqual(*h, *same));
    EXPECT_EQ(CPStrCmp(*h, *shorter), 1);  // count difference
    EXPECT_EQ(CPStrCmp(*shorter, *h), -1);
    EXPECT_FALSE(CPStrEqual(*h, *shorter));
    // The strings are compared before the counts. This list has three strings and the other two,
    // so a count-first comparison would give 1; the second strings decide it earlier with 0 - 1 =
    // -1.
    EXPECT_EQ(CPStrCmp(*h, *other), -1);  // PStrCmp of "" and "x"

    CPStrHandle empty = NewList({});
    EXPECT_EQ(CPStrSize(*empty), 4);
    (*empty)->cnt = -3;
    // A negative count is treated as an empty list, leaving just the four count bytes.
    EXPECT_EQ(CPStrSize(*empty), 4);
    (*empty)->cnt = 0;
    // With no string to pin to, the result is the address just after the count. It lies past the
    // end of the 4-byte block, so the test compares the pointer and does not read through it.
    EXPECT_EQ(CPStrIndex(empty, 7), reinterpret_cast<uint8_t*>(*empty) + 4);
    for (CPStrHandle l : {h, same, shorter, other, empty}) Dispose(l);
}

TEST(CPStr, InsertPinsAndStaysPacked) {
    CPStrHandle h = NewList({"one", "two"});
    ASSERT_EQ(CPStrInsert(h, P("three").data(), 99), 0);
    EXPECT_EQ(Items(h), (std::vector<std::string>{"one", "two", "three"}));
    ASSERT_EQ(CPStrInsert(h, P("zero").data(), -4), 0);
    ASSERT_EQ(CPStrInsert(h, P("").data(), 2), 0);
    EXPECT_EQ(Items(h), (std::vector<std::string>{"zero", "one", "", "two", "three"}));
    EXPECT_EQ(AZSize(h), CPStrSize(*h));
    // Insert a copy of one of its own strings.
    ASSERT_EQ(CPStrInsert(h, CPStrIndex(h, 4), 0), 0);
    // The source string lay inside the list and the insertion at the front moved the bytes behind
    // it, so it has to be saved or found again before it is copied in.
    EXPECT_EQ(Items(h), (std::vector<std::string>{"three", "zero", "one", "", "two", "three"}));
    Dispose(h);

    // With the flag clear, a block that has room is not resized.
    UHandle raw = AZNewHClr(64);
    // The block comes cleared, so its count is 0 and it is already a valid empty list with 60
    // spare bytes.
    CPStrHandle roomy = reinterpret_cast<CPStrHandle>(raw);
    ASSERT_EQ(CPStrInsertEx(roomy, P("abc").data(), 0, 0), 0);
    EXPECT_EQ(AZSize(roomy), 64);
    // Index 5 is pinned to the end of the one-string list. With the flag set, the block is cut
    // from 64 bytes to what the list needs: 4 for the count, 4 for "abc" and 2 for "d".
    ASSERT_EQ(CPStrInsertEx(roomy, P("d").data(), 5, 1), 0);
    EXPECT_EQ(AZSize(roomy), 4 + 4 + 2);
    EXPECT_EQ(Items(roomy), (std::vector<std::string>{"abc", "d"}));
    Dispose(roomy);
}

TEST(CPStr, RemoveReplaceClear) {
    CPStrHandle h = NewList({"a", "bb", "ccc", "dddd"});
    ASSERT_EQ(CPStrRemove(h, 1), 0);
    EXPECT_EQ(Items(h), (std::vector<std::string>{"a", "ccc", "dddd"}));
    EXPECT_EQ(AZSize(h), CPStrSize(*h));
    ASSERT_EQ(CPStrRemove(h, 42), 0);  // pinned to the last
    EXPECT_EQ(Items(h), (std::vector<std::string>{"a", "ccc"}));

    // The strings behind the replaced one must move up when it grows and down when it shrinks, and
    // the block follows exactly: 4 + 12 + 4 = 20 bytes here, 4 + 2 + 4 = 10 after the next
    // replacement.
    ASSERT_EQ(CPStrReplace(h, P("longer text").data(), 0), 0);
    EXPECT_EQ(Items(h), (std::vector<std::string>{"longer text", "ccc"}));
    EXPECT_EQ(AZSize(h), CPStrSize(*h));
    ASSERT_EQ(CPStrReplace(h, P("s").data(), 0), 0);
    EXPECT_EQ(Items(h), (std::vector<std::string>{"s", "ccc"}));
    EXPECT_EQ(AZSize(h), CPStrSize(*h));
    ASSERT_EQ(CPStrReplace(h, P("xyz").data(), 77), 0);
    EXPECT_EQ(Items(h), (std::vector<std::string>{"s", "xyz"}));
    // Replacing "s" by "xyz" pushes the second string two bytes up while it is also the source, so
    // a copy made from the old address after the move would read the wrong bytes.
    ASSERT_EQ(CPStrReplace(h, CPStrIndex(h, 1), 0), 0);  // from its own data
    EXPECT_EQ(Items(h), (std::vector<std::string>{"xyz", "xyz"}));

    ASSERT_EQ(CPStrClear(h), 0);
    EXPECT_EQ((*h)->cnt, 0);
    EXPECT_EQ(AZSize(h), 4);
    EXPECT_EQ(CPStrClear(nullptr), 1);
    // Empty list: nothing to remove or replace.
    EXPECT_EQ(CPStrRemove(h, 0), 1);
    EXPECT_EQ(CPStrReplace(h, P("x").data(), 0), 1);
    EXPECT_EQ(AZSize(h), 4);
    Dispose(h);
}

TEST(CPStr, OutOfMemoryLeavesList) {
    CPStrHandle h = NewList({"a", "bb"});
    {
        NoMemory nm;
        // The block is exactly full, so both calls need to grow it. When that fails the list must
        // still be packed and complete at 9 bytes.
        EXPECT_EQ(CPStrInsert(h, P("ccc").data(), 1), 2);
        EXPECT_EQ(CPStrReplace(h, P("a much longer one").data(), 0), 2);
    }
    EXPECT_EQ(Items(h), (std::vector<std::string>{"a", "bb"}));
    EXPECT_EQ(AZSize(h), 4 + 2 + 3);
    Dispose(h);
}

TEST(CPStr, NullHandleIsReported) {
    ReportRecorder rec;
    EXPECT_EQ(CPStrInsert(nullptr, P("x").data(), 0), 1);
    EXPECT_EQ(CPStrIndex(nullptr, 0), nullptr);
    EXPECT_EQ(CPStrRemove(nullptr, 0), 1);
    EXPECT_EQ(CPStrReplace(nullptr, P("x").data(), 0), 1);
    CPStrHandle h = NewList({"a"});
    EXPECT_EQ(CPStrInsert(h, nullptr, 0), 1);
    EXPECT_EQ(CPStrReplace(h, nullptr, 0), 1);
    EXPECT_EQ(Items(h), (std::vector<std::string>{"a"}));
    // Six calls above had a null argument, four a null list and two a null string, and each
    // reports once as well as returning its failure value.
    EXPECT_EQ(rec.Reports(), 6);
    EXPECT_TRUE(rec.Saw("\"support2\""));
    Dispose(h);
}

// ===================== Matching =====================

bool Match(const std::string& pat, const std::string& text, uint8_t stop = 0, StrNCmpProc cmp = nullptr,
           uint8_t esc = 0) {
    // The lengths are passed explicitly, so patterns and texts may hold zero bytes. A null cmp and
    // a zero esc go through as they are and select the matcher's defaults: comparison without
    // regard to case, and the backquote.
    return StrMatchPattern(pat.data(), text.data(), static_cast<int32_t>(pat.size()), static_cast<int32_t>(text.size()),
                           cmp, esc, stop) != 0;
}

TEST(Match, PartExamples) {
    EXPECT_TRUE(Match("*.vi", "Main.VI"));
    EXPECT_TRUE(Match("a`*", "a*"));
    EXPECT_FALSE(Match("a`*", "ab"));
    // With a stop character, a single star may not run across it, so "*" covers "a" but not
    // "a\\b". A double star may cross it, and a question mark still takes one ordinary character.
    EXPECT_FALSE(Match("c:\\*", "c:\\a\\b", '\\'));
    EXPECT_TRUE(Match("c:\\**", "c:\\a\\b", '\\'));
    EXPECT_TRUE(Match("c:\\?\\b", "c:\\a\\b", '\\'));
}

TEST(Match, Wildcards) {
    EXPECT_TRUE(Match("", ""));
    EXPECT_FALSE(Match("", "a"));
    EXPECT_TRUE(Match("abc", "ABC"));
    EXPECT_FALSE(Match("abc", "abcd"));
    EXPECT_TRUE(Match("*", ""));
    EXPECT_TRUE(Match("*", "anything"));
    EXPECT_FALSE(Match("?", ""));
    EXPECT_TRUE(Match("?", "x"));
    EXPECT_FALSE(Match("?", "xy"));
    EXPECT_TRUE(Match("a*b*c", "aXXbYYc"));
    EXPECT_FALSE(Match("a*b*c", "aXXbYY"));
    EXPECT_TRUE(Match("a*", "a"));
    EXPECT_FALSE(Match("a*b", "a"));
    EXPECT_TRUE(Match("*a", "aaa"));
    EXPECT_TRUE(Match("?*?", "ab"));
    EXPECT_FALSE(Match("?*?", "a"));
    EXPECT_TRUE(Match("file??.txt", "FILE12.TXT"));
    EXPECT_FALSE(Match("file??.txt", "file1.txt"));
    // Case-sensitive comparison routine; the escaped character is always exact.
    EXPECT_FALSE(Match("*.vi", "Main.VI", 0, StrNCmp));
    EXPECT_TRUE(Match("*.VI", "Main.VI", 0, StrNCmp));
    // An escaped character is compared byte for byte, without the case folding that plain "abc"
    // against "ABC" gets above.
    EXPECT_FALSE(Match("`a", "A"));
    EXPECT_TRUE(Match("``", "`"));
    EXPECT_TRUE(Match("`?", "?"));
    EXPECT_FALSE(Match("`?", "x"));
    EXPECT_TRUE(Match("a`", "a`"));  // a trailing escape stands for itself
    EXPECT_TRUE(Match("50%*", "50*", 0, nullptr, '%'));
    EXPECT_FALSE(Match("50%*", "50%off", 0, nullptr, '%'));
    // The first percent sign escapes the second, so the pattern is "50%" followed by a real star.
    // With a single percent sign, as in the line above, the star itself becomes the literal.
    EXPECT_TRUE(Match("50%%*", "50%off", 0, nullptr, '%'));
    EXPECT_TRUE(Match("a%*b", "a*b", 0, nullptr, '%'));
    EXPECT_FALSE(Match("a%*b", "axb", 0, nullptr, '%'));
}

TEST(Match, StopCharacter) {
    EXPECT_TRUE(Match("c:\\*\\b", "c:\\a\\b", '\\'));
    EXPECT_TRUE(Match("c:\\*\\*", "c:\\abc\\def", '\\'));
    EXPECT_FALSE(Match("c:\\*", "c:\\abc\\def", '\\'));
    EXPECT_TRUE(Match("c:\\**\\f", "c:\\a\\b\\c\\f", '\\'));
    EXPECT_FALSE(Match("c:\\*\\f", "c:\\a\\b\\c\\f", '\\'));
    EXPECT_FALSE(Match("c:?a", "c:\\a", '\\'));
    EXPECT_TRUE(Match("c:?a", "c:\\a"));  // without a stop character
    EXPECT_TRUE(Match("*", "a\\b"));
    // The single star's reach ends at the next stop character, so the first
    // place of the 'a' is not always the one that matches.
    EXPECT_TRUE(Match("**a*b", "a\\ab", '\\'));
    // Neither 'a' works here: each has a stop character between it and the 'b', and the single
    // star cannot cross it.
    EXPECT_FALSE(Match("**a*b", "a\\a\\b", '\\'));
}

// The matcher as a plain recursion over the pattern, one wildcard a step:
// each step that matches the rest calls it again on what remains.
bool RefMatch(const char* p, const char* t, int32_t pl, int32_t tl, StrNCmpProc cmp, uint8_t esc, uint8_t stop) {
    // k counts the literal characters in front of the first wildcard or escape; they are compared
    // in one go.
    int32_t k = 0;
    while (k < pl && p[k] != '*' && p[k] != '?' && static_cast<uint8_t>(p[k]) != esc) ++k;
    bool wild = k < pl;
    // Without a wildcard the pattern must cover the whole text, so the lengths have to agree. A
    // literal part longer than the text fails before cmp could read past the text's end.
    if ((!wild && pl != tl) || k > tl) return false;
    if (k > 0 && cmp(p, t, k) != 0) return false;
    if (!wild) return true;
    auto rest = [&](int32_t pi, int32_t ti) { return RefMatch(p + pi, t + ti, pl - pi, tl - ti, cmp, esc, stop); };
    if (p[k] == '?') return k < tl && !(stop && static_cast<uint8_t>(t[k]) == stop) && rest(k + 1, k + 1);
    if (static_cast<uint8_t>(p[k]) == esc) {
        // An escape at the very end of the pattern has nothing to protect and stands for itself:
        // for "a`", lit stays at k and the backquote is compared with the text.
        int32_t lit = k + 1 < pl ? k + 1 : k;
        return k < tl && p[lit] == t[k] && rest(lit + 1, k + 1);
    }
    bool dbl = k + 1 < pl && p[k + 1] == '*';
    bool confined = stop && !dbl;  // a single star stays before the stop character
    int32_t after = k + (dbl ? 2 : 1);
    // A star at the end takes the whole remaining text, so a single star matches unless a stop
    // character is left in it.
    if (after >= pl) {
        for (int32_t i = k; i < tl; ++i)
            if (confined && static_cast<uint8_t>(t[i]) == stop) return false;
        return true;
    }
    for (int32_t i = k; i < tl; ++i) {
        // The rest is tried at position i before the stop check, because the rest may itself begin
        // with the stop character. In "c:\\*\\b" the star covers "a" and the remaining "\\b" has
        // to match starting at the separator.
        if (rest(after, i)) return true;
        if (confined && static_cast<uint8_t>(t[i]) == stop) return false;
    }
    return false;
}

// Short random patterns and texts over a small alphabet (wildcards, the
// escape, the stop character, both cases and a NUL): the matcher answers
// as the recursion does, with either comparison routine and escape.
TEST(Match, RandomAgainstRecursion) {
    std::mt19937 rng(1160);
    // The star appears twice to make stars, and double stars, more frequent. The arrays are
    // character lists, not string literals, so sizeof counts just the entries shown, the zero byte
    // included.
    const char patChars[] = {'a', 'A', 'b', '*', '*', '?', '`', '%', '\\', '\0'};
    const char textChars[] = {'a', 'A', 'b', '*', '?', '`', '%', '\\', '\0'};
    const StrNCmpProc cmps[] = {nullptr, StrNCmp};
    for (int32_t i = 0; i < 200000; ++i) {
        std::string pat(rng() % 11, 0), text(rng() % 13, 0);
        for (char& c : pat) c = patChars[rng() % sizeof patChars];
        for (char& c : text) c = textChars[rng() % sizeof textChars];
        StrNCmpProc cmp = cmps[rng() % 2];
        // About a quarter of the rounds use '%', and the others are split between an explicit
        // backquote and 0, which must behave the same.
        uint8_t esc = rng() % 4 == 0 ? '%' : (rng() & 1) ? '`' : 0;
        uint8_t stop = (rng() & 1) ? '\\' : 0;
        // RefMatch has no defaults of its own, so a null routine and a zero escape are replaced
        // here by the ones the matcher is expected to use.
        bool want = RefMatch(pat.data(), text.data(), static_cast<int32_t>(pat.size()),
                             static_cast<int32_t>(text.size()), cmp ? cmp : StrNCaseCmp, esc ? esc : '`', stop);
        ASSERT_EQ(Match(pat, text, stop, cmp, esc), want)
            << "pattern '" << pat << "' text '" << text << "' stop " << int(stop) << " esc " << int(esc);
    }
}

// Patterns that make a backtracking matcher try every way of placing their
// stars: each case must end in milliseconds (the bound only catches a
// blow-up; the 16-byte case alone took seconds by trying every placement).
TEST(Match, AdversarialPatternsEndQuickly) {
    // Builds n copies of star plus literal, then a last star and an ending: n = 2 with "*", "a"
    // and "b" gives "*a*a*b". With n = 7 that is 7 * 2 + 2 = 16 bytes.
    auto stars = [](int32_t n, const char* star, const char* lit, const char* last) {
        std::string p;
        for (int32_t i = 0; i < n; ++i) p += std::string(star) + lit;
        return p + star + last;
    };
    double t0 = ThreadCpuSeconds();
    // The text has no 'b', so the final literal can never match, while the 60 equal letters offer
    // a great many ways to place the seven before it.
    EXPECT_FALSE(Match(stars(7, "*", "a", "b"), std::string(60, 'a')));  // 16 bytes
    EXPECT_FALSE(Match(stars(60, "*", "a", "b"), std::string(255, 'a')));
    EXPECT_FALSE(Match(stars(40, "**", "a", "b"), std::string(255, 'a'), '\\'));
    EXPECT_FALSE(Match(stars(60, "*", "?", "b"), std::string(255, 'a'), '\\'));
    EXPECT_FALSE(Match(stars(30, "*", "a`*", "b"), std::string(1000, 'a') + "*"));
    EXPECT_TRUE(Match(stars(60, "*", "a", "b"), std::string(254, 'a') + "b"));
    std::string longText;
    // 2000 rounds of three bytes make 6000, long enough to go past the 4 KB mentioned below as
    // well as to give the double stars many stop characters to cross.
    for (int32_t i = 0; i < 2000; ++i) longText += "aa\\";
    EXPECT_FALSE(Match(stars(100, "**", "a", "b"), longText, '\\'));
    EXPECT_TRUE(Match(stars(100, "**", "a", "*a"), longText + "a", '\\'));
    // The text ends in a stop character, but the pattern needs an 'a' as the last byte, so the
    // match must fail however the stars are placed.
    EXPECT_FALSE(Match(stars(100, "**", "a", "*a"), longText + "\\a\\", '\\'));
    // The file manager's entry, with the names it is given (up to 255 bytes).
    std::string pat = stars(126, "*", "a", "b"), name(255, 'a');
    // The pattern is 126 * 2 + 2 = 254 bytes long, so it keeps to the same limit as the 255-byte
    // name.
    EXPECT_FALSE(FStrFitsPat(reinterpret_cast<const uint8_t*>(pat.data()), reinterpret_cast<const uint8_t*>(name.data()),
                             static_cast<int32_t>(pat.size()), static_cast<int32_t>(name.size())));
    EXPECT_LT(ThreadCpuSeconds() - t0, 1.0);
    // A text of more than 4 KB takes a block for its positions; without one
    // the answer is no match, and it is said so.
    ReportRecorder rec;
    {
        NoMemory none;
        EXPECT_FALSE(Match("*", longText));
    }
    EXPECT_TRUE(rec.Saw("StrMatchPattern FAILED"));
    // The same match succeeds once memory is available again, so the earlier refusal came from the
    // failed allocation and not from the pattern.
    EXPECT_TRUE(Match("*", longText));
}

TEST(Match, PatNextWildcard) {
    const char* p = "ab*c?d`e";
    int32_t i = 0;
    // The search starts at i and leaves i on the wildcard it finds, so the caller has to step past
    // it before searching again, as the jumps to 3 and 5 do.
    EXPECT_EQ(PatNextWildcard(p, &i, 8, '`'), 1);
    EXPECT_EQ(i, 2);
    i = 3;
    EXPECT_EQ(PatNextWildcard(p, &i, 8, '`'), 1);
    EXPECT_EQ(i, 4);
    i = 5;
    EXPECT_EQ(PatNextWildcard(p, &i, 8, 0), 1);  // 0: the backquote
    EXPECT_EQ(i, 6);
    i = 5;
    // The limit of 6 excludes the backquote at index 6. When nothing is found, i ends at the
    // limit.
    EXPECT_EQ(PatNextWildcard(p, &i, 6, '`'), 0);
    EXPECT_EQ(i, 6);
    i = 0;
    EXPECT_EQ(PatNextWildcard("plain", &i, 5, '`'), 0);
    EXPECT_EQ(i, 5);
}

// ===================== Line ends =====================

UHandle NewBytes(const Bytes& b, bool az) {
    UHandle h = az ? AZNewHandle(static_cast<int32_t>(b.size())) : DSNewHandle(static_cast<int32_t>(b.size()));
    EXPECT_NE(h, nullptr);
    // An empty vector may return a null data pointer, which must not go to memcpy even with size
    // 0. The random test does produce empty inputs.
    if (!b.empty()) memcpy(*h, b.data(), b.size());
    return h;
}
// The whole block is returned, its length taken from the handle and not from a count, so comparing
// the contents also checks that the block was resized exactly.
Bytes Contents(UHandle h, bool az) {
    int32_t n = az ? AZGetHandleSize(h) : DSGetHandleSize(h);
    return Bytes(*h, *h + n);
}
void DisposeBytes(UHandle h, bool az) { az ? AZDisposeHandle(h) : DSDisposeHandle(h); }

// Reference conversion: forward scan, pairs and lone line ends.
Bytes RefLineEnds(const Bytes& in, bool toCRLF) {
    Bytes out;
    for (size_t i = 0; i < in.size();) {
        uint8_t c = in[i];
        if (c == 13 || c == 10) {
            // A line end followed by the other kind is taken as a pair; two of the same kind are
            // separate. So 10, 13, 13, 13, 10 is read as a pair, a lone 13 and a pair: three line
            // ends.
            i += (i + 1 < in.size() && in[i + 1] == (c == 13 ? 10 : 13)) ? 2 : 1;
            if (toCRLF) out.push_back(13);
            out.push_back(10);
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

TEST(LineEnds, PartExample) {
    const Bytes in = {'a', 13, 'b', 10, 'c', 13, 10, 'd'};
    const Bytes crlf = {'a', 13, 10, 'b', 13, 10, 'c', 13, 10, 'd'};
    const Bytes lf = {'a', 10, 'b', 10, 'c', 10, 'd'};
    UHandle h = NewBytes(in, false);
    // The arguments after the handle are the start offset, the zone (1 for AZ, 0 for DS) and
    // whether characters are 16 bits wide.
    ASSERT_EQ(HLineEndsToCRLF(h, 0, 0, 0), 0);
    EXPECT_EQ(Contents(h, false), crlf);
    EXPECT_EQ(DSGetHandleSize(h), 10);  // grown by 2
    ASSERT_EQ(HLineEndsToLF(h, 0, 0, 0), 0);
    EXPECT_EQ(Contents(h, false), lf);
    DisposeBytes(h, false);
}

TEST(LineEnds, OffsetPairsAndZones) {
    // The bytes before the offset are untouched; LF CR is one line end.
    const Bytes in = {13, 10, 13, 'x', 10, 13, 13, 13, 10, 'y', 10};
    UHandle h = NewBytes(in, true);
    ASSERT_EQ(HLineEndsToCRLF(h, 3, 1, 0), 0);
    // From offset 3 on there are four line ends: LF CR, a lone CR, CR LF and a lone LF. Each
    // becomes two bytes, which with the three skipped bytes, 'x' and 'y' makes 13.
    const Bytes want = {13, 10, 13, 'x', 13, 10, 13, 10, 13, 10, 'y', 13, 10};
    EXPECT_EQ(Contents(h, true), want);
    ASSERT_EQ(HLineEndsToLF(h, 3, 1, 0), 0);
    const Bytes back = {13, 10, 13, 'x', 10, 10, 10, 'y', 10};
    EXPECT_EQ(Contents(h, true), back);
    EXPECT_EQ(AZGetHandleSize(h), 9);
    DisposeBytes(h, true);

    // Pairs only: LF CR turns into CR LF in place.
    UHandle pairs = NewBytes({'a', 10, 13, 'b', 13, 10}, false);
    ASSERT_EQ(HLineEndsToCRLF(pairs, 0, 0, 0), 0);
    EXPECT_EQ(Contents(pairs, false), (Bytes{'a', 13, 10, 'b', 13, 10}));
    DisposeBytes(pairs, false);

    // Nothing to change: no resize, 0.
    UHandle plain = NewBytes({'a', 'b'}, false);
    EXPECT_EQ(HLineEndsToCRLF(plain, 0, 0, 0), 0);
    // An offset equal to the size is allowed and leaves nothing to scan. One past it is an
    // argument error, as the last test checks.
    EXPECT_EQ(HLineEndsToLF(plain, 2, 0, 0), 0);
    EXPECT_EQ(Contents(plain, false), (Bytes{'a', 'b'}));
    DisposeBytes(plain, false);
}

TEST(LineEnds, WideCharacters) {
    // Writes each 16-bit character low byte first. A scan by bytes would therefore see 0x0D0A as
    // 10, 13 and take it for a line end.
    auto W = [](std::initializer_list<uint16_t> cs) {
        Bytes b;
        for (uint16_t c : cs) {
            b.push_back(static_cast<uint8_t>(c));
            b.push_back(static_cast<uint8_t>(c >> 8));
        }
        return b;
    };
    // 0x0D0A is one character, not a line end.
    UHandle h = NewBytes(W({'a', 13, 'b', 10, 0x0D0A, 10, 13}), false);
    ASSERT_EQ(HLineEndsToCRLF(h, 0, 0, 1), 0);
    EXPECT_EQ(Contents(h, false), W({'a', 13, 10, 'b', 13, 10, 0x0D0A, 13, 10}));
    ASSERT_EQ(HLineEndsToLF(h, 0, 0, 1), 0);
    EXPECT_EQ(Contents(h, false), W({'a', 10, 'b', 10, 0x0D0A, 10}));
    DisposeBytes(h, false);
}

TEST(LineEnds, RandomAgainstReference) {
    std::mt19937 rng(99);
    // Two of the three letters are line-end bytes, so pairs, repeats and reversed pairs turn up
    // often, also at the start and the end of the input.
    const uint8_t alphabet[] = {13, 10, 'x'};
    for (int round = 0; round < 2000; ++round) {
        Bytes in(rng() % 40);
        for (auto& c : in) c = alphabet[rng() % 3];
        UHandle h = NewBytes(in, false);
        ASSERT_EQ(HLineEndsToCRLF(h, 0, 0, 0), 0);
        Bytes crlf = RefLineEnds(in, true);
        ASSERT_EQ(Contents(h, false), crlf);
        ASSERT_EQ(HLineEndsToLF(h, 0, 0, 0), 0);
        // This handle already holds the CR LF form, so the expected value is worked out from crlf.
        // The second handle, g, converts the untouched input directly.
        ASSERT_EQ(Contents(h, false), RefLineEnds(crlf, false));
        DisposeBytes(h, false);
        UHandle g = NewBytes(in, false);
        ASSERT_EQ(HLineEndsToLF(g, 0, 0, 0), 0);
        ASSERT_EQ(Contents(g, false), RefLineEnds(in, false));
        DisposeBytes(g, false);
    }
}

TEST(LineEnds, OutOfMemoryAndBadArguments) {
    const Bytes in = {'a', 10, 'b', 13};
    UHandle h = NewBytes(in, false);
    {
        NoMemory nm;
        // Two lone line ends need two more bytes, so the 4-byte block has to grow and cannot. The
        // contents must be unchanged afterwards, so no byte may be rewritten before the resize
        // succeeds.
        EXPECT_EQ(HLineEndsToCRLF(h, 0, 0, 0), 2);
    }
    EXPECT_EQ(Contents(h, false), in);
    EXPECT_EQ(HLineEndsToCRLF(h, -1, 0, 0), 1);
    EXPECT_EQ(HLineEndsToCRLF(h, 5, 0, 0), 1);
    EXPECT_EQ(Contents(h, false), in);
    DisposeBytes(h, false);

    ReportRecorder rec;
    EXPECT_EQ(HLineEndsToCRLF(nullptr, 0, 0, 0), 1);
    EXPECT_EQ(HLineEndsToLF(nullptr, 0, 1, 0), 1);
    // The recorder was created after the offset checks, so the count covers just the two calls
    // with a null handle.
    EXPECT_EQ(rec.Reports(), 2);
    EXPECT_TRUE(rec.Saw("\"support2\""));
}

}  // namespace
