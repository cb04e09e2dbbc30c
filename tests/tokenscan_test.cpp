// The token scanner: the tokens, indices and offsets of call after call,
// '%' patterns, the rules that pick an operator and a delimiter, the
// empty-token flag, the cached scan against the uncached one and against
// a plain model, caches reused with other lists, the token written into
// the string's own handle, failed allocations, and the slot called from
// generated code.
#include "qvsource/exec/tokenscan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "platform/lowregion.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/slotchunk.h"
#include "tests/testsupport.h"

namespace {

// An array handle of string handles; a null text is a null element.
class List {
  public:
    // Forwards to the vector constructor, so a braced list can mix literals and nullptr.
    List(std::initializer_list<const char*> items) : List(std::vector<const char*>(items)) {}
    explicit List(const std::vector<const char*>& items) {
        // The block is one 4-byte count followed by one 4-byte string handle per item, so three
        // items take 16 bytes. The element pointer below starts at byte 4 for that reason.
        h_ = reinterpret_cast<ArrayHandle>(DSNewHClr(4 + 4 * static_cast<int32_t>(items.size())));
        (*h_)->dimSize[0] = static_cast<int32_t>(items.size());
        LStrHandle* e = reinterpret_cast<LStrHandle*>(reinterpret_cast<uint8_t*>(*h_) + 4);
        for (size_t i = 0; i < items.size(); ++i) e[i] = items[i] ? NewTestLStr(items[i]) : nullptr;
    }
    explicit List(const std::vector<std::string>& items) {
        std::vector<const char*> p;
        // The pointers borrow from items, which outlives the call, and NewTestLStr runs before p
        // goes away. An empty string becomes an empty element here, not a null one.
        for (const std::string& s : items) p.push_back(s.c_str());
        *this = List(p);
    }
    List(List&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    List& operator=(List&& o) noexcept {
        // Swapping hands the old handle to the source, whose destructor then frees it. In the
        // string constructor h_ is still null at this point, so the temporary is left with nothing
        // to free.
        std::swap(h_, o.h_);
        return *this;
    }
    ~List() {
        // A moved-from list holds null and owns nothing.
        if (!h_) return;
        LStrHandle* e = reinterpret_cast<LStrHandle*>(reinterpret_cast<uint8_t*>(*h_) + 4);
        // The elements go first, because their handles are stored inside the array block that the
        // next line frees.
        for (int32_t i = 0; i < (*h_)->dimSize[0]; ++i) DSDisposeHandle(reinterpret_cast<UHandle>(e[i]));
        DSDisposeHandle(reinterpret_cast<UHandle>(h_));
    }
    // The list keeps ownership; the handle is good only while the List lives.
    ArrayHandle get() const { return h_; }
    // Element i's handle, to change its text in place.
    LStrHandle& At(int32_t i) { return reinterpret_cast<LStrHandle*>(reinterpret_cast<uint8_t*>(*h_) + 4)[i]; }

  private:
    ArrayHandle h_ = nullptr;
};

// What one call gave. An index of 0 or more is the operator's place in the caller's list, -1 is a
// plain or empty token and -2 is no token. The offset is where the next call starts, or -1 when
// nothing follows.
struct Tok {
    std::string text;
    int32_t index;
    int32_t offset;
    bool operator==(const Tok& o) const { return text == o.text && index == o.index && offset == o.offset; }
};
// Lets a failed EXPECT_EQ print the token's fields instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "{'" << t.text << "', " << t.index << ", " << t.offset << "}";
}

// Owns the three handles of a token cache. It starts with null handles and a zero count, the state
// from which the first scan has to build the cache.
struct Cache {
    TokenCache c{nullptr, nullptr, nullptr, 0};
    ~Cache() {
        DSDisposeHandle(c.delimIndex);
        DSDisposeHandle(c.opIndex);
        DSDisposeHandle(c.tables);
    }
};

// One call on the text.
Tok Scan(LStrHandle s, ArrayHandle delims, ArrayHandle ops, int32_t offset, bool empty, TokenCache* cache = nullptr) {
    // The token starts as a null handle, so the scan has to create it, and the caller frees it
    // below. Index starts at 99, a value no test expects, so a scan that fails to set it shows up.
    // The offset parameter is a copy, which lets two scans be compared from the same place.
    LStrHandle token = nullptr;
    int32_t index = 99;
    EXPECT_EQ(ScanStringForTokens(s, delims, ops, &offset, empty, &token, &index, cache), noErr);
    Tok t{TestLStrText(token), index, offset};
    DSDisposeHandle(reinterpret_cast<UHandle>(token));
    return t;
}

// Calls fed back with the offset until there is no token.
std::vector<Tok> All(const std::string& text, ArrayHandle delims, ArrayHandle ops, bool empty,
                     TokenCache* cache = nullptr) {
    LStrHandle s = NewTestLStr(text);
    std::vector<Tok> out;
    int32_t offset = 0;
    // The bound ends the test if a scan ever stops moving forward; the texts used here need far
    // fewer calls.
    for (int i = 0; i < 1000; ++i) {
        Tok t = Scan(s, delims, ops, offset, empty, cache);
        if (t.index == kTokenNone) break;
        out.push_back(t);
        // A negative offset marks the last token, which is already stored, so it is kept but no
        // further call is made.
        if (t.offset < 0) break;
        offset = t.offset;
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return out;
}

TEST(TokenScan, CallAfterCall) {
    using V = std::vector<Tok>;
    // Only one space is passed after a token: "b" ends at 3 and gives 4, which is the second
    // space. The next call skips that one before it reads "c" at 5.
    EXPECT_EQ(All("a b  c", nullptr, nullptr, false), (V{{"a", -1, 2}, {"b", -1, 4}, {"c", -1, -1}}));
    LStrHandle s = NewTestLStr("a b  c");
    // The text has 6 bytes, so these three offsets are the "nothing more" mark, one past the end,
    // and the end itself. All of them mean no token without the flag.
    EXPECT_EQ(Scan(s, nullptr, nullptr, -1, false), (Tok{"", -2, -1}));
    EXPECT_EQ(Scan(s, nullptr, nullptr, 7, false), (Tok{"", -2, -1}));
    EXPECT_EQ(Scan(s, nullptr, nullptr, 6, false), (Tok{"", -2, -1}));
    // With the empty-token flag the end of the text is one more empty token,
    // unless the offset said there is nothing more.
    EXPECT_EQ(Scan(s, nullptr, nullptr, 6, true), (Tok{"", -1, -1}));
    EXPECT_EQ(Scan(s, nullptr, nullptr, -1, true), (Tok{"", -2, -1}));
    DSDisposeHandle(reinterpret_cast<UHandle>(s));

    List eq{"="};
    // "x" stops in front of the operator and gives offset 1, the operator's own place, so the next
    // call returns "=" as a token of its own.
    EXPECT_EQ(All("x=1", nullptr, eq.get(), false), (V{{"x", -1, 1}, {"=", 0, 2}, {"1", -1, -1}}));
    // An operator passes one white-space byte after it when no delimiters are given.
    EXPECT_EQ(All("x = 1", nullptr, eq.get(), false), (V{{"x", -1, 2}, {"=", 0, 4}, {"1", -1, -1}}));

    List comma{","};
    // The first call passes one comma and gives 2. The next call starts on the second comma:
    // without the flag it skips it, with the flag it reports an empty token there.
    EXPECT_EQ(All("a,,b", comma.get(), nullptr, false), (V{{"a", -1, 2}, {"b", -1, -1}}));
    EXPECT_EQ(All("a,,b", comma.get(), nullptr, true), (V{{"a", -1, 2}, {"", -1, 3}, {"b", -1, -1}}));
    // Trailing delimiters: empty tokens with the flag, none without.
    EXPECT_EQ(All("a,,", comma.get(), nullptr, true), (V{{"a", -1, 2}, {"", -1, 3}, {"", -1, -1}}));
    // After "a" the offset is 2, since a byte is still left. The next call skips that comma,
    // reaches the end and returns no token, which All does not store.
    EXPECT_EQ(All("a,,", comma.get(), nullptr, false), (V{{"a", -1, 2}}));
    EXPECT_EQ(All(",a", comma.get(), nullptr, true), (V{{"", -1, 1}, {"a", -1, -1}}));

    // An operator "+" or "-" takes that sign away from numbers. With "+" listed, "-12" is still
    // one number. With "-" listed, the minus is operator 1 and "12" the number, while "+x" has no
    // digit after its sign and stays plain text.
    List plus{"%d", "+"}, minus{"%d", "-"};
    EXPECT_EQ(All("-12+x", nullptr, plus.get(), false), (V{{"-12", 0, 3}, {"+", 1, 4}, {"x", -1, -1}}));
    EXPECT_EQ(All("-12+x", nullptr, minus.get(), false), (V{{"-", 1, 1}, {"12", 0, 3}, {"+x", -1, -1}}));
    List ident{"%s"};
    EXPECT_EQ(All("abc_1 rest", nullptr, ident.get(), false), (V{{"abc_1", 0, 6}, {"rest", 0, -1}}));
}

TEST(TokenScan, OperatorPatterns) {
    // Each row gives a pattern, an input and the bytes it takes from the start. "%g" takes a scale
    // letter that "%f" leaves, so "2.5k+" gives 4 against 3, but not when another letter follows,
    // as in "2.5km". An unknown letter after '%', or a '%' at the end, matches as plain text.
    const struct {
        const char* op;
        const char* input;
        int32_t matched;  // bytes; -1 none
    } cases[] = {
        {"%d", "123x", 3},    {"%d", "-5", 2},      {"%d", "+5", 2},     {"%d", " 5", -1},   {"%d", "- 5", -1},
        {"%d", "-", -1},      {"%d", "x", -1},      {"%x", "1fG", 2},    {"%o", "178", 2},   {"%b", "1012", 3},
        {"%f", "1.5e3x", 5},  {"%e", ".5", 2},      {"%f", "1.", 2},     {"%f", ".", -1},    {"%g", "2.5k+", 4},
        {"%f", "2.5k+", 3},   {"%g", "2.5km", 3},   {"%s", "_a9 b", 3},  {"%s", "9a", -1},   {"%%", "%x", 1},
        {"%q", "%q", 2},      {"%q", "q", -1},      {"a%", "a%", 2},     {"x%dy", "x42y", 4}, {"x%dy", "x42", -1},
        {"(%d,%d)", "(1,-2)", 6},
    };
    for (const auto& c : cases) {
        const uint8_t* in = reinterpret_cast<const uint8_t*>(c.input);
        const uint8_t* p = in;
        // The last two arguments say whether '+' and '-' may be read as a number's sign. On
        // success p is moved past the match, so its distance from the start is the length.
        int32_t got = MatchOperatorPattern(&p, in + strlen(c.input), reinterpret_cast<const uint8_t*>(c.op),
                                           static_cast<int32_t>(strlen(c.op)), true, true)
                          ? static_cast<int32_t>(p - in)
                          : -1;
        EXPECT_EQ(got, c.matched) << c.op << " on '" << c.input << "'";
        // A failed match must leave the position alone, even when part of the pattern fitted, as
        // with "x%dy" on "x42". The caller can then try another operator from the same byte.
        if (got < 0) {
            EXPECT_EQ(p, in);
        }
    }
    // A sign the operators hold is no number's.
    const uint8_t* p = reinterpret_cast<const uint8_t*>("-5");
    // Here '-' is refused as a sign while '+' is still allowed; the check below turns that round.
    EXPECT_EQ(MatchOperatorPattern(&p, p + 2, reinterpret_cast<const uint8_t*>("%d"), 2, true, false), 0);
    p = reinterpret_cast<const uint8_t*>("+5");
    EXPECT_EQ(MatchOperatorPattern(&p, p + 2, reinterpret_cast<const uint8_t*>("%g"), 2, false, true), 0);
}

TEST(TokenScan, WhichOperatorAndDelimiterWin) {
    using V = std::vector<Tok>;
    // The furthest end, then the longer text, then the earlier in the list.
    List eqs{"=", "=="};
    EXPECT_EQ(All("a==b", nullptr, eqs.get(), false), (V{{"a", -1, 1}, {"==", 1, 3}, {"b", -1, -1}}));
    List numFirst{"%d", "12"}, numLast{"12", "%d"};
    // "%d" reaches byte 3 and "12" only byte 2, so the number wins from either place in the list.
    EXPECT_EQ(All("123", nullptr, numFirst.get(), false), (V{{"123", 0, -1}}));
    EXPECT_EQ(All("123", nullptr, numLast.get(), false), (V{{"123", 1, -1}}));
    List one{"1", "%d"};
    // Both end at 1, so the length of the operator's own text decides: "%d" has two characters and
    // "1" has one.
    EXPECT_EQ(All("1", nullptr, one.get(), false), (V{{"1", 1, -1}}));
    List same{"ab", "%s"}, sameSwapped{"%s", "ab"};
    // Both end at 2 and both are two characters long, so the first in the list wins in either
    // order.
    EXPECT_EQ(All("ab", nullptr, same.get(), false), (V{{"ab", 0, -1}}));
    EXPECT_EQ(All("ab", nullptr, sameSwapped.get(), false), (V{{"ab", 0, -1}}));
    // The furthest-ending delimiter is passed, and counts as one.
    List commas{",", ",,"};
    // At byte 1 both delimiters match; ",," ends at 3 and is passed whole, so no empty token
    // appears between "a" and "b".
    EXPECT_EQ(All("a,,b", commas.get(), nullptr, true), (V{{"a", -1, 3}, {"b", -1, -1}}));
    // Null and empty elements are ignored; a list of nothing else is none.
    List holes{nullptr, "", ";"};
    EXPECT_EQ(All("a;b c", holes.get(), nullptr, false), (V{{"a", -1, 2}, {"b c", -1, -1}}));
    List nothing{nullptr, ""};
    // Both lists have elements but no usable one, so the scan falls back to white space and ';'
    // stays inside the token.
    EXPECT_EQ(All("a;b c", nothing.get(), nothing.get(), false), (V{{"a;b", -1, 4}, {"c", -1, -1}}));
    // With delimiters, white space is an ordinary byte; with operators only,
    // it ends a token.
    List semi{";"}, star{"*"};
    EXPECT_EQ(All("a b*c d", semi.get(), star.get(), false), (V{{"a b", -1, 3}, {"*", 0, 4}, {"c d", -1, -1}}));
    EXPECT_EQ(All("a b*c d", nullptr, star.get(), false),
              (V{{"a", -1, 2}, {"b", -1, 3}, {"*", 0, 4}, {"c", -1, 6}, {"d", -1, -1}}));
}

// ---- the model: the steps of the scan, read plainly ----
struct ModelLists {
    std::vector<std::string> delims, ops;
};

bool Ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Works out one call by trying each operator and delimiter at each byte, with no table or sorted
// order. Operator matching itself goes through MatchOperatorPattern, so a comparison with the
// model checks the choices around it; the matcher is checked by its own table of cases.
Tok Model(const std::string& s, const ModelLists& l, int32_t offset, bool empty) {
    int32_t n = static_cast<int32_t>(s.size());
    std::vector<std::string> d, o;
    for (const auto& x : l.delims)
        if (!x.empty()) d.push_back(x);
    // Only an operator that is exactly "+" or "-" takes the sign from numbers; a longer one that
    // contains the sign does not.
    bool plusOp = false, minusOp = false;
    for (const auto& x : l.ops)
        if (!x.empty()) {
            plusOp |= x == "+";
            minusOp |= x == "-";
        }
    // Returns the end of the furthest-reaching delimiter at q, or q itself when there is none, so
    // callers test for a result greater than q. Near the end of the text compare sees a shortened
    // piece, which cannot equal a longer delimiter.
    auto delimEnd = [&](int32_t q) {
        int32_t best = q;
        if (d.empty()) return q < n && Ws(s[q]) ? q + 1 : q;
        for (const auto& x : d)
            if (s.compare(q, x.size(), x) == 0) best = std::max(best, q + static_cast<int32_t>(x.size()));
        return best;
    };
    auto opAt = [&](int32_t q, int32_t* end) {
        int32_t bestEnd = -1, bestLen = 0, best = -1;
        // Walks the original list with its empty elements, because the index returned must be the
        // caller's own.
        for (size_t i = 0; i < l.ops.size(); ++i) {
            const std::string& x = l.ops[i];
            if (x.empty()) continue;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data()) + q;
            if (!MatchOperatorPattern(&p, reinterpret_cast<const uint8_t*>(s.data()) + n,
                                      reinterpret_cast<const uint8_t*>(x.data()), static_cast<int32_t>(x.size()),
                                      !plusOp, !minusOp))
                continue;
            int32_t e = static_cast<int32_t>(p - reinterpret_cast<const uint8_t*>(s.data()));
            // The tie-break uses the length of the operator's text, not of the bytes matched. Both
            // comparisons below are strict, so on a full tie the earlier operator stays.
            int32_t len = static_cast<int32_t>(x.size());
            if (e > bestEnd || (e == bestEnd && len > bestLen))
                bestEnd = e, bestLen = len, best = static_cast<int32_t>(i);
        }
        *end = bestEnd;
        return best;
    };
    // An offset outside the text is treated as its end. The line below still looks at the original
    // sign, since a negative offset yields no token even with the flag.
    int32_t start = offset < 0 || offset > n ? n : offset;
    if (start == n) return Tok{"", empty && offset >= 0 ? -1 : -2, -1};
    int32_t p = start;
    if (empty) {
        // With the flag one delimiter at most is looked at, because each one bounds a token.
        // Without it the whole run is skipped, and the loop ends because every step moves p
        // forward.
        p = delimEnd(p);
    } else {
        for (int32_t e; (e = delimEnd(p)) > p;) p = e;
    }
    // A delimiter right at the start means an empty token before it. For ",a" from 0 this gives an
    // empty token and offset 1.
    if (empty && p > start) return Tok{"", -1, p};
    // Reached at the end only without the flag, when nothing but delimiters was left.
    if (p == n) return Tok{"", -2, -1};
    // These defaults describe a token that runs to the end of the text with nothing after it.
    int32_t tokEnd = n, next = n, index = -1;
    bool anyOp = false;
    for (const auto& x : l.ops) anyOp |= !x.empty();
    for (int32_t q = p; q < n; ++q) {
        int32_t e;
        // Operators are tried before delimiters, so a text that is in both lists acts as an
        // operator.
        int32_t k = anyOp ? opAt(q, &e) : -1;
        if (k >= 0) {
            // An operator further on ends the token and is not consumed; next points at it for the
            // following call. Only an operator at p becomes the token, and then one delimiter
            // behind it is passed as well.
            if (q > p) {
                tokEnd = next = q;
            } else {
                tokEnd = e;
                next = delimEnd(e);
                index = k;
            }
            break;
        }
        int32_t de = delimEnd(q);
        if (de > q) {
            tokEnd = q;
            next = de;
            break;
        }
    }
    if (tokEnd == p && !empty) index = -2;
    std::string text = s.substr(static_cast<size_t>(p), static_cast<size_t>(tokEnd - p));
    // An offset equal to the length is still given when a delimiter was passed to get there. For
    // "a," the token ends at 1 and next is 2, so a call with the flag can report the last empty
    // token; for "a" alone the offset is -1.
    return Tok{text, index, index != -2 && (next < n || next > tokEnd) ? next : -1};
}

std::string RandomText(std::mt19937& rng, const char* alphabet, int32_t maxLen) {
    std::string s;
    // The + 1 makes the length run from 0 to maxLen inclusive. Taking the generator's raw values,
    // not a library distribution, gives the same texts with every standard library.
    int32_t len = static_cast<int32_t>(rng() % static_cast<uint32_t>(maxLen + 1));
    size_t k = strlen(alphabet);
    for (int32_t i = 0; i < len; ++i) s += alphabet[rng() % k];
    return s;
}

ModelLists RandomLists(std::mt19937& rng) {
    // The order matters: delimiters are drawn from the last 11 entries, "=" onward, and operators
    // from all 17. Both numbers below must follow any change to this table.
    const char* pieces[] = {"%d", "%s", "%g", "%x", "+", "-", "=", "==", "(",
                            ",", ";", " ", "ab", "a", "%%", "x%d", ""};
    ModelLists l;
    int nd = static_cast<int>(rng() % 4), no = static_cast<int>(rng() % 6);
    for (int i = 0; i < nd; ++i) l.delims.push_back(pieces[6 + rng() % 11]);
    for (int i = 0; i < no; ++i) l.ops.push_back(pieces[rng() % 17]);
    return l;
}

// Random texts and lists, calls fed back with the offset: the uncached
// scan, the cached one and the model give the same tokens.
TEST(TokenScan, CachedEqualsUncachedAndTheModel) {
    // The fixed seed makes a failure repeatable from the iteration number in its message.
    std::mt19937 rng(568);
    int64_t tokens = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        ModelLists l = RandomLists(rng);
        List delims(l.delims), ops(l.ops);
        std::string text = RandomText(rng, "ab1 2-+=(;,x%_.", 24);
        bool empty = rng() % 2;
        // A new cache for each pair of lists: the first call builds it and the later calls of the
        // same text run on the kept one.
        Cache cache;
        LStrHandle s = NewTestLStr(text);
        // Gives -1, 0 or 1, and the next line turns -1 into 0, so two starts in three are at the
        // beginning. A start of 1 may lie past an empty text.
        int32_t offset = static_cast<int32_t>(rng() % 3) - 1;
        if (offset < 0) offset = 0;
        for (int call = 0; call < 100; ++call) {
            Tok want = Model(text, l, offset, empty);
            Tok plain = Scan(s, delims.get(), ops.get(), offset, empty);
            Tok cached = Scan(s, delims.get(), ops.get(), offset, empty, &cache.c);
            ASSERT_EQ(plain, want) << "'" << text << "' from " << offset << " iter " << iter;
            ASSERT_EQ(cached, want) << "'" << text << "' from " << offset << " iter " << iter;
            ++tokens;
            if (want.index == -2 || want.offset < 0) break;
            offset = want.offset;
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(s));
    }
    // Guards against a run that compares almost nothing, for instance if the loop above ended too
    // early.
    EXPECT_GT(tokens, 10000);
}

TEST(TokenScan, CacheLayout) {
    List delims{";", nullptr, ",", ";;"}, ops{"b", "%d", "a", "", "ab", "x%s"};
    Cache cache;
    ASSERT_EQ(BuildTokenCache(delims.get(), ops.get(), &cache.c), noErr);
    // Each index block holds a count, then list positions in sorted order, with null and empty
    // elements left out. For the delimiters that is 3 entries: element 2, then 0, then 3.
    const int32_t* d = reinterpret_cast<const int32_t*>(*cache.c.delimIndex);
    const int32_t* o = reinterpret_cast<const int32_t*>(*cache.c.opIndex);
    const int32_t* t = reinterpret_cast<const int32_t*>(*cache.c.tables);
    // ",", ";", ";;"; then "%d", "x%s" | "a", "ab", "b".
    EXPECT_EQ(std::vector<int32_t>(d, d + 4), (std::vector<int32_t>{3, 2, 0, 3}));
    // The operators with '%' come first, elements 1 and 5, and pctCount says how many there are.
    // The plain ones follow in byte order: "a" is 2, "ab" is 4 and "b" is 0.
    EXPECT_EQ(std::vector<int32_t>(o, o + 6), (std::vector<int32_t>{5, 1, 5, 2, 4, 0}));
    EXPECT_EQ(cache.c.pctCount, 2);
    EXPECT_EQ(t[0], kTokenTableEntries);
    // A table word is the one-based place, in the sorted order, of the first entry that begins
    // with that byte, and 0 means none. "a" is third, behind the two patterns. Operators use the
    // words from 1 and delimiters the words from 257.
    EXPECT_EQ(t[1 + 'a'], 3);
    EXPECT_EQ(t[1 + 'b'], 5);
    EXPECT_EQ(t[1 + 'x'], 0);  // only in an operator with '%'
    EXPECT_EQ(t[257 + ','], 1);
    EXPECT_EQ(t[257 + ';'], 2);
    // Four words are checked by value above, so a count of 4 shows that no other byte has an
    // entry.
    int32_t set = 0;
    for (int i = 1; i <= 512; ++i) set += t[i] != 0;
    EXPECT_EQ(set, 4);
    // Kept when it fits the lists.
    UHandle before = cache.c.tables;
    ASSERT_EQ(BuildTokenCache(delims.get(), ops.get(), &cache.c), noErr);
    // The same handle shows that the second call kept the cache instead of making a new one.
    EXPECT_EQ(cache.c.tables, before);
}

// A cache built for other lists is built again when its counts or entries
// do not fit; with equal counts and changed texts it stays inside the
// lists (the sanitizer build shows no read outside).
TEST(TokenScan, CacheReusedWithOtherLists) {
    List ops{"+", "-", "%d"}, shorter{"*"}, longer{"+", "-", "*", "/", "%s", "=="};
    Cache cache;
    using V = std::vector<Tok>;
    EXPECT_EQ(All("1+2", nullptr, ops.get(), false, &cache.c), (V{{"1", 2, 1}, {"+", 0, 2}, {"2", 2, -1}}));
    // The cache still holds three operators while this list has one, so it must be rebuilt; "1" is
    // now plain text with index -1.
    EXPECT_EQ(All("1*2", nullptr, shorter.get(), false, &cache.c), (V{{"1", -1, 1}, {"*", 0, 2}, {"2", -1, -1}}));
    EXPECT_EQ((*reinterpret_cast<int32_t**>(cache.c.opIndex))[0], 1);
    EXPECT_EQ(All("a==b/c", nullptr, longer.get(), false, &cache.c),
              (V{{"a", 4, 1}, {"==", 5, 3}, {"b", 4, 4}, {"/", 3, 5}, {"c", 4, -1}}));
    EXPECT_EQ((*reinterpret_cast<int32_t**>(cache.c.opIndex))[0], 6);

    // Entries past the lists, a table word that is not 512, a cut handle, a
    // '%' count past the operators: built again, same tokens.
    for (int bad = 0; bad < 5; ++bad) {
        ASSERT_EQ(BuildTokenCache(nullptr, ops.get(), &cache.c), noErr);
        // For these three operators the block reads 3, 2, 0, 1: the count, the pattern, then "+"
        // and "-". Each case spoils one thing, such as element 7 of a list of 3, or a table handle
        // cut to 400 bytes when 513 words are needed.
        int32_t* o = reinterpret_cast<int32_t*>(*cache.c.opIndex);
        int32_t* t = reinterpret_cast<int32_t*>(*cache.c.tables);
        switch (bad) {
            case 0: o[2] = 7; break;
            case 1: t[1 + '+'] = 9; break;
            case 2: t[0] = 256; break;
            case 3: DSSetHandleSize(cache.c.tables, 400); break;
            case 4: cache.c.pctCount = 4; break;
        }
        EXPECT_EQ(All("1+2", nullptr, ops.get(), false, &cache.c), (V{{"1", 2, 1}, {"+", 0, 2}, {"2", 2, -1}})) << bad;
        const int32_t* tw = reinterpret_cast<const int32_t*>(*cache.c.tables);
        EXPECT_EQ(tw[0], kTokenTableEntries) << bad;
        // No word may exceed the 3 sorted entries, so the 9 written by case 1 must be gone.
        for (int32_t i = 1; i <= kTokenTableEntries; ++i) EXPECT_LE(tw[i], 3) << bad;
        EXPECT_EQ(cache.c.pctCount, 1) << bad;
    }

    // Equal counts, other texts: the old order is used as it is.
    ASSERT_EQ(BuildTokenCache(nullptr, ops.get(), &cache.c), noErr);
    const char* texts[2] = {"a long operator text", "z"};
    for (int32_t i : {0, 1}) {
        // The old string is freed before its place is overwritten; the list's destructor later
        // frees the new one.
        DSDisposeHandle(reinterpret_cast<UHandle>(ops.At(i)));
        ops.At(i) = NewTestLStr(texts[i]);
    }
    // The sorted order and table still describe "+" and "-", so the exact tokens are not checked,
    // only that each index is -2, -1 or a place in the list of 3.
    for (const Tok& t : All("1+-2 a long operator text -", nullptr, ops.get(), false, &cache.c)) {
        EXPECT_GE(t.index, -2);
        EXPECT_LT(t.index, 3);
    }
}

TEST(TokenScan, TokenIntoTheStringsHandle) {
    LStrHandle s = NewTestLStr("alpha beta");
    int32_t offset = 6, index = 0;
    // The string is both the input and the place for the token. "beta" sits at bytes 6 to 9 of the
    // block that is cut to 4 bytes, so it has to be moved to the front before the block shrinks.
    ASSERT_EQ(ScanStringForTokens(s, nullptr, nullptr, &offset, 0, &s, &index, nullptr), noErr);
    EXPECT_EQ(TestLStrText(s), "beta");
    EXPECT_EQ(offset, -1);
    offset = 0;
    // Now the token is the whole text, so it is written over itself and must come out unchanged.
    ASSERT_EQ(ScanStringForTokens(s, nullptr, nullptr, &offset, 0, &s, &index, nullptr), noErr);
    EXPECT_EQ(TestLStrText(s), "beta");
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}

TEST(TokenScan, FailedAllocations) {
    List ops{"+", "%d"}, delims{","};
    LStrHandle s = NewTestLStr("1+2,3");
    // The cache: 2, all three handles null, nothing left behind.
    for (int succeed = 0; succeed < 4; ++succeed) {
        Cache cache;
        LStrHandle token = nullptr;
        int32_t offset = 0, index = 7;
        CountedMemory mem(succeed);
        MgErr err = ScanStringForTokens(s, delims.get(), ops.get(), &offset, 0, &token, &index, &cache.c);
        if (err != noErr) {
            EXPECT_EQ(err, mFullErr);
            EXPECT_EQ(cache.c.delimIndex, nullptr);
            EXPECT_EQ(cache.c.opIndex, nullptr);
            EXPECT_EQ(cache.c.tables, nullptr);
            EXPECT_EQ(index, kTokenNone);
            EXPECT_EQ(offset, -1);
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(token));
        // The handles are freed while mem still exists, so that its live count can be read below.
        DSDisposeHandle(cache.c.delimIndex);
        DSDisposeHandle(cache.c.opIndex);
        DSDisposeHandle(cache.c.tables);
        // Without this reset the Cache destructor would dispose the same handles a second time.
        cache.c = TokenCache{nullptr, nullptr, nullptr, 0};
        EXPECT_EQ(mem.Live(), 0) << succeed;
    }
    // The token: 2, its length 0.
    LStrHandle token = NewTestLStr("x"), longer = NewTestLStr("12345+2");
    int32_t offset = 0, index = 7;
    {
        // The inner block ends the memory failure before the handles are disposed.
        NoMemory none;
        EXPECT_EQ(ScanStringForTokens(longer, delims.get(), ops.get(), &offset, 0, &token, &index, nullptr), mFullErr);
    }
    DSDisposeHandle(reinterpret_cast<UHandle>(longer));
    // The old text must not remain after the error, where it could be taken for a token.
    EXPECT_EQ((*token)->cnt, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(token));
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}

TEST(TokenScan, SlotFromGeneratedCode) {
    EXPECT_EQ(gGenCodeCallbacks[568], reinterpret_cast<const void*>(&ScanStringForTokens));
    // The call passes every argument as one 32-bit word, so the variables it points to must lie at
    // low addresses, which the stack does not promise.
    uint8_t* low = static_cast<uint8_t*>(LowRegionAlloc(kLowPageSize, kLowData));
    // Zero bytes make a null token and an empty cache, the same start that Scan and Cache use.
    std::memset(low, 0, kLowPageSize);
    int32_t* offset = reinterpret_cast<int32_t*>(low);
    LStrHandle* token = reinterpret_cast<LStrHandle*>(low + 4);
    int32_t* index = reinterpret_cast<int32_t*>(low + 8);
    TokenCache* cache = reinterpret_cast<TokenCache*>(low + 16);
    LStrHandle s = NewTestLStr("n=42");
    List ops{"=", "%d"};
    *offset = 1;
    bool kept = false;
    // The words follow the parameter order of ScanStringForTokens; the zeros are the missing
    // delimiter list and the empty-token flag. From offset 1 of "n=42" the scan takes "=" and
    // stops at 2.
    EXPECT_EQ(CallSlotFromChunk(568, {Word(s), 0, Word(ops.get()), Word(offset), 0, Word(token),
                                      Word(index), Word(cache)},
                                &kept),
              0u);
    EXPECT_TRUE(kept);
    EXPECT_EQ(TestLStrText(*token), "=");
    EXPECT_EQ(*index, 0);
    EXPECT_EQ(*offset, 2);
    EXPECT_NE(cache->tables, nullptr);
    DSDisposeHandle(reinterpret_cast<UHandle>(*token));
    DSDisposeHandle(cache->delimIndex);
    DSDisposeHandle(cache->opIndex);
    DSDisposeHandle(cache->tables);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    // Freed last, because the token and cache handles disposed above are stored in this page.
    LowRegionFree(low);
}

}  // namespace
