// ExtCall against an independent caller (libffi) over one library of
// recording functions: each argument kind and each result kind, both
// conventions, a struct answered by value, a callee that needs a 16-byte
// aligned stack, and callees that leave the x87 unit broken.
#include "mgsource/extcall.h"

#include <dlfcn.h>
#include <ffi.h>
#include <gtest/gtest.h>

#include <alloca.h>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/execlayout.h"
#include "qvsource/exec/kernel.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/extcallstub.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/testsupport.h"
#include "tests/xcallffi.h"

namespace {

using namespace xcallffi;

// Turns the arguments into stack words in order, runs fn through ExtCall and gathers what the
// callee recorded and answered. The record is cleared just before the call, so it holds this call
// alone. The checks are expectations rather than assertions, so an unclean x87 unit marks the test
// as failed but the outcome still comes back for comparison.
Outcome ByExtCall(void* fn, K ret, const std::vector<Val>& args) {
    std::vector<uint32_t> words;
    for (const Val& a : args) PushWords(a, &words);
    ResetRecord();
    ExtCallResult r = {};
    // A float result comes back on the x87 stack, and ExtCall takes it off only when asked.
    // Without this flag it would count as a value the callee left behind.
    r.fpuResult = IsFloat(ret);
    ExtCall(fn, words.data(), static_cast<int32_t>(words.size()), &r);
    // The fields of r tell how the callee left the unit, and ControlWord() and TagWord() tell how
    // it stands now. Both are needed: ExtCall repairs a broken unit, so the live state alone would
    // hide a fault. The tags must be empty for float results too, since the result has been taken
    // off by then.
    EXPECT_EQ(r.controlWord, 0x37F);
    EXPECT_EQ(r.tagWord, kExtCallEmptyTags);
    EXPECT_EQ(ControlWord(), 0x37F);
    EXPECT_EQ(TagWord(), kExtCallEmptyTags);
    return {Record(), ResultOf(ret, r)};
}

// One call to try under both conventions. The name lacks the convention's suffix, which the loop
// appends before the lookup.
struct Case {
    const char* name;
    K ret;
    std::vector<Val> args;
};

// Runs each function once through ExtCall and once through libffi, then compares the callee's
// record for the arguments and the result bytes for the answer. Where a callee writes through a
// pointer, each caller has its own buffer, so the second call can't see what the first wrote.
TEST(ExtCall, PassesAndAnswersAsLibffiDoesForEveryKind) {
    ASSERT_TRUE(Lib()) << dlerror();
    int32_t mixedA = 77, mixedB = 77;
    std::vector<Case> cases;
    for (const OneArgCase& c : OneArgCases()) cases.push_back({c.name, c.ret, {c.arg}});
    // The empty suffix picks the cdecl build of a function and "_s" the stdcall one. `*suffix` is
    // the terminating zero for the first and '_' for the second, which selects the libffi
    // convention to match. ExtCall itself is told nothing of the convention.
    for (const char* suffix : {"", "_s"}) {
        for (const Case& c : cases) {
            std::string name = std::string(c.name) + suffix;
            void* fn = Fn(name);
            ASSERT_TRUE(fn);
            Outcome mine = ByExtCall(fn, c.ret, c.args);
            Outcome theirs = ByFfi(fn, c.ret, c.args, *suffix ? FFI_STDCALL : FFI_SYSV);
            EXPECT_EQ(HexText(mine.record), HexText(theirs.record)) << name;
            EXPECT_FALSE(mine.record.empty()) << name;
            // Only the bytes that belong to this result kind are compared; the rest of the buffer
            // carries no answer.
            int n = ResultBytes(c.ret);
            EXPECT_EQ(HexText(std::string(reinterpret_cast<char*>(mine.result.bytes), n)),
                      HexText(std::string(reinterpret_cast<char*>(theirs.result.bytes), n)))
                << name;
        }
        // Pointers: written back, one buffer for each caller.
        int32_t a = 20, b = 20;
        // The two callers pass different addresses, so the answered pointers can't be compared
        // with each other. Instead the one from ExtCall must equal &a, and both ints must have
        // gone from 20 to 41.
        void* fn = Fn(std::string("x_ptr_ptr") + suffix);
        Outcome mine = ByExtCall(fn, K::Ptr, {Ptr(&a)});
        Outcome theirs = ByFfi(fn, K::Ptr, {Ptr(&b)}, *suffix ? FFI_STDCALL : FFI_SYSV);
        EXPECT_EQ(mine.record, theirs.record);
        EXPECT_EQ(a, 41);
        EXPECT_EQ(b, 41);
        void* answered;
        memcpy(&answered, mine.result.bytes, 4);
        EXPECT_EQ(answered, &a);

        // Array data and a cluster, both written back.
        double d1[3] = {1.5, -2, 1e-300}, d2[3] = {1.5, -2, 1e-300};
        // The equality of d1 and d2 would also hold if neither call had written anything, so the
        // first element is checked for its change from 1.5 to -1.5 as well.
        fn = Fn(std::string("x_array") + suffix);
        mine = ByExtCall(fn, K::I32, {Ptr(d1), V(K::I32, int32_t{3})});
        theirs = ByFfi(fn, K::I32, {Ptr(d2), V(K::I32, int32_t{3})}, *suffix ? FFI_STDCALL : FFI_SYSV);
        EXPECT_EQ(mine.record, theirs.record);
        EXPECT_EQ(memcmp(d1, d2, sizeof d1), 0);
        EXPECT_EQ(d1[0], -1.5);
        struct Cluster {
            int32_t a;
            double b;
            uint8_t c;
        } c1 = {5, 0.25, 9}, c2 = c1;
        // c2 starts as a copy of c1, so both callers hand over the same contents at different
        // addresses. The change of c1.a from 5 to 6 shows that the callee wrote into the caller's
        // struct.
        fn = Fn(std::string("x_cluster") + suffix);
        mine = ByExtCall(fn, K::DBL, {Ptr(&c1)});
        theirs = ByFfi(fn, K::DBL, {Ptr(&c2)}, *suffix ? FFI_STDCALL : FFI_SYSV);
        EXPECT_EQ(mine.record, theirs.record);
        EXPECT_EQ(memcmp(mine.result.bytes, theirs.result.bytes, 8), 0);
        EXPECT_EQ(c1.a, 6);

        // Twelve mixed arguments.
        fn = Fn(std::string("x_mixed") + suffix);
        // Builds the same argument list for either caller, with only the pointer differing. Kinds
        // of one, two and more stack words alternate, so a wrong word count for one argument
        // displaces those after it and shows in the record. The values -1, 200 and 65535 have
        // their top bit set in their own width, where sign and zero extension differ.
        auto mixed = [&](int32_t* h) {
            return std::vector<Val>{V(K::I8, int8_t{-1}),  V(K::DBL, 2.5),         V(K::U16, uint16_t{65535}),
                                    V(K::SGL, 0.1f),       V(K::I64, int64_t{-5}), V(K::EXT, -Third()),
                                    V(K::U8, uint8_t{200}), Ptr(h),                V(K::U32, uint32_t{7}),
                                    V(K::DBL, -0.5),       V(K::I16, int16_t{-2}), V(K::U64, ~uint64_t{0})};
        };
        mine = ByExtCall(fn, K::DBL, mixed(&mixedA));
        theirs = ByFfi(fn, K::DBL, mixed(&mixedB), *suffix ? FFI_STDCALL : FFI_SYSV);
        EXPECT_EQ(HexText(mine.record), HexText(theirs.record));
        double got;
        memcpy(&got, mine.result.bytes, 8);
        EXPECT_EQ(got, 2.0);
    }
    // This is the absolute count, not a difference, so it also requires that no earlier call in
    // the same process caused a reset. The later tests subtract a starting value instead.
    EXPECT_EQ(ExtCallResetCount(), 0);
}

// Gives esp as seen inside this function, which need not be the caller's own value. It serves only
// for comparing two readings taken in the same function. The volatile keeps the compiler from
// merging two readings into one.
uint32_t StackPointer() {
    uint32_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

TEST(ExtCall, EitherConventionReturnsToAWholeStack) {
    ASSERT_TRUE(Lib());
    uint32_t w[4] = {1, 2, 3, 4};
    for (const char* name : {"x_four", "x_four_s"}) {
        uint32_t before = StackPointer();
        // The sum 1 + 2 + 3 + 4 = 10 comes back as ExtCall's return value, since no result struct
        // is given. Repeating the call makes a small error grow: 16 bytes of arguments popped
        // twice or not at all would add up to 1600 bytes over the loop.
        for (int i = 0; i < 100; ++i) EXPECT_EQ(ExtCall(Fn(name), w, 4, nullptr), 10u) << name;
        EXPECT_EQ(StackPointer(), before) << name;
    }
    // A struct answered by value: the callee pops its hidden pointer.
    struct Triple {
        int32_t a, b, c;
    } t = {};
    for (const char* name : {"x_triple", "x_triple_s"}) {
        // The hidden pointer to the result goes in as an ordinary first word, followed by the one
        // real argument. The callee answers that same pointer. In the cdecl form it pops 4 of the
        // 8 argument bytes, so a caller that assumed all or none were popped would end up 4 bytes
        // off.
        uint32_t args[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&t)), 40};
        uint32_t before = StackPointer();
        EXPECT_EQ(ExtCall(Fn(name), args, 2, nullptr), args[0]) << name;
        EXPECT_EQ(StackPointer(), before);
        EXPECT_EQ(t.a, 40);
        EXPECT_EQ(t.c, 42);
    }
    // Nothing is called for a count out of range.
    EXPECT_EQ(ExtCall(Fn("x_four"), w, -1, nullptr), 0u);
    // w holds only four words, so the count has to be refused before any word is read.
    EXPECT_EQ(ExtCall(Fn("x_four"), w, kExtCallMaxWords + 1, nullptr), 0u);
}

TEST(ExtCall, AlignsTheCalleesStackWhateverTheCallersAlignment) {
    ASSERT_TRUE(Lib());
    double args[2] = {1.0, 2.0};
    uint32_t words[4];
    // Splits the two doubles into the four stack words they occupy, low word first, as they lie in
    // memory.
    memcpy(words, args, sizeof words);
    for (int shift = 0; shift < 16; shift += 4) {
        // Memory from alloca lives until the test returns, so the blocks of all rounds add up. The
        // volatile write keeps each one from being optimised away.
        volatile char* pad = static_cast<char*>(alloca(shift + 1));
        pad[0] = 0;
        ExtCallResult r = {};
        r.fpuResult = 1;
        ExtCall(Fn("x_movaps"), words, 4, &r);
        long double ld = 0;
        // The x87 value is 10 bytes long, while a long double takes more room in memory; starting
        // ld at zero leaves its padding defined.
        memcpy(&ld, r.st0, 10);
        EXPECT_EQ(ld, 6.0L) << shift;
    }
}

// Five calls leave the unit broken, yet the count and the messages rise by three: x_set_cw and
// x_leave_st0 are each called twice but counted once, and x_dbl_dbl is called once. The unit
// itself is reset after each call, repeated or not.
TEST(ExtCall, ResetsABrokenX87StateAndNamesTheFunctionOnce) {
    ASSERT_TRUE(Lib());
    ReportRecorder rec;
    int32_t before = ExtCallResetCount();
    ExtCallResult r = {};
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // throughout the call.
    ExtCall(Fn("x_set_cw"), std::vector<uint32_t>{0x27F}.data(), 1, &r);
    EXPECT_EQ(r.controlWord, 0x27F);
    EXPECT_EQ(ControlWord(), 0x37F);
    ExtCall1(Fn("x_set_cw"), 0x7F);
    EXPECT_EQ(ControlWord(), 0x37F);
    // A value left on the stack, and a float result the caller did not ask for.
    ExtCall(Fn("x_leave_st0"), nullptr, 0, &r);
    EXPECT_NE(r.tagWord, kExtCallEmptyTags);
    EXPECT_EQ(TagWord(), kExtCallEmptyTags);
    // A second offence by the same function through another entry point, which must not add to the
    // count.
    ExtCall0(Fn("x_leave_st0"));
    // The two zero words make up the double 0.0. With no result struct nobody asks for the float
    // answer, so it stays on the x87 stack and is treated as a leftover.
    ExtCall(Fn("x_dbl_dbl"), std::vector<uint32_t>{0, 0}.data(), 2, nullptr);
    EXPECT_EQ(TagWord(), kExtCallEmptyTags);
    EXPECT_EQ(ExtCallResetCount() - before, 3);
    int named = 0;
    for (const std::string& line : rec.Lines())
        if (line.find("ExtCall: function at") != std::string::npos) ++named;
    EXPECT_EQ(named, 3);
    EXPECT_TRUE(rec.Saw("left control word 0x27F and 0 x87 values"));
    EXPECT_TRUE(rec.Saw("left control word 0x37F and 1 x87 values"));
}

// A data space whose top-level QE is bound to a context, as slot 693 reads it.
struct Caller {
    ExecContext ctx = {};
    VIDataSpace ds = {};
    // The data space points into the same object, so a copied Caller would still refer to the
    // original's context. Keep it in place while it is in use.
    Caller() {
        ctx.tag = kExecContextTag;
        ds.topQE.boundContext = &ctx;
    }
};

TEST(ExtCall, TheProtectedCallChecksTheUnitAndSurvivesAFault) {
    ASSERT_TRUE(Lib());
    Caller caller;
    auto routine = [](const char* name) { return reinterpret_cast<void (*)(void*)>(Fn(name)); };
    // The offset tells the protected call where the top-level QE lies within the data space. The
    // fault must come back as an error code, with the test still running and the unit in order.
    EXPECT_EQ(CallExternalProtected(routine("x_null"), &caller.ds, offsetof(VIDataSpace, topQE)),
              cdProcessorException);
    EXPECT_EQ(ControlWord(), 0x37F);
    EXPECT_EQ(TagWord(), kExtCallEmptyTags);
    // No fault, but the unit left broken: reset all the same.
    int32_t before = ExtCallResetCount();
    EXPECT_EQ(CallExternalProtected(routine("x_break_fpu"), &caller.ds, offsetof(VIDataSpace, topQE)), noErr);
    EXPECT_EQ(ControlWord(), 0x37F);
    EXPECT_EQ(TagWord(), kExtCallEmptyTags);
    EXPECT_EQ(ExtCallResetCount(), before + 1);
    // routine(base): the routine gets the data space.
    struct {
        VIDataSpace ds;
        uint8_t user[0x100];
    } big = {};
    // This second data space borrows the context of the first, so caller must outlive the call.
    big.ds.topQE.boundContext = &caller.ctx;
    EXPECT_EQ(CallExternalProtected(routine("x_store_base"), &big.ds, offsetof(VIDataSpace, topQE)), noErr);
    uint32_t stored;
    // The routine stores its word 0x200 bytes from the base it was given. Since user follows the
    // header, the header's size is subtracted to get the index. Finding the word there shows that
    // the base was the data space itself.
    memcpy(&stored, big.user + (0x200 - kDataSpaceHeaderSize), 4);
    EXPECT_EQ(stored, 0x5EEDu);
}

// ---- the generated external call ----

constexpr uint32_t kArea = codegen::ds::kFixtureSize;  // the call's values
// The extra 0x200 bytes must hold the arguments and the result. The largest case here has eleven
// values of 16 bytes and one 4-byte buffer rounded to 8, so its result starts at kArea + 184.
constexpr uint32_t kDSSize = kArea + 0x200;
constexpr uint32_t kAnswer = codegen::ds::U(0);        // 693's answer

// A value that the generated code passes by its address: bytes laid in the
// data space, written back by the callee.
struct ByAddress {
    std::vector<uint8_t> bytes;
};

// Either v or data is used, as byAddress tells. The default Void value stands in for v when the
// argument goes by address. The constructor is implicit, so a plain Val can be listed as an
// argument.
struct GenArg {
    Val v;
    bool byAddress = false;
    ByAddress data;
    GenArg(Val x = Val{K::Void}) : v(x) {}
};

// Runs a generated chunk that calls fn through slot 693 and the stub, with
// the arguments laid in the data space; answers 693's result, the
// callee's record and the result as the data space holds it, and gives
// back the bytes of arguments passed by address.
struct GenOutcome {
    uint32_t answer;
    std::string record;
    Val result;
    // Holds only the arguments passed by address, in their order, so an index here is not an
    // argument index.
    std::vector<std::vector<uint8_t>> written;
};

// Fixes the offsets of arguments and result first, because the generated code has them built in.
// Then it emits the chunk and the stub, fills a data space to match, binds the block to it and
// runs the chunk.
GenOutcome ByGeneratedCall(void* fn, K ret, const std::vector<GenArg>& args) {
    using namespace codegen;
    ExternalCall call;
    call.functionSlot = ds::kExtFunc;
    std::vector<uint8_t> dsImage(kDSSize);
    uint32_t at = kArea;
    std::vector<uint32_t> places;
    for (const GenArg& a : args) {
        places.push_back(at);
        if (a.byAddress) {
            call.args.push_back({XKind::address, static_cast<int32_t>(at)});
            // Rounds the buffer up to a multiple of 8: 4 bytes take 8, and 9 would take 16. A
            // value always takes 16, enough for the 12 bytes copied below.
            at += (static_cast<uint32_t>(a.data.bytes.size()) + 7) & ~7u;
        } else {
            call.args.push_back({XKindOf(a.v.kind), static_cast<int32_t>(at)});
            at += 16;
        }
    }
    // The result goes right after the last argument. The offset is used again to read the result
    // back, so `at` must not change from here on.
    call.result = {XKindOf(ret), static_cast<int32_t>(at)};
    Emitter e;
    // Both labels exist before any code is emitted, since the chunk refers to the stub that comes
    // after it.
    Label chunk = e.NewLabel(), stub = e.NewLabel();
    e.Bind(chunk);
    CallExternalProtected(e, Arg::Abs(stub));
    // The answer in eax is saved before the chunk's own return sequence, which may use that
    // register.
    e.Store(Mem::At(Reg::ebp, kAnswer), Reg::eax);
    ReturnZero(e, ChunkReturn::ret);
    ExternalCallStub(e, stub, call);
    Block b = BuildBlock(e, Label());
    UHandle code = DSHNewHandle(static_cast<int32_t>(b.size));
    memcpy(*code, b.bytes.data(), b.size);
    std::vector<uint8_t> viRecord(vi::kSize);
    BuildInstrument(viRecord.data(), {});
    // The data space gets the address of this local pointer, not of the record, so both the
    // pointer and viRecord must stay alive until the chunk has run.
    Instrument* viPtr = reinterpret_cast<Instrument*>(viRecord.data());
    BuildDataSpace(dsImage.data(), kDSSize, {0, 0, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&viPtr)), 0, 0, 0});
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].byAddress)
            memcpy(dsImage.data() + places[i], args[i].data.bytes.data(), args[i].data.bytes.size());
        else
            memcpy(dsImage.data() + places[i], args[i].v.bytes, 12);
    }
    // The stub was given the slot's offset, not the function, so the address has to be in the data
    // space before the chunk runs.
    uint32_t fnWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
    memcpy(dsImage.data() + ds::kExtFunc, &fnWord, 4);
    VIDataSpace* d = reinterpret_cast<VIDataSpace*>(dsImage.data());
    BindCodeBlock(code, d);
    GenOutcome out{};
    EXPECT_EQ(viPtr->flags, 0u) << "the block did not bind";
    ResetRecord();
    uint32_t regs[8];
    // A block that did not bind is never entered. The handle must stay until the chunk has
    // returned, because the code runs from inside it.
    if (viPtr->flags == 0) CallChunkKeeps(*code + b.LabelOffset(chunk), &d->topQE, d, regs);
    DSHDisposeHandle(code);
    EXPECT_EQ(ControlWord(), 0x37F);
    EXPECT_EQ(TagWord(), kExtCallEmptyTags);
    memcpy(&out.answer, dsImage.data() + kAnswer, 4);
    out.record = Record();
    out.result.kind = ret;
    memcpy(out.result.bytes, dsImage.data() + at, ResultBytes(ret));
    // The buffers are copied out, since the data space image goes away with this function.
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i].byAddress)
            out.written.emplace_back(dsImage.begin() + places[i], dsImage.begin() + places[i] + args[i].data.bytes.size());
    return out;
}

// Repeats the comparison with libffi for code that the emitter produced. An answer of 0 means that
// the protected call saw no fault, which is checked apart from the callee's record and the stored
// result.
TEST(GeneratedExternalCall, PassesAndStoresAsLibffiDoesForEveryKind) {
    ASSERT_TRUE(Lib());
    const std::vector<OneArgCase> cases = OneArgCases();
    for (const char* suffix : {"", "_s"}) {
        ffi_abi abi = *suffix ? FFI_STDCALL : FFI_SYSV;
        for (const OneArgCase& c : cases) {
            std::string name = std::string(c.name) + suffix;
            void* fn = Fn(name);
            ASSERT_TRUE(fn);
            GenOutcome mine = ByGeneratedCall(fn, c.ret, {GenArg{c.arg}});
            Outcome theirs = ByFfi(fn, c.ret, {c.arg}, abi);
            EXPECT_EQ(mine.answer, 0u) << name;
            EXPECT_EQ(HexText(mine.record), HexText(theirs.record)) << name;
            int n = ResultBytes(c.ret);
            EXPECT_EQ(HexText(std::string(reinterpret_cast<char*>(mine.result.bytes), n)),
                      HexText(std::string(reinterpret_cast<char*>(theirs.result.bytes), n)))
                << name;
        }
        // A pointer written back: the generated call passes the data space's bytes.
        int32_t b = 20;
        GenArg byAddr;
        byAddr.byAddress = true;
        // The int 20 as little-endian bytes, matching what b holds for libffi. The answered
        // pointer isn't compared, because it refers to a data space that no longer exists.
        byAddr.data.bytes = {20, 0, 0, 0};
        void* fn = Fn(std::string("x_ptr_ptr") + suffix);
        GenOutcome mine = ByGeneratedCall(fn, K::Ptr, {byAddr});
        Outcome theirs = ByFfi(fn, K::Ptr, {Ptr(&b)}, abi);
        EXPECT_EQ(mine.record, theirs.record);
        ASSERT_EQ(mine.written.size(), 1u);
        int32_t written;
        memcpy(&written, mine.written[0].data(), 4);
        EXPECT_EQ(written, 41);
        // Twelve mixed values, one by address.
        int32_t h = 77;
        GenArg addr77;
        addr77.byAddress = true;
        addr77.data.bytes = {77, 0, 0, 0};
        std::vector<Val> plain = {V(K::I8, int8_t{-1}),  V(K::DBL, 2.5),         V(K::U16, uint16_t{65535}),
                                  V(K::SGL, 0.1f),       V(K::I64, int64_t{-5}), V(K::EXT, -Third()),
                                  V(K::U8, uint8_t{200}), Ptr(&h),                V(K::U32, uint32_t{7}),
                                  V(K::DBL, -0.5),       V(K::I16, int16_t{-2}), V(K::U64, ~uint64_t{0})};
        std::vector<GenArg> gen;
        // Index 7 is the pointer in the plain list. A host address means nothing to the generated
        // call, which passes its own copy of 77 by address instead.
        for (size_t i = 0; i < plain.size(); ++i) gen.push_back(i == 7 ? addr77 : GenArg{plain[i]});
        fn = Fn(std::string("x_mixed") + suffix);
        mine = ByGeneratedCall(fn, K::DBL, gen);
        theirs = ByFfi(fn, K::DBL, plain, abi);
        EXPECT_EQ(HexText(mine.record), HexText(theirs.record));
        EXPECT_EQ(memcmp(mine.result.bytes, theirs.result.bytes, 8), 0);
        // A struct answered by value and an SSE local both survive the stub.
        fn = Fn(std::string("x_movaps") + suffix);
        mine = ByGeneratedCall(fn, K::DBL, {GenArg{V(K::DBL, 1.0)}, GenArg{V(K::DBL, 2.0)}});
        double got;
        memcpy(&got, mine.result.bytes, 8);
        EXPECT_EQ(got, 6.0);
    }
    // A fault in the callee: 1097 to the generated code, the unit whole.
    GenOutcome fault = ByGeneratedCall(Fn("x_fault"), K::I32, {GenArg{V(K::U32, uint32_t{0})}});
    EXPECT_EQ(fault.answer, static_cast<uint32_t>(cdProcessorException));
}

}  // namespace
