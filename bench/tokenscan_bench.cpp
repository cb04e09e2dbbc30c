// The token scanner over 1 MB of expression text with 50 operators, with
// a token cache against without one: the cache finds the operators and
// delimiters that can start at a byte through its first-byte tables.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/exec/tokenscan.h"

namespace {

// 50 operators: two with '%' patterns and 48 plain ones of one to three bytes.
const std::vector<std::string>& Operators() {
    // The list is built on the first call and kept, so Text() and the operator array given to the
    // scanner come from the same strings.
    static const std::vector<std::string> ops = [] {
        // The two patterns must stay at indexes 0 and 1: Text() draws from index 2 upwards to
        // leave them out.
        std::vector<std::string> v = {"%d", "x%s"};
        const char* plain[] = {"+",  "-",  "*",  "/",  "%%", "^",  "&",  "|",  "~",  "!",  "=",  "<",
                               ">",  "(",  ")",  "[",  "]",  "{",  "}",  ":",  "?",  "@",  "#",  "$",
                               "==", "!=", "<=", ">=", "&&", "||", "<<", ">>", "+=", "-=", "*=", "/=",
                               "->", "::", "++", "--", "**", "//", "..", "...", "<<=", ">>=", "<=>", "!=="};
        for (const char* p : plain) v.push_back(p);
        return v;
    }();
    return ops;
}

ArrayHandle ListOf(const std::vector<std::string>& items) {
    // The block is a 4-byte count followed by one 4-byte handle per string, so 50 operators take
    // 204 bytes. This layout needs handles of 32 bits.
    ArrayHandle h = reinterpret_cast<ArrayHandle>(DSNewHClr(4 + 4 * static_cast<int32_t>(items.size())));
    (*h)->dimSize[0] = static_cast<int32_t>(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // Each string is a 4-byte length and its bytes with no terminator; "x%s" takes 7 bytes.
        UHandle s = DSNewHandle(4 + static_cast<int32_t>(items[i].size()));
        reinterpret_cast<LStr*>(*s)->cnt = static_cast<int32_t>(items[i].size());
        std::memcpy(*s + 4, items[i].data(), items[i].size());
        reinterpret_cast<UHandle*>(reinterpret_cast<uint8_t*>(*h) + 4)[i] = s;
    }
    return h;
}

LStrHandle Text() {
    static LStrHandle h = [] {
        // The fixed seed gives the same text in each run, so timings can be compared between runs.
        std::mt19937 rng(568);
        std::string s;
        const char* words[] = {"alpha", "beta", "gamma", "x1", "y2", "value", "count", "i", "j"};
        // The size is tested before a piece is added, so the text can end a few bytes past
        // 1,048,576.
        while (s.size() < (1u << 20)) {
            switch (rng() % 4) {
                case 0: s += words[rng() % 9]; break;
                case 1: s += std::to_string(rng() % 100000); break;
                // Values 2 and 3 both land here, so about half the pieces are operators. The index
                // runs from 2 to 49, which needs exactly 48 plain operators.
                default: s += Operators()[2 + rng() % 48]; break;
            }
            // About two pieces in three get no space after them, so many tokens end only where an
            // operator or another piece begins.
            if (rng() % 3 == 0) s += ' ';
        }
        UHandle t = DSNewHandle(4 + static_cast<int32_t>(s.size()));
        reinterpret_cast<LStr*>(*t)->cnt = static_cast<int32_t>(s.size());
        std::memcpy(*t + 4, s.data(), s.size());
        return reinterpret_cast<LStrHandle>(t);
    }();
    return h;
}

void Tokenise(benchmark::State& state, bool cached) {
    ArrayHandle ops = ListOf(Operators()), delims = ListOf({" ", "\t"});
    LStrHandle text = Text();
    // The cache lives outside the timed loop, so what one pass leaves in it serves the next.
    TokenCache cache{nullptr, nullptr, nullptr, 0};
    LStrHandle token = nullptr;
    int64_t tokens = 0;
    for (auto _ : state) {
        int32_t offset = 0, index = 0;
        // A negative offset ends the pass. The call that sets it is counted as a token too.
        while (offset >= 0) {
            ScanStringForTokens(text, delims, ops, &offset, 0, &token, &index, cached ? &cache : nullptr);
            ++tokens;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (*text)->cnt);
    state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
    DSDisposeHandle(reinterpret_cast<UHandle>(token));
    DSDisposeHandle(cache.delimIndex);
    DSDisposeHandle(cache.opIndex);
    DSDisposeHandle(cache.tables);
}

void BM_TokenScanCached(benchmark::State& state) { Tokenise(state, true); }
void BM_TokenScanUncached(benchmark::State& state) { Tokenise(state, false); }

BENCHMARK(BM_TokenScanCached);
BENCHMARK(BM_TokenScanUncached);

}  // namespace
