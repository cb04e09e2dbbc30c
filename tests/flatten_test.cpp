// The flattened form: writer bytes against the independent encoder
// (tests/flatdata.py), both readers over them, truncated and hostile input,
// the older Boolean arrays, unions, allocation failures and the string
// entry points.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/bytestream.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/tdvalidate.h"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// A value of a TD in its own zero-filled block, initialised, disposed at the end.
struct Value {
    explicit Value(const TD* t, bool init = true) : td(t), data(std::max(DataSize(t), 1) + 8, 0) {
        if (init) {
            EXPECT_EQ(InitData(td, data.data()), 0);
        }
    }
    ~Value() { DisposeData(td, data.data(), data.data() + DataSize(td)); }
    Bytes Flat(int32_t flags = 0) const {
        Bytes out(static_cast<size_t>(FlatSizeEx(td, data.data(), flags)) + 64, 0xEE);
        uint8_t* end = FlattenDataEx(out.data(), td, data.data(), flags);
        EXPECT_EQ(end - out.data(), FlatSizeEx(td, data.data(), flags));
        out.resize(static_cast<size_t>(end - out.data()));
        return out;
    }
    uint8_t* Ptr() { return data.data(); }
    const TD* td;
    Bytes data;
};

// The read routine over a memory stream; past its end the stream's error.
MgErr StreamRead(void* dst, int32_t count, void* ctx) {
    auto* s = static_cast<MemByteStream*>(ctx);
    if (!dst) return s->Skip(count) ? noErr : fEOF;
    int32_t got = 0;
    MgErr err = s->ReadBytes(count, &got, dst);
    return err ? err : (got < count ? fEOF : noErr);
}
MgErr StreamEnsure(void* ctx, int32_t count) {
    return static_cast<MemByteStream*>(ctx)->ByteStreamRemaining() >= count ? noErr : fEOF;
}
struct EnsureHook {
    EnsureHook() { SetFEnsureBytesLeftHook(StreamEnsure); }
    ~EnsureHook() { SetFEnsureBytesLeftHook(nullptr); }
};

// A routine that hands out bytes and fails with 6 at byte k.
struct FailAt {
    const uint8_t* p;
    int32_t left;
};
MgErr FailingRead(void* dst, int32_t count, void* ctx) {
    auto* f = static_cast<FailAt*>(ctx);
    if (count > f->left) return fIOErr;
    if (dst) memcpy(dst, f->p, static_cast<size_t>(count));
    f->p += count;
    f->left -= count;
    return noErr;
}

// Reports through the fatal path are counted, not fatal.
int gReports = 0;
void CountReport(const char*) { ++gReports; }
struct ReportCounter {
    ReportCounter() {
        gReports = 0;
        DBSetFatalHook(CountReport);
    }
    ~ReportCounter() { DBSetFatalHook(nullptr); }
};

// Values holding a null path: the path reader takes a null path into no
// path only, and the routine reader only the tagged form of a path.
bool HoldsNullPath(const std::string& name) { return name == "path_null" || name == "cluster_nested_empty"; }

bool Structured(const TD* td) {
    for (;;) {
        if (TDCode(td) == tc::Named) td = TDNamedInner(td).Get();
        else if (TDCode(td) == tc::WDT) td = td + 6;
        else break;
    }
    switch (TDCode(td)) {
        case tc::String:
        case tc::AZHandle:
        case tc::Path:
        case tc::String33:
        case tc::DAQChannel:
        case tc::Array:
        case tc::Cluster:
        case tc::Union: return true;
        default: return false;
    }
}

struct Case {
    std::string name;
    Bytes td;
    std::vector<std::pair<int32_t, Bytes>> lines;  // writer flags, bytes
    int32_t readFlags = 0;
};

const std::vector<Case>& EncoderCases() {
    static const std::vector<Case> cases = [] {
        std::vector<Case> out;
        int status = 0;
        std::string text = RunCommand("python3 " FLATDATA_PY, &status);
        std::string flags = RunCommand("python3 " FLATDATA_PY " --readflags", &status);
        std::map<std::string, size_t> index;
        std::istringstream in(text);
        std::string word, name, f, td, bytes;
        while (in >> word >> name >> f >> td >> bytes) {
            if (!index.count(name)) {
                index[name] = out.size();
                out.push_back({name, Hex(td), {}, 0});
            }
            out[index[name]].lines.push_back({static_cast<int32_t>(std::stoul(f, nullptr, 16)), Hex(bytes)});
        }
        std::istringstream rf(flags);
        while (rf >> word >> name >> f)
            if (index.count(name)) out[index[name]].readFlags = static_cast<int32_t>(std::stoul(f, nullptr, 16));
        return out;
    }();
    return cases;
}

class FlattenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HavePython()) GTEST_SKIP() << "python3 is needed for the independent encoder";
        ASSERT_GT(EncoderCases().size(), 50u);
    }
};

// ---- writer and readers against the independent encoder ----

TEST_F(FlattenTest, WriterBytesMatchTheEncoderAndBothReadersReadThem) {
    for (const Case& c : EncoderCases()) {
        SCOPED_TRACE(c.name);
        const TD* td = c.td.data();
        const Bytes& first = c.lines[0].second;
        bool zeroFilled = HoldsNullPath(c.name);
        Value v(td, !zeroFilled);
        ASSERT_EQ(UnFlatten(first.data(), 0, td, v.Ptr(), static_cast<int32_t>(first.size()), c.readFlags),
                  static_cast<int32_t>(first.size()));
        for (const auto& [flags, bytes] : c.lines) {
            SCOPED_TRACE(flags);
            EXPECT_EQ(v.Flat(flags), bytes);
        }
        // A fixed destination read as variable, and refnums passed over,
        // consume the same bytes.
        for (int32_t extra : {static_cast<int32_t>(kFlatVariableArrays), static_cast<int32_t>(kFlatSkipRefnums)}) {
            Value w(td, !zeroFilled);
            EXPECT_EQ(UnFlatten(first.data(), 0, td, w.Ptr(), static_cast<int32_t>(first.size()), c.readFlags | extra),
                      static_cast<int32_t>(first.size()));
        }
        if (zeroFilled) continue;  // the routine reader takes the tagged path form only
        Value r(td);
        Bytes copy = first;
        MemByteStream s(copy.data(), static_cast<int32_t>(copy.size()));
        ASSERT_EQ(UnFlattenReadData(td, r.Ptr(), StreamRead, &s, c.readFlags), 0);
        EXPECT_EQ(s.ByteStreamRemaining(), 0);
        EXPECT_EQ(r.Flat(c.lines[0].first), first);
    }
}

TEST_F(FlattenTest, NativeOrderIsReadWithFlag0x10) {
    B td = Clu({I16(), I32(), DBL(), Str(), Arr(U16(), {-1})});
    Bytes native = Raw({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 2, 0, 0, 0, 'h', 'i',
                        2, 0, 0, 0, 1, 0, 2, 0});
    Value v(P(td));
    ASSERT_EQ(UnFlatten(native.data(), 0, P(td), v.Ptr(), static_cast<int32_t>(native.size()), kFlatNativeOrder),
              static_cast<int32_t>(native.size()));
    Bytes big = Raw({0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i',
                     0, 0, 0, 2, 0, 1, 0, 2});
    EXPECT_EQ(v.Flat(), big);
}

// ---- truncated input ----

TEST_F(FlattenTest, EveryTruncatedPrefixIsAnOverrunWithinTheBuffer) {
    for (const Case& c : EncoderCases()) {
        SCOPED_TRACE(c.name);
        const TD* td = c.td.data();
        const Bytes& full = c.lines[0].second;
        if (c.lines[0].first != 0 && c.lines[0].first != kFlatVoidRefnums) continue;
        for (size_t k = 0; k < full.size(); ++k) {
            SCOPED_TRACE(k);
            // Exactly k bytes on the heap: a read past them is a sanitizer finding.
            std::unique_ptr<uint8_t[]> prefix(new uint8_t[k ? k : 1]);
            memcpy(prefix.get(), full.data(), k);
            int32_t kk = static_cast<int32_t>(k);
            {
                Value v(td, !HoldsNullPath(c.name));
                int32_t r = UnFlattenChecked(prefix.get(), 0, td, v.Ptr(), kk, c.readFlags);
                EXPECT_GT(r, kk);
                if (Structured(td)) {
                    EXPECT_EQ(r, kk + 1);
                }
                v.Flat(c.lines[0].first);  // what is left is a valid value
            }
            if (HoldsNullPath(c.name)) continue;
            {
                Value v(td);
                MemByteStream s(prefix.get(), kk);
                EXPECT_NE(UnFlattenReadDataChecked(td, v.Ptr(), StreamRead, &s, c.readFlags), 0);
                v.Flat(c.lines[0].first);
            }
            {
                Value v(td);
                FailAt f{full.data(), kk};
                EXPECT_EQ(UnFlattenReadDataChecked(td, v.Ptr(), FailingRead, &f, c.readFlags), fIOErr);
            }
        }
    }
}

// ---- hostile input ----

TEST(FlattenHostile, HugeCountsAreOverrunsThatMakeNoHandle) {
    B clusters = Arr(Clu({Arr(I32()), Arr(Str())}));
    B strings = Str();
    B bytes = Arr(U8());
    B bigElems = Arr(DBL());
    struct Hostile {
        const B* td;
        Bytes input;
    } inputs[] = {
        {&clusters, Raw({0x0F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0})},
        {&strings, Raw({0x7F, 0xFF, 0xFF, 0xF0, 'a', 'b', 'c', 'd'})},
        {&bytes, Raw({0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4})},
        {&bigElems, Raw({0x00, 0x10, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8})},
    };
    EnsureHook ensure;
    for (const Hostile& h : inputs) {
        const TD* td = P(*h.td);
        uint8_t data[8] = {};
        int32_t n = static_cast<int32_t>(h.input.size());
        {
            CountedMemory counted;
            EXPECT_EQ(UnFlatten(h.input.data(), 0, td, data, n, 0), n + 1);
            EXPECT_EQ(counted.Live(), 0);
        }
        {
            CountedMemory counted;
            Bytes copy = h.input;
            MemByteStream s(copy.data(), n);
            EXPECT_NE(UnFlattenReadData(td, data, StreamRead, &s, 0), 0);
            EXPECT_EQ(counted.Live(), 0);
        }
        EXPECT_EQ(memcmp(data, "\0\0\0\0\0\0\0\0", 8), 0);
    }
}

TEST(FlattenHostile, ReadersFedFromOutsideAreBoundedInTimeMemoryAndDepth) {
    // Depth: a TD from outside nests at most kTDMaxDepth levels.
    B deep = I32();
    for (int i = 0; i < kTDMaxDepth + 1; ++i) deep = Clu({deep});
    EXPECT_NE(TDValidate(P(deep), static_cast<int64_t>(deep.size()), kTDNativeOrder, 0x06108004, 1), 0);

    // Time and memory: a megabyte of noise against a TD of nested arrays,
    // at every offset of a sample of them.
    B td = Clu({Arr(Clu({Arr(U16(), {-1, -1}), Str(), Arr(Void())})), Arr(Bool(), {-1, -1}), Str()});
    ASSERT_EQ(TDValidate(P(td), static_cast<int64_t>(td.size()), kTDNativeOrder, 0x06108004, 1), 0);
    Bytes noise(1 << 20);
    uint32_t x = 12345;
    for (auto& b : noise) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
        if ((x >> 8) % 5 == 0) b = 0;
    }
    double start = ThreadCpuSeconds();
    EnsureHook ensure;
    for (size_t off = 0; off < noise.size(); off += 4099) {
        for (int32_t flags : {0, static_cast<int32_t>(kFlatOldBoolean)}) {
            Value v(P(td));
            MemStats before{};
            DSMemStats(&before);
            int32_t rem = static_cast<int32_t>(noise.size() - off);
            int32_t r = UnFlattenChecked(noise.data() + off, 0, P(td), v.Ptr(), rem, flags);
            MemStats after{};
            DSMemStats(&after);
            // What is kept is at most a small multiple of what was read.
            EXPECT_LE(static_cast<int64_t>(after.allocTotal) - before.allocTotal, 64LL * std::min(r, rem) + 4096);
            MemByteStream s(noise.data() + off, rem);
            Value w(P(td));
            UnFlattenReadDataChecked(P(td), w.Ptr(), StreamRead, &s, flags);
        }
    }
    EXPECT_LT(ThreadCpuSeconds() - start, 20.0);
}

// Four bytes declaring 2^31 - 1 elements that take neither memory nor
// bytes read back and write again at once, not one by one.
TEST(FlattenHostile, ElementsOfNothingAreNotWalkedOneByOne) {
    B td = Arr(Clu({Void()}));
    uint8_t in[4] = {0x7F, 0xFF, 0xFF, 0xFF};
    double start = ThreadCpuSeconds();
    Value v(P(td));
    ASSERT_EQ(UnFlattenChecked(in, 0, P(td), v.Ptr(), 4, 0), 4);
    EXPECT_EQ(FlatSizeEx(P(td), v.Ptr(), 0), 4);
    std::vector<uint8_t> out(4);
    EXPECT_EQ(FlattenDataEx(out.data(), P(td), v.Ptr(), 0), out.data() + 4);
    EXPECT_EQ(out, std::vector<uint8_t>(in, in + 4));
    EXPECT_LT(ThreadCpuSeconds() - start, 5.0);
}

// Fixed dimensions whose flattened sizes lie far beyond the destination's
// hold no element (a size of 0 elsewhere): the indices only in the data
// are read at once, whatever their number. Before, each took a step of
// the walk (2^30 for 8 bytes), so these clusters kept a reader for minutes.
TEST(FlattenHostile, FixedDimensionsReadIndicesOnlyInTheDataAtOnce) {
    struct Case {
        std::vector<int32_t> dims, flat, clipped;
    } cases[] = {
        {{2, 0}, {0x3FFFFFFF, 0}, {2, 0}},
        {{1024, 1024, 0}, {1024, 1 << 18, 0}, {1024, 1024, 0}},
    };
    EnsureHook ensure;
    for (const Case& c : cases) {
        B td = Clu(std::vector<B>(64, Arr(I32(), c.dims)));
        ASSERT_FALSE(FlatTDRefused(P(td)));
        Bytes in;
        for (int k = 0; k < 64; ++k)
            for (int32_t d : c.flat) in = Cat({in, Raw({d >> 24 & 0xFF, d >> 16 & 0xFF, d >> 8 & 0xFF, d & 0xFF})});
        int32_t n = static_cast<int32_t>(in.size());
        auto readBoth = [&] {
            Value v(P(td));
            UnFlatten(in.data(), 0, P(td), v.Ptr(), n, 0);
            MemByteStream s(in.data(), n);
            Value w(P(td));
            UnFlattenReadData(P(td), w.Ptr(), StreamRead, &s, 0);
        };
        ASSERT_TRUE(EndsInChild(readBoth)) << c.dims.size();
        Value v(P(td)), w(P(td));
        EXPECT_EQ(UnFlatten(in.data(), 0, P(td), v.Ptr(), n, 0), n);
        MemByteStream s(in.data(), n);
        EXPECT_EQ(UnFlattenReadData(P(td), w.Ptr(), StreamRead, &s, 0), 0);
        for (Value* x : {&v, &w}) {
            for (int k = 0; k < 64; ++k) {
                ArrayHandle h;
                memcpy(&h, x->Ptr() + 4 * k, 4);
                ASSERT_NE(h, nullptr);
                EXPECT_EQ(std::vector<int32_t>((*h)->dimSize, (*h)->dimSize + c.dims.size()), c.clipped) << k;
            }
        }
    }
}

// A variable array whose elements preallocate: its count asks for their
// preallocated parts, which no byte of the data pays for. One read may
// make no more of them than a TD from outside may preallocate, counted
// over nested arrays too; before, 68 bytes made the reader ask for 1 GiB.
TEST(FlattenHostile, PreallocatedElementsAreBoundedPerRead) {
    auto count = [](int32_t n) { return Raw({n >> 24 & 0xFF, n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF}); };
    const Bytes none = Raw({0, 0, 0, 0});
    B strings = Arr(Str(0x03FFFFF0));
    B clusters = Arr(Clu({Str(0x03FFFFF0), I32()}));
    B nested = Arr(Clu({Arr(Str(0x003FFFF0))}));  // 17 x 4 MiB
    Bytes sixteen = count(16), pairs = count(16), outer = count(17);
    for (int i = 0; i < 16; ++i) sixteen = Cat({sixteen, none}), pairs = Cat({pairs, none, none});
    for (int i = 0; i < 17; ++i) outer = Cat({outer, count(1), none});
    struct Case {
        const B* td;
        const Bytes* in;
        size_t largest;  // no block above this is asked for
    } cases[] = {{&strings, &sixteen, 4096}, {&clusters, &pairs, 4096}, {&nested, &outer, (4u << 20) + 64}};
    EnsureHook ensure;
    for (const Case& c : cases) {
        const TD* td = P(*c.td);
        ASSERT_FALSE(FlatTDRefused(td));
        int32_t n = static_cast<int32_t>(c.in->size());
        for (int routine = 0; routine < 2; ++routine) {
            SCOPED_TRACE(routine);
            CountedMemory counted;
            {
                Value v(td);
                if (routine) {
                    Bytes copy = *c.in;
                    MemByteStream s(copy.data(), n);
                    EXPECT_EQ(UnFlattenReadDataChecked(td, v.Ptr(), StreamRead, &s, 0), mgArgErr);
                } else {
                    EXPECT_EQ(UnFlattenChecked(c.in->data(), 0, td, v.Ptr(), n, 0), n + 1);
                }
            }
            EXPECT_LE(counted.Largest(), c.largest);
            EXPECT_EQ(counted.Live(), 0);
        }
    }
    // One element preallocating 4 KB is a value like any other.
    B small = Arr(Str(4096));
    Bytes one = Cat({count(1), count(2), Raw({'h', 'i'})});
    Value v(P(small));
    ASSERT_EQ(UnFlatten(one.data(), 0, P(small), v.Ptr(), 10, 0), 10);
    EXPECT_EQ(v.Flat(), one);
    MemByteStream s(one.data(), 10);
    Value w(P(small));
    ASSERT_EQ(UnFlattenReadData(P(small), w.Ptr(), StreamRead, &s, 0), 0);
    EXPECT_EQ(w.Flat(), one);
}

// ---- the older Boolean arrays ----

TEST(FlattenOldBooleans, PackedArraysAgreeOnTheirWords) {
    struct Dims {
        std::vector<int32_t> sizes;
        int32_t words;
    } cases[] = {{{3, 20}, 6}, {{1, 17}, 2}};
    for (const Dims& d : cases) {
        B td = Arr(Leaf(tc::OldBoolean), {-1, -1});
        int32_t header = AlignDatum(P(td) + 6 + 8, 8);
        int32_t bytes = header + 2 * d.words;
        UHandle h = DSNewHClr(bytes);
        ASSERT_NE(h, nullptr);
        memcpy(*h, d.sizes.data(), 8);
        for (int32_t i = 0; i < 2 * d.words; ++i) (*h)[header + i] = static_cast<uint8_t>(0x30 + i);
        uint8_t data[4];
        memcpy(data, &h, 4);
        ASSERT_EQ(FlatSize(P(td), data), 8 + 2 * d.words);
        Bytes flat(static_cast<size_t>(8 + 2 * d.words));
        ASSERT_EQ(FlattenData(flat.data(), P(td), data) - flat.data(), 8 + 2 * d.words);
        // Both readers take the same words into a handle that holds them.
        uint8_t back[4] = {};
        ASSERT_EQ(UnFlatten(flat.data(), 0, P(td), back, static_cast<int32_t>(flat.size()), 0),
                  static_cast<int32_t>(flat.size()));
        UHandle got;
        memcpy(&got, back, 4);
        ASSERT_GE(DSGetHandleSize(got), bytes);
        EXPECT_EQ(memcmp(*got, *h, static_cast<size_t>(bytes)), 0);
        uint8_t viaRoutine[4] = {};
        MemByteStream s(flat.data(), static_cast<int32_t>(flat.size()));
        ASSERT_EQ(UnFlattenReadData(P(td), viaRoutine, StreamRead, &s, 0), 0);
        memcpy(&got, viaRoutine, 4);
        EXPECT_EQ(memcmp(*got, *h, static_cast<size_t>(bytes)), 0);
        DisposeData(P(td), back, back + 4);
        DisposeData(P(td), viaRoutine, viaRoutine + 4);
        DSDisposeHandle(h);
    }
}

// An array of no dimension holds one element but has no packed word count:
// in the packed forms it reads as an overrun and writes no word, as its
// size says (before, a reader copied -2 bytes and the writer wrote a word
// past the size it had given).
TEST(FlattenOldBooleans, ArraysOfNoDimensionHaveNoPackedWords) {
    EnsureHook ensure;
    for (const B& td : {Arr(Leaf(tc::OldBoolean), {}), Arr(Bool(), {})}) {
        SCOPED_TRACE(testing::PrintToString(td));
        int32_t flags = TDCode(P(td) + 6) == tc::Boolean ? kFlatOldBoolean : 0;
        Bytes in = Raw({0x80, 0, 0x80, 0});
        Value v(P(td));
        EXPECT_EQ(UnFlatten(in.data(), 0, P(td), v.Ptr(), 4, flags), 5);
        MemByteStream s(in.data(), 4);
        Value w(P(td));
        EXPECT_EQ(UnFlattenReadData(P(td), w.Ptr(), StreamRead, &s, flags), mgArgErr);
    }
    // A value of one Boolean, written in the older form: no word.
    B td = Arr(Bool(), {});
    Value v(P(td));
    UHandle h = DSNewHClr(1);
    (*h)[0] = 1;
    memcpy(v.Ptr(), &h, 4);
    EXPECT_EQ(FlatSizeEx(P(td), v.Ptr(), kFlatOldBoolean), 0);
    EXPECT_EQ(v.Flat(kFlatOldBoolean), Bytes{});
}

// ---- unions ----

TEST(FlattenUnions, SelectedElementThroughWriterAndBothReaders) {
    B td = Make(tc::Union, Cat({W16(2), Clu({I16(), DBL()}), Clu({I16(), I32()})}));
    ASSERT_EQ(DataSize(P(td)), 10);
    uint8_t data[10] = {1, 0, 0x78, 0x56, 0x34, 0x12};  // element 1: {1, 0x12345678}
    Bytes want = Raw({0, 1, 0x12, 0x34, 0x56, 0x78});
    ASSERT_EQ(FlatSize(P(td), data), 6);
    Bytes flat(6);
    ASSERT_EQ(FlattenData(flat.data(), P(td), data) - flat.data(), 6);
    EXPECT_EQ(flat, want);
    uint8_t back[10] = {};
    EXPECT_EQ(UnFlatten(flat.data(), 0, P(td), back, 6, 0), 6);
    EXPECT_EQ(memcmp(back, data, 6), 0);
    uint8_t viaRoutine[10] = {};
    MemByteStream s(flat.data(), 6);
    EXPECT_EQ(UnFlattenReadData(P(td), viaRoutine, StreamRead, &s, 0), 0);
    EXPECT_EQ(memcmp(viaRoutine, data, 6), 0);

    // A selector outside the elements: nothing in memory is written, and
    // in the input it is malformed.
    uint8_t bad[10] = {5, 0};
    EXPECT_EQ(FlatSize(P(td), bad), 0);
    EXPECT_EQ(FlattenData(flat.data(), P(td), bad), flat.data());
    Bytes badIn = Raw({0, 5, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(UnFlatten(badIn.data(), 0, P(td), back, 10, 0), 11);
    MemByteStream s2(badIn.data(), 10);
    EXPECT_EQ(UnFlattenReadData(P(td), back, StreamRead, &s2, 0), mgArgErr);
}

// ---- allocation failures ----

TEST(FlattenFailures, EveryFailedAllocationLeavesAValidEmptyValueAndNoLeak) {
    B td = Clu({Str(), Arr(Clu({Str(), Arr(I32(), {-1, -1}), Make(tc::AZHandle, W16(0))})), Arr(Str(5)), Str(static_cast<int32_t>(0x80000003u))});
    // A nested value, flattened by hand: "ab"; two elements; two preallocated strings; bounded string.
    Bytes flat = Cat({Raw({0, 0, 0, 2, 'a', 'b', 0, 0, 0, 2}),
                      Raw({0, 0, 0, 1, 'x', 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 1, 9}),
                      Bytes(16, 0),
                      Raw({0, 0, 0, 2, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 1, 'z'}), Raw({0, 0, 0, 1, 'q'})});
    Bytes want;
    {
        Value v(P(td));
        ASSERT_EQ(UnFlatten(flat.data(), 0, P(td), v.Ptr(), static_cast<int32_t>(flat.size()), 0),
                  static_cast<int32_t>(flat.size()));
        want = v.Flat();
    }
    EnsureHook ensure;
    for (int routine = 0; routine < 2; ++routine) {
        bool done = false;
        for (int n = 0; !done && n < 200; ++n) {
            SCOPED_TRACE(n);
            {
                CountedMemory counted(n);
                Value v(P(td), false);
                Bytes copy = flat;
                MemByteStream st(copy.data(), static_cast<int32_t>(copy.size()));
                int32_t len = static_cast<int32_t>(flat.size());
                bool ok = InitData(P(td), v.Ptr()) == 0;
                if (ok)
                    ok = routine ? UnFlattenReadDataChecked(P(td), v.Ptr(), StreamRead, &st, 0) == 0
                                 : UnFlattenChecked(flat.data(), 0, P(td), v.Ptr(), len, 0) == len;
                done = ok;
                if (!ok) {
                    EXPECT_GE(FlatSize(P(td), v.Ptr()), 0);  // a valid value remains
                }
                DisposeData(P(td), v.Ptr(), v.Ptr() + DataSize(P(td)));
                EXPECT_EQ(counted.Live(), 0);
            }
            if (done) {
                Value w(P(td));
                ASSERT_EQ(UnFlatten(flat.data(), 0, P(td), w.Ptr(), static_cast<int32_t>(flat.size()), 0),
                          static_cast<int32_t>(flat.size()));
                EXPECT_EQ(w.Flat(), want);
            }
        }
        EXPECT_TRUE(done);
    }
}

// ---- round trips and entry points ----

TEST(FlattenRoundTrip, EveryBuiltInTDFlattensReadsAndFlattensAgain) {
    int tried = 0;
    for (int32_t slot = 0; slot < kBuiltinTDCount; ++slot) {
        const TD* td = BuiltinTDs[slot];
        if (!td || FlatTDRefused(td)) continue;
        SCOPED_TRACE(slot);
        // OLE variants read back in the older form only.
        int32_t flags = kFlatVoidRefnums | kFlatSkipRefnums | (TDCode(td) == tc::OleVariant ? kFlatOldVariant : 0);
        Value v(td);
        Bytes a = v.Flat(flags);
        Value w(td);
        ASSERT_EQ(UnFlatten(a.data(), 0, td, w.Ptr(), static_cast<int32_t>(a.size()), flags),
                  static_cast<int32_t>(a.size()));
        EXPECT_EQ(w.Flat(flags), a);
        MemByteStream s(a.data(), static_cast<int32_t>(a.size()));
        Value r(td);
        ASSERT_EQ(UnFlattenReadData(td, r.Ptr(), StreamRead, &s, flags), 0);
        EXPECT_EQ(r.Flat(flags), a);
        ++tried;
    }
    EXPECT_GT(tried, 300);
}

TEST(FlattenEntryPoints, StringsHandlesAndPieces) {
    B td = Clu({I32(), Str()});
    const TD* block = P(td);
    uint8_t data[8] = {};
    int32_t one = 1;
    memcpy(data, &one, 4);
    LStrHandle text = nullptr;
    ASSERT_EQ(CopyString(nullptr, &text), 0);
    memcpy(data + 4, &text, 4);
    LStrHandle s = nullptr;
    ASSERT_EQ(FlattenToString(&s, &block, 0, data, 0), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*s)->cnt, 8);
    EXPECT_EQ(Bytes((*s)->str, (*s)->str + 8), Raw({0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(FlattenIntoString(nullptr, &block, 0, data, 0), 0);
    UHandle az = FlattenToNewHandle(nullptr, P(td), data, 0);
    ASSERT_NE(az, nullptr);
    EXPECT_EQ(AZGetHandleSize(az), 8);
    AZDisposeHandle(az);

    // A string shorter than the value: 1, and the data left empty.
    uint8_t back[8] = {};
    (*s)->cnt = 6;
    EXPECT_EQ(UnFlattenFromString(s, &block, 0, back, 0), 1);
    LStrHandle left;
    memcpy(&left, back + 4, 4);
    EXPECT_TRUE(!left || (*left)->cnt == 0);
    (*s)->cnt = 8;
    EXPECT_EQ(UnFlattenFromString(s, &block, 0, back, 0), 0);
    EXPECT_EQ(memcmp(back, data, 4), 0);
    EXPECT_EQ(UnFlattenFromString(nullptr, &block, 0, back, 0), 1);
    DisposeData(P(td), back, back + 8);
    DisposeData(P(td), data, data + 8);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));

    // A ring buffer in two pieces, and pieces that do not add up.
    B u8 = U8();
    B i16 = I16();
    uint8_t ring[4] = {3, 4, 1, 2};
    int16_t words[3] = {0x0102, 0x0304, 0x0506};
    int32_t sizes[1] = {4};
    FlatPiece pieces[2] = {{2, ring + 2}, {2, ring}};
    Bytes out(16);
    EXPECT_EQ(FlattenArrayFromPieces(out.data(), P(u8), 1, sizes, 2, pieces) - out.data(), 8);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Raw({0, 0, 0, 4, 1, 2, 3, 4}));
    FlatPiece wp[2] = {{1, words + 2}, {2, words}};
    sizes[0] = 3;
    EXPECT_EQ(FlattenArrayFromPieces(out.data(), P(i16), 1, sizes, 2, wp) - out.data(), 10);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Raw({0, 0, 0, 3, 5, 6, 1, 2, 3, 4}));
    ReportCounter reports;
    sizes[0] = 5;
    FlattenArrayFromPieces(out.data(), P(i16), 1, sizes, 2, wp);
    EXPECT_EQ(gReports, 1);
    EXPECT_EQ(FlattenArrayFromPieces(out.data(), P(i16), 0, sizes, 2, wp), out.data());
}

TEST(FlattenEntryPoints, SlicesAndConnectorPanesReachTheAssertionAndGoOn) {
    ReportCounter reports;
    B pane = ConPane({0}, {I32()});
    uint8_t data[16] = {};
    Bytes out(16, 0xEE);
    EXPECT_EQ(FlattenData(out.data(), P(pane), data), out.data());
    EXPECT_EQ(UnFlatten(out.data(), 0, P(pane), data, 16, 0), 0);
    B slice = Str(-1, {}, tc::StrSlice);
    EXPECT_EQ(UnFlatten(out.data(), 0, P(slice), data, 16, 0), 0);
    B ole2 = Ole(2);
    EXPECT_EQ(FlattenData(out.data(), P(ole2), data), out.data());
    EXPECT_EQ(gReports, 4);
    // From outside these TDs are refused before any reader sees them.
    EXPECT_TRUE(FlatTDRefused(P(pane)));
    EXPECT_TRUE(FlatTDRefused(P(slice)));
    EXPECT_TRUE(FlatTDRefused(P(ole2)));
    // Nor do arrays of arrays, which the array operations take for a fault.
    B arrays = Arr(Named("a", Arr(I32())));
    EXPECT_TRUE(FlatTDRefused(P(arrays)));
    // Nor unions holding a handle, which their selector word would overlap.
    B handles = Clu({DBL(), Str()}, {}, tc::Union);
    EXPECT_TRUE(FlatTDRefused(P(handles)));
    B plain = Clu({I16(), DBL()}, {}, tc::Union);
    EXPECT_FALSE(FlatTDRefused(P(plain)));
    B fine = Clu({Ole(1), Arr(Str()), Arr(Clu({Arr(I32())}))});
    EXPECT_FALSE(FlatTDRefused(P(fine)));
}

// A TD's default value is counted with the handles its strings take (a
// reset of a variable string makes one): three million of them, whose
// bounded array a reader resets, are beyond what a TD from outside may ask
// for; a million are not.
TEST(FlattenEntryPoints, StringsCountTheirHandlesInTheBoundOfAValue) {
    B many = Arr(Str(), {static_cast<int32_t>(0x80000000u | 3000000)});
    B fewer = Arr(Str(), {static_cast<int32_t>(0x80000000u | 1000000)});
    EXPECT_TRUE(FlatTDRefused(P(many)));
    EXPECT_FALSE(FlatTDRefused(P(fewer)));
}

// Codes that only name a header read and write as 4 bytes, but the copy
// and the comparison have no rule for them; refnums of kinds 6 and 10 read
// but cannot be written back without the writer's flag. From outside they
// are refused at any depth, before a value of them exists.
TEST(FlattenEntryPoints, HeaderOnlyCodesAndVoidRefnumsAreRefusedFromOutside) {
    std::vector<B> refused = {Leaf(tc::Code34), Leaf(tc::Code35), Leaf(tc::Code71), Leaf(tc::Code72),
                              Leaf(tc::Code80), Leaf(tc::Code81), Arr(I32(), {-1}, {}, tc::Array41),
                              Make(tc::Wrap83, I32()), Make(tc::Refnum, Cat({W16(6), W16(0)})),
                              Make(tc::Refnum, Cat({W16(10), W16(0)}))};
    ReportCounter reports;
    for (const B& x : refused) {
        for (const B& td : {x, Clu({I32(), x}), Arr(x)}) {
            SCOPED_TRACE(testing::PrintToString(td));
            ASSERT_EQ(TDValidate(P(td), static_cast<int64_t>(td.size()), kTDNativeOrder, 0x06108004, 1), 0);
            EXPECT_TRUE(FlatTDRefused(P(td)));
            // Read anyway, neither reader reports.
            Bytes in(16, 0);
            Value v(P(td));
            EXPECT_LE(UnFlatten(in.data(), 0, P(td), v.Ptr(), 16, 0), 16);
            MemByteStream s(in.data(), 16);
            Value w(P(td));
            EXPECT_EQ(UnFlattenReadData(P(td), w.Ptr(), StreamRead, &s, 0), 0);
        }
    }
    EXPECT_EQ(gReports, 0);
    B other = Clu({Ref(3), Ref(14)});
    EXPECT_FALSE(FlatTDRefused(P(other)));
}

TEST(FlattenEntryPoints, TDFlatFormRoundTrip) {
    B td = Clu({Str(-1, {}, tc::StrSlice), Arr(I32(), {-1}, {}, tc::ArraySlice), I16(std::string("x"))});
    B expect = Clu({Str(), Arr(I32()), I16(std::string("x"))});
    B flatForm = td;
    TDToFlatForm(P(flatForm), 1);
    EXPECT_NE(flatForm, expect);
    TDToFlatForm(P(flatForm), 0);
    EXPECT_EQ(flatForm, expect);
}

}  // namespace
