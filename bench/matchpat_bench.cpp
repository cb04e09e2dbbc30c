// Match Pattern against glibc's regexec on a class run that never finds
// its end (1 MB of lower-case words and blanks, no digit), and a pattern
// that backtracks through five quantifiers against one that has one.
#include <benchmark/benchmark.h>
#include <regex.h>

#include <random>
#include <string>

#include "mgsource/memory.h"
#include "qvsource/exec/matchpat.h"

namespace {

// Built once from a fixed seed, so both benchmarks that use it search identical text. The loop can
// overshoot by up to 9 characters, and the resize cuts the text to exactly 1 MB.
const std::string& Words() {
    static const std::string text = [] {
        std::mt19937 rng(569);
        std::string s;
        while (s.size() < (1u << 20)) {
            int len = 1 + static_cast<int>(rng() % 9);
            for (int i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 26);
            s += ' ';
        }
        s.resize(1u << 20);
        return s;
    }();
    return text;
}

// The caller owns the handle and disposes of it, as Search does.
LStrHandle Compile(const std::string& pattern) {
    LStrHandle h = nullptr;
    CompileMatchPattern(static_cast<int32_t>(pattern.size()), reinterpret_cast<const uint8_t*>(pattern.data()), &h);
    return h;
}

// Both start at 0, and a miss must leave start at -1. The check after the loop looks at the last
// pass, so a pattern that matched, or a search that never set start, is reported as an error and
// not as a time.
void Search(benchmark::State& state, const std::string& pattern, const std::string& text) {
    LStrHandle h = Compile(pattern);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(text.data());
    int32_t start = 0, end;
    for (auto _ : state) {
        FindMatchPattern(h, in, static_cast<int32_t>(text.size()), 0, &start, &end);
        benchmark::DoNotOptimize(start);
    }
    if (start != -1) state.SkipWithError("matched");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

void BM_MatchPatternClassRun(benchmark::State& state) { Search(state, "[a-z]+[0-9]", Words()); }

void BM_RegexecClassRun(benchmark::State& state) {
    regex_t re;
    // Without REG_EXTENDED the plus sign would be an ordinary character and not a quantifier.
    regcomp(&re, "[a-z]+[0-9]", REG_EXTENDED);
    const std::string& text = Words();
    int r = 0;
    for (auto _ : state) {
        regmatch_t m;
        // regexec stops at the terminating zero. The text holds only letters and blanks, so it
        // covers the same bytes that Search passes by length.
        r = regexec(&re, text.c_str(), 1, &m, 0);
        benchmark::DoNotOptimize(r);
    }
    if (r != REG_NOMATCH) state.SkipWithError("matched");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    regfree(&re);
}

// 102,400 letters and no 'b', so both star patterns fail at every start.
const std::string& As() {
    static const std::string s(100 * 1024, 'a');
    return s;
}
void BM_MatchPatternFiveStars(benchmark::State& state) { Search(state, "a*a*a*a*a*b", As()); }
void BM_MatchPatternOneStar(benchmark::State& state) { Search(state, "a*b", As()); }

BENCHMARK(BM_MatchPatternClassRun);
BENCHMARK(BM_RegexecClassRun);
BENCHMARK(BM_MatchPatternFiveStars);
BENCHMARK(BM_MatchPatternOneStar);

}  // namespace
