// Binding compiled code blocks, with blocks from the tests' own generator
// (tests/codegen, written apart from the binder): a block over two pages
// bound, run, moved and bound again; every malformed form of the block; the
// binding variants that are no errors; and CompilerErrorAlert.
#include "qvsource/exec/codeblock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/diag.h"
#include "mgsource/timedate.h"
#include "qvsource/exec/allocsup.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/exec/kernel.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/testsupport.h"

namespace {

using namespace codegen;

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
uint32_t FnAddr(F* f) {
    return Addr(reinterpret_cast<const void*>(f));
}

constexpr uint8_t kGuard = 0xA5;
constexpr uint32_t kTypeList = 0x5EED7000;  // a type-list handle that nobody reads here

// A VI record and a data space laid out by the generator's fixture
// builders, with a procedure table and a context, and the block in a code
// handle whose spare bytes past the block are guard bytes.
class Bound {
  public:
    explicit Bound(const Block& b, uint32_t viFlags = 0) : block_(b) {
        viRecord_.resize(vi::kSize);
        BuildInstrument(viRecord_.data(), {viFlags, 2, 1, 1, 0, 0});
        viPtr_ = reinterpret_cast<Instrument*>(viRecord_.data());
        ds_ = DSHNewHandle(ds::kFixtureSize);
        code_ = DSHNewHandle(static_cast<int32_t>(b.size));
        memcpy(*code_, block_.bytes.data(), block_.size);
        Refresh();
    }
    ~Bound() {
        DSHDisposeHandle(code_);
        DSHDisposeHandle(ds_);
    }
    // Guard bytes past the handle's size, and the data space and context
    // for the block where it lies now.
    void Refresh() {
        FakeHandle* f = reinterpret_cast<FakeHandle*>(code_);
        spare_ = static_cast<uint32_t>((f->raw + f->capacity) - (f->data + f->size));
        memset(f->data + f->size, kGuard, spare_);
        BuildDataSpace(*ds_, ds::kFixtureSize,
                       {Addr(&cprocs_), kTypeList, Addr(ds_), Addr(&viPtr_), Addr(*code_), 0, 0});
        BuildExecContext(reinterpret_cast<uint8_t*>(&ctx_), 1);
        DS()->topQE.boundContext = &ctx_;
    }
    void Bind() { BindCodeBlock(code_, DS()); }
    bool GuardIntact() const {
        const uint8_t* end = *code_ + DSHGetHandleSize(code_);
        for (uint32_t i = 0; i < spare_; ++i)
            if (end[i] != kGuard) return false;
        return spare_ > 0;
    }
    UHandle Code() const { return code_; }
    uint8_t* At() const { return *code_; }
    uint8_t* Label(codegen::Label l) const { return *code_ + block_.LabelOffset(l); }
    uint32_t Word(uint32_t offset) const { return Get32(*code_, offset); }
    VIDataSpace* DS() const { return reinterpret_cast<VIDataSpace*>(*ds_); }
    uint32_t U(uint32_t i) const { return Get32(*ds_, ds::U(i)); }
    Instrument* VI() const { return viPtr_; }
    VIHandle VIH() { return &viPtr_; }
    CProcs& Procs() { return cprocs_; }
    ExecContext& Context() { return ctx_; }
    // Runs a chunk of the block; out as CallChunkKeeps gives it.
    uint32_t Run(uint8_t* chunk, uint32_t* out) {
        CallChunkKeeps(chunk, &DS()->topQE, DS(), out);
        return out[4];
    }

  private:
    Block block_;
    std::vector<uint8_t> viRecord_;
    Instrument* viPtr_ = nullptr;
    UHandle ds_ = nullptr;
    UHandle code_ = nullptr;
    CProcs cprocs_ = {};
    ExecContext ctx_ = {};
    uint32_t spare_ = 0;
};

void ExpectCallerKept(const uint32_t* out) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], kChunkCallerMarks[i]) << i;
    EXPECT_EQ(out[5], out[6]);  // ESP
    EXPECT_EQ(out[7] & 0x400, 0u);  // DF clear again
}

extern "C" uint32_t MisalignmentOfAlignedLocal(void) {
    alignas(16) volatile char local[16];
    local[0] = 0;
    volatile uintptr_t at = reinterpret_cast<uintptr_t>(&local[0]);
    return static_cast<uint32_t>(at & 15);
}

void PutDouble(Emitter& e, double d) {
    uint32_t w[2];
    memcpy(w, &d, sizeof w);
    e.Dword(w[0]);
    e.Dword(w[1]);
}

// Chunk A (first page) polls its time slice, records its entry, calls 461
// with a format of the block, 544 by address through EBX and EAX, slot 7
// with x87 operands and a routine with ESP 4 mod 16, calls a routine of the
// second page, clobbers everything and returns chunk B's address by
// `ret 16`. Chunk B (second page) reads a block address from its page's
// data, clobbers and returns 0 by `ret`.
struct TwoPages {
    Emitter e;
    codegen::Label init = e.NewLabel(), chunkA = e.NewLabel(), chunkB = e.NewLabel(), yield = e.NewLabel();
    codegen::Label far = e.NewLabel(), consts = e.NewLabel(), format = e.NewLabel(), pointer = e.NewLabel();
    Block b;
    TwoPages() {
        e.Bind(init);
        InitEntry(e, chunkA);
        e.Bind(chunkA);
        PollTimeSlice(e, yield, ChunkReturn::ret16);
        RecordEntry(e, ds::kFree);
        CallSlotCdecl(e, 461, {Arg::Abs(format), Arg::Imm(7)});
        CallSlotCdecl(e, 544, {}, SlotCall::abs32, Reg::ebx);
        e.Store(Mem::At(Reg::ebp, ds::U(0)), Reg::eax);
        CallSlotCdecl(e, 544, {}, SlotCall::abs32, Reg::eax);
        e.Store(Mem::At(Reg::ebp, ds::U(1)), Reg::eax);
        CallPower(e, Mem::Abs(consts, 0), Mem::Abs(consts, 8), Mem::At(Reg::ebp, ds::U(2)), FpSize::f64);
        CallWithEntryEsp(e, Arg::Imm(FnAddr(&MisalignmentOfAlignedLocal)), 4);
        e.Store(Mem::At(Reg::ebp, ds::U(4)), Reg::eax);
        e.Call(far);
        e.Store(Mem::At(Reg::ebp, ds::U(5)), Reg::eax);
        Clobber(e, 0xA0000000, true);
        ReturnResume(e, chunkB, ChunkReturn::ret16);
        e.Bind(yield);
        ReturnZero(e, ChunkReturn::ret);
        e.PadTo(kPageSize + 16);
        e.Bind(chunkB);
        e.Load(Reg::ecx, Mem::Abs(pointer));
        e.Store(Mem::At(Reg::ebp, ds::U(6)), Reg::ecx);
        Clobber(e, 0xB0000000, true);
        ReturnZero(e, ChunkReturn::ret);
        e.Bind(far);
        e.MovImm(Reg::eax, 0x77);
        e.Ret();
        e.Align(8);
        e.Bind(consts);
        PutDouble(e, 2.0);
        PutDouble(e, 10.0);
        e.Bind(pointer);
        e.DwordAbs(chunkA);
        e.Bind(format);
        e.Asciz("generated chunk %ld");
        b = BuildBlock(e, init);
    }
};

// Binds and runs the two-page block where it lies now.
void BindAndRun(Bound& v, const TwoPages& t) {
    ReportRecorder rec;
    v.Bind();
    EXPECT_EQ(v.VI()->flags & kVIRelocationError, 0u);
    // The header and trailer words.
    EXPECT_EQ(v.Word(entry::kSelf), Addr(v.At()));
    EXPECT_EQ(v.Word(entry::kVI), Addr(v.VIH()));
    EXPECT_EQ(v.Word(t.b.trailer + codeend::kVI), Addr(v.VIH()));
    EXPECT_EQ(v.Word(t.b.trailer + codeend::kTable), Addr(gGenCodeCallbacks));
    EXPECT_EQ(v.Word(t.b.trailer + codeend::kTypeList), kTypeList);
    EXPECT_EQ(v.Word(t.b.baseRecord), Addr(v.At()));
    EXPECT_TRUE(v.GuardIntact());

    // The init entry stores the relocated codeStart.
    v.Procs() = CProcs{};
    reinterpret_cast<void (*)(VIDataSpace*)>(v.At() + t.b.initEntry)(v.DS());
    EXPECT_EQ(v.Procs().codeStart, v.Label(t.chunkA));

    // No time slice left: the chunk yields at once.
    uint32_t out[8];
    v.Context().timeSlice = 0;
    EXPECT_EQ(v.Run(v.Label(t.chunkA), out), Addr(v.Label(t.yield)));
    ExpectCallerKept(out);

    v.Context().timeSlice = 1;
    uint32_t before = MilliSecs();
    uint32_t next = v.Run(v.Label(t.chunkA), out);
    uint32_t after = MilliSecs();
    EXPECT_EQ(next, Addr(v.Label(t.chunkB)));
    ExpectCallerKept(out);
    EXPECT_TRUE(rec.Saw("generated chunk 7"));
    for (uint32_t i : {0u, 1u}) {
        EXPECT_GE(v.U(i), before);
        EXPECT_LE(v.U(i), after);
    }
    double power;
    memcpy(&power, reinterpret_cast<uint8_t*>(v.DS()) + ds::U(2), sizeof power);
    EXPECT_EQ(power, 1024.0);
    EXPECT_EQ(v.U(4), 0u);  // the aligned local was aligned
    EXPECT_EQ(v.U(5), 0x77u);
    EntryRecord entered;
    memcpy(&entered, reinterpret_cast<uint8_t*>(v.DS()) + ds::kFree, sizeof entered);
    EXPECT_EQ(entered.eax, Addr(&v.DS()->topQE));
    EXPECT_EQ(entered.ebp, Addr(v.DS()));
    EXPECT_EQ(entered.args[0], Addr(&v.DS()->topQE));
    EXPECT_EQ(entered.args[1], 1u);
    EXPECT_EQ(entered.args[2], 0u);
    EXPECT_EQ(entered.args[3], Addr(v.DS()));
    EXPECT_EQ(entered.eflags & 0x400, 0u);
    EXPECT_EQ(entered.fpuEnv[0] & 0x1F3F, 0x37Fu & 0x1F3F);

    EXPECT_EQ(v.Run(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(next)), out), 0u);
    ExpectCallerKept(out);
    EXPECT_EQ(v.U(6), Addr(v.Label(t.chunkA)));
}

TEST(BindCodeBlock, TwoPagesBoundRunMovedAndBoundAgain) {
    TwoPages t;
    ASSERT_EQ(t.b.pages, 2u);
    Bound v(t.b);
    SCOPED_TRACE("first address");
    BindAndRun(v, t);

    // Moved past its capacity; the base words move by the difference only.
    uint8_t* oldAt = v.At();
    uint32_t formatWordOffset = 0;
    for (const AbsSite& s : t.b.absFields)
        if (s.target == t.b.LabelOffset(t.format)) formatWordOffset = s.offset;
    ASSERT_NE(formatWordOffset, 0u);
    uint32_t formatWord = v.Word(formatWordOffset);
    FakeHandle* f = reinterpret_cast<FakeHandle*>(v.Code());
    ASSERT_EQ(DSHSetHandleSize(v.Code(), f->capacity + 64), noErr);
    ASSERT_NE(v.At(), oldAt);
    uint32_t move = Addr(v.At()) - Addr(oldAt);
    v.Refresh();
    EXPECT_EQ(v.Word(formatWordOffset), formatWord);
    SCOPED_TRACE("second address");
    BindAndRun(v, t);
    EXPECT_EQ(v.Word(formatWordOffset), formatWord + move);
}

// A small block: a chunk that calls 544 by rel32 into U0 and holds a block
// address, and an init entry.
struct Small {
    Emitter e;
    codegen::Label init = e.NewLabel(), chunk = e.NewLabel();
    Small() {
        e.Bind(init);
        InitEntry(e, chunk);
        e.Bind(chunk);
        CallSlotCdecl(e, 544, {});
        e.Store(Mem::At(Reg::ebp, ds::U(0)), Reg::eax);
        ReturnZero(e, ChunkReturn::ret);
    }
    Block Build(const BlockOptions& o) const { return BuildBlock(e, init, o); }
};

std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", v);  // the engine's printf writes hexadecimal in upper case
    return text;
}

TEST(BindCodeBlock, MalformedBlocks) {
    const std::string kAlert = "Compiler error.  Report this problem to Tobrin Tech Support.";
    struct Case {
        Malform form;
        bool relocationError;
        const char* message;  // printed; the block runs
    };
    const Case cases[] = {
        {Malform::wrongCodeTag, false, "CodeEntry has wrong verifirer"},
        {Malform::wrongTrailerTag, false, "CodeEnd has wrong verifier"},
        {Malform::wrongBackOffset, false, "CodeEnd does not look right!"},
        // The platform word is the loader's to check; the binder does not read it.
        {Malform::wrongPlatform, false, nullptr},
        {Malform::kind705, true, "qvrt index out of range: idx=705"},
        {Malform::kindMinus2, true, "qvrt index out of range: idx=-2"},
        {Malform::fieldAtSize, true, nullptr},
        {Malform::fieldAtSizeMinus1, true, nullptr},
        {Malform::fieldAtSizeMinus3, true, nullptr},
        {Malform::basePageCountTooLarge, true, nullptr},
        {Malform::baseOffsetPastEnd, true, nullptr},
        {Malform::tablePastBlock, true, nullptr},
        {Malform::noTerminator, true, nullptr},
        {Malform::trailerPastEnd, true, nullptr},
        {Malform::truncated20, true, nullptr},
        {Malform::relocationOffsetZero, false, nullptr},
    };
    ASSERT_EQ(std::size(cases), AllMalforms().size());
    Small s;
    for (const Case& c : cases) {
        SCOPED_TRACE(MalformName(c.form));
        BlockOptions o;
        o.malform = c.form;
        Block b = s.Build(o);
        Bound v(b);
        ReportRecorder rec;
        v.Bind();
        EXPECT_TRUE(v.GuardIntact());
        EXPECT_EQ((v.VI()->flags & kVIRelocationError) == kVIRelocationError, c.relocationError);
        if (c.form != Malform::truncated20) {
            EXPECT_EQ(Get32(v.At(), b.canary), kCanaryValue);
        }
        if (c.relocationError) {
            std::string detail = c.message ? c.message : "qvrt patch out of range: ofst=" + Hex(b.faultValue);
            EXPECT_TRUE(rec.Saw(kAlert)) << detail;
            EXPECT_TRUE(rec.Saw(detail)) << detail;
            continue;
        }
        EXPECT_FALSE(rec.Saw(kAlert));
        if (c.message) {
            EXPECT_TRUE(rec.Saw(c.message));
        }
        uint32_t out[8];
        if (c.form == Malform::relocationOffsetZero) {
            // Nothing patched: the callback field and the base record as written.
            EXPECT_EQ(v.Word(b.callbacks[0].offset), 0u);
            EXPECT_EQ(v.Word(b.absFields[0].offset), b.absFields[0].target);
            continue;
        }
        uint32_t before = MilliSecs();
        EXPECT_EQ(v.Run(v.Label(s.chunk), out), 0u);
        EXPECT_GE(v.U(0), before);
        ExpectCallerKept(out);
    }
}

TEST(BindCodeBlock, ANotExecutableVIIsNotPatched) {
    Small s;
    Block b = s.Build({});
    Bound v(b, kVINotExecutable);
    v.Bind();
    EXPECT_EQ(v.Word(b.callbacks[0].offset), 0u);
    EXPECT_EQ(v.Word(b.absFields[0].offset), b.absFields[0].target);
    EXPECT_EQ(v.Word(b.baseRecord), 1u);
    EXPECT_EQ(v.Word(entry::kSelf), Addr(v.At()));  // bound all the same
    EXPECT_EQ(v.VI()->flags, kVINotExecutable);
    UnbindCodeBlock(v.Code());
    EXPECT_EQ(v.Word(entry::kSelf), 0u);
}

TEST(BindCodeBlock, VariantsThatAreNoErrors) {
    Small s;
    auto slotAddress = [](uint32_t slot) { return Addr(gGenCodeCallbacks[slot]); };
    {
        SCOPED_TRACE("BB before the field: the address itself");
        BlockOptions o;
        o.firstCallAsMovEbx = true;
        Block b = s.Build(o);
        Bound v(b);
        v.Bind();
        EXPECT_EQ(v.Word(b.callbacks[0].offset), slotAddress(544));
    }
    {
        SCOPED_TRACE("E8 before the field: the displacement");
        Block b = s.Build({});
        Bound v(b);
        v.Bind();
        uint32_t field = b.callbacks[0].offset;
        EXPECT_EQ(v.Word(field), slotAddress(544) - (Addr(v.At()) + field + 4));
    }
    {
        SCOPED_TRACE("a base record with no pages takes 16 bytes");
        BlockOptions o;
        o.emptyBaseRecord = true;
        o.baseRecordFirst = true;
        Block b = s.Build(o);
        EXPECT_EQ(b.callbacks.size(), 1u);
        EXPECT_EQ(b.table + 16 + 8 + 8, b.size);
        Bound v(b);
        v.Bind();
        EXPECT_EQ(v.VI()->flags & kVIRelocationError, 0u);
        uint32_t field = b.callbacks[0].offset;
        EXPECT_EQ(v.Word(field), slotAddress(544) - (Addr(v.At()) + field + 4));
        EXPECT_EQ(v.Word(b.absFields[0].offset), b.absFields[0].target);  // listed on no page
    }
    {
        SCOPED_TRACE("an old address other than 1 moves by the difference");
        BlockOptions o;
        o.baseOld = 0x1000;
        Block b = s.Build(o);
        Bound v(b);
        v.Bind();
        EXPECT_EQ(v.Word(b.absFields[0].offset), b.absFields[0].target + Addr(v.At()) - 0x1000);
        EXPECT_EQ(v.Word(b.baseRecord), Addr(v.At()));
    }
}

TEST(CompilerErrorAlert, ShowsTheTextUnlessAlertsAreOff) {
    ReportRecorder rec;
    testing::internal::CaptureStdout();
    CompilerErrorAlert("qvrt patch out of range: ofst=0x%lx", 0x1234);
    std::string shown = testing::internal::GetCapturedStdout();
    const std::string alert =
        "Error Message =Compiler error.  Report this problem to Tobrin Tech Support.\n\n"
        "qvrt patch out of range: ofst=0x1234\n";
    EXPECT_EQ(shown.substr(0, alert.size()), alert);
    rec.Clear();
    DBSetAlertSwitch(0);
    testing::internal::CaptureStdout();
    CompilerErrorAlert("qvrt index out of range: idx=%ld", -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    DBSetAlertSwitch(1);
    EXPECT_EQ(rec.Lines().size(), 0u);
}

}  // namespace
