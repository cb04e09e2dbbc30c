// UnFlattenFromXMLString of a 10,000-element DBL array in the writer's
// form, next to the plainest reading of the same text in the same run: a
// strstr for each "<Val>" and a strtod after it. The text has no blanks,
// so a blank search that ran past its tag would show here.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/xmlunflatten.h"

namespace {

constexpr int32_t kElems = 10000;
const uint8_t kArrayOfDBL[] = {14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x0A, 0};

std::string ArrayText() {
    std::string t = "<Array>\r\n<Name></Name>\r\n<Dimsize>" + std::to_string(kElems) + "</Dimsize>\r\n";
    char line[64];
    for (int32_t i = 0; i < kElems; ++i) {
        snprintf(line, sizeof line, "<Val>%.5f</Val>\r\n", (i - 5000) * 1.37);
        t += "<DBL>\r\n<Name></Name>\r\n";
        t += line;
        t += "</DBL>\r\n";
    }
    return t + "</Array>\r\n";
}

void BM_UnFlattenFromXMLStringDBLArray(benchmark::State& st) {
    std::string text = ArrayText();
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(text.size()) + 4));
    (*s)->cnt = static_cast<int32_t>(text.size());
    memcpy((*s)->str, text.data(), text.size());
    const TD* td = kArrayOfDBL;
    uint8_t data[4] = {};
    for (auto _ : st) {
        if (UnFlattenFromXMLString(s, &td, 0, data, 0)) st.SkipWithError("read failed");
        benchmark::ClobberMemory();
    }
    DisposeData(kArrayOfDBL, data, data + 4);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    st.SetItemsProcessed(st.iterations() * kElems);
}
BENCHMARK(BM_UnFlattenFromXMLStringDBLArray);

void BM_StrstrStrtodDBL(benchmark::State& st) {
    std::string text = ArrayText();
    double* out = static_cast<double*>(malloc(sizeof(double) * kElems));
    for (auto _ : st) {
        const char* p = text.c_str();
        int32_t n = 0;
        while ((p = strstr(p, "<Val>")) != nullptr && n < kElems) {
            char* end;
            out[n++] = strtod(p + 5, &end);
            p = end;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    free(out);
    st.SetItemsProcessed(st.iterations() * kElems);
}
BENCHMARK(BM_StrstrStrtodDBL);

}  // namespace
