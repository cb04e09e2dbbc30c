// The entry into compiled code and the kernel primitives built so far: the
// QE of an index, CallChunk nesting on several threads, and the protected
// call into external code with faulting and trapping routines on an
// exec-style thread and on the main thread. (Generated blocks run through
// CallChunk in codeblock_test.)
#include "qvsource/exec/kernel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "mgsource/threads.h"
#include "platform/win32.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/testsupport.h"

namespace {

// Machine code in an executable block of its own.
class Code {
  public:
    explicit Code(std::vector<uint8_t> bytes) : h_(DSHNewHandle(static_cast<int32_t>(bytes.size()))) {
        EXPECT_NE(h_, nullptr);
        if (h_) memcpy(*h_, bytes.data(), bytes.size());
    }
    ~Code() { DSHDisposeHandle(h_); }
    const uint8_t* Start() const { return *h_; }

  private:
    UHandle h_;
};

void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Append(std::vector<uint8_t>& v, std::initializer_list<uint8_t> b) { v.insert(v.end(), b); }
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A chunk that calls a routine which enters a second chunk, as the step
// stub does.
struct Nest {
    const void* inner;
    QElement innerQE;
    VIDataSpace innerDS;
};

extern "C" uint32_t EnterInner(VIDataSpace* outer) {
    Nest* n = *reinterpret_cast<Nest**>(outer);
    return CallChunk(n->inner, &n->innerQE, &n->innerDS) + 1;
}

TEST(CallChunk, NestsOnFourThreadsAtOnce) {
    // inner: EAX = [ebp+0] + 5 ; ret
    Code inner({0x8B, 0x45, 0x00, 0x83, 0xC0, 0x05, 0xC3});
    // outer: push ebp ; mov eax,EnterInner ; call eax ; add esp,4 ; add eax,100 ; ret 16
    std::vector<uint8_t> o = {0x55, 0xB8};
    Put32(o, Addr(reinterpret_cast<const void*>(&EnterInner)));
    Append(o, {0xFF, 0xD0, 0x83, 0xC4, 0x04, 0x83, 0xC0, 0x64, 0xC2, 0x10, 0x00});
    Code outer(o);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                Nest n = {};
                n.inner = inner.Start();
                uint32_t value = static_cast<uint32_t>(t * 100000 + i);
                memcpy(&n.innerDS, &value, sizeof value);
                VIDataSpace outerDS = {};
                Nest* np = &n;
                memcpy(&outerDS, &np, sizeof np);
                QElement qe = {};
                uint32_t out[8] = {};
                CallChunkKeeps(outer.Start(), &qe, &outerDS, out);
                if (out[4] != value + 5 + 1 + 100 || out[5] != out[6] || out[0] != kChunkCallerMarks[0] ||
                    out[3] != kChunkCallerMarks[3])
                    ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DSGetQE, ByIndex) {
    VIDataSpace ds = {};
    QElement clumps[2] = {};
    ds.clumpCount = 2;
    ds.clumps = clumps;
    ds.topQE.index = 1;
    ds.rights.calleeQE.index = 2;
    clumps[0].index = 3;
    clumps[1].index = 4;
    EXPECT_EQ(DSGetQE(&ds, 0), nullptr);
    EXPECT_EQ(DSGetQE(&ds, 1), &ds.topQE);
    EXPECT_EQ(DSGetQE(&ds, 2), &ds.rights.calleeQE);
    EXPECT_EQ(DSGetQE(&ds, 3), &clumps[0]);
    EXPECT_EQ(DSGetQE(&ds, 4), &clumps[1]);
    EXPECT_EQ(DSGetQE(&ds, 5), nullptr);
    EXPECT_EQ(DSGetQE(&ds, 0xFFFFFFFF), nullptr);

    ReportRecorder rec;
    clumps[1].index = 7;
    EXPECT_EQ(DSGetQE(&ds, 4), nullptr);
    EXPECT_TRUE(rec.Saw("\"kernel\" line 1182"));
}

// ---- CallExternalProtected ----

// A data space whose top-level QE is bound to a context.
struct Caller {
    ExecContext ctx = {};
    VIDataSpace ds = {};
    Caller() {
        ctx.tag = kExecContextTag;
        ds.topQE.boundContext = &ctx;
    }
};

std::atomic<int32_t> gFlagInside{-1};
std::atomic<int32_t> gWakeInside{-1};

extern "C" void SeeInside(void* base) {
    gFlagInside = static_cast<VIDataSpace*>(base)->topQE.boundContext->externalCall;
    int32_t was = WRootWakeDisable();
    gWakeInside = was;
    if (was) WRootWakeEnable();
}

// Routines that fault, each after setting an odd control word.
std::vector<uint8_t> Faulting(std::initializer_list<uint8_t> fault) {
    std::vector<uint8_t> c(fault.size() + 10);
    const uint8_t setCW[] = {0x68, 0x7F, 0x00, 0x00, 0x00, 0xD9, 0x2C, 0x24, 0x58};  // push 0x7F ; fldcw [esp] ; pop eax
    memcpy(c.data(), setCW, sizeof setCW);
    memcpy(c.data() + sizeof setCW, fault.begin(), fault.size());
    c.back() = 0xC3;
    return c;
}

constexpr uint32_t kTrapFlag = 0x100, kDirectionFlag = 0x400;

// Slot 693 as compiled code calls it, with EFLAGS read right after.
MgErr CallSlot693(void (*routine)(void*), VIDataSpace* ds, uint32_t* flags) {
    auto slot = reinterpret_cast<MgErr (*)(void (*)(void*), void*, int32_t)>(
        const_cast<void*>(gGenCodeCallbacks[693]));
    MgErr err = slot(routine, ds, offsetof(VIDataSpace, topQE));
    *flags = __builtin_ia32_readeflags_u32();
    return err;
}

void ExpectFaultsGive1097() {
    Code nullWrite(Faulting({0xC7, 0x05, 0, 0, 0, 0, 1, 0, 0, 0}));  // mov dword [0],1
    Code ud2(Faulting({0x0F, 0x0B}));
    Code divide(Faulting({0x31, 0xC9, 0x99, 0xF7, 0xF9}));         // xor ecx,ecx ; cdq ; idiv ecx
    Code recursion(Faulting({0x55, 0xE8, 0xFA, 0xFF, 0xFF, 0xFF}));  // push ebp ; call (itself)
    Code breakpoint(Faulting({0xCC}));                               // int3
    // pushf ; or dword [esp],0x100 ; popf ; nop
    Code singleStep(Faulting({0x9C, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D, 0x90}));
    Code backwards(Faulting({0xFD, 0x0F, 0x0B}));  // std ; ud2
    // push eax ; fnstcw [esp] ; pop eax ; and eax,0xFFFF ; ret
    Code readCW({0x50, 0xD9, 0x3C, 0x24, 0x58, 0x25, 0xFF, 0xFF, 0x00, 0x00, 0xC3});
    Caller caller;
    struct Case {
        const Code* code;
        const char* name;
    } cases[] = {{&nullWrite, "write through null"}, {&ud2, "ud2"},
                 {&divide, "division by zero"},      {&recursion, "runaway recursion"},
                 {&breakpoint, "int3"},              {&singleStep, "trap flag set"},
                 {&backwards, "DF set, then ud2"}};
    // Twice each: the thread takes the next fault as it took the first.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            auto routine = reinterpret_cast<void (*)(void*)>(const_cast<uint8_t*>(c.code->Start()));
            uint32_t flags = 0;
            EXPECT_EQ(CallSlot693(routine, &caller.ds, &flags), cdProcessorException) << c.name;
            EXPECT_EQ(flags & (kTrapFlag | kDirectionFlag), 0u) << c.name;
            EXPECT_EQ(caller.ctx.externalCall, 0) << c.name;
        }
    }
    QElement qe = {};
    EXPECT_EQ(CallChunk(readCW.Start(), &qe, &caller.ds), 0x37Fu);
}

void RunOnEngineThread(std::function<void()> fn) {
    struct Box {
        std::function<void()> fn;
    } box{std::move(fn)};
    ThThreadRec* rec = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &rec,
                  [](uint32_t arg) -> uint32_t {
                      reinterpret_cast<Box*>(static_cast<uintptr_t>(arg))->fn();
                      return 0;
                  },
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&box))),
              noErr);
    ASSERT_EQ(WaitForSingleObject(rec->handle, 60000), WAIT_OBJECT_0);
    ThThreadDestroy(rec);
}

TEST(CallExternalProtected, FaultsGive1097OnTheMainThread) {
    ASSERT_TRUE(ThIsRootThread());
    ExpectFaultsGive1097();
}

TEST(CallExternalProtected, FaultsGive1097OnAnExecThread) {
    RunOnEngineThread([] {
        EXPECT_FALSE(ThIsRootThread());
        ExpectFaultsGive1097();
    });
}

// Traps are caught only inside a protected call: elsewhere they go where
// they went before (a debugger, or here the default action).
void TrapAfterAProtectedTrap() {
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Code breakpoint({0xCC, 0xC3});  // int3 ; ret
    auto routine = reinterpret_cast<void (*)(void*)>(const_cast<uint8_t*>(breakpoint.Start()));
    Caller caller;
    uint32_t flags = 0;
    if (CallSlot693(routine, &caller.ds, &flags) != cdProcessorException) _exit(1);
    routine(nullptr);
    _exit(2);
}

TEST(CallExternalProtectedDeathTest, ATrapOutsideTheCallIsNotCaught) {
    EXPECT_EXIT(TrapAfterAProtectedTrap(), testing::KilledBySignal(SIGTRAP), "");
}

TEST(CallExternalProtected, FlagsTheCallAndTurnsTheRootWakeOffOnTheMainThread) {
    Caller caller;
    gFlagInside = -1;
    ASSERT_EQ(CallExternalProtected(SeeInside, &caller.ds, offsetof(VIDataSpace, topQE)), noErr);
    EXPECT_EQ(gFlagInside.load(), 1);
    EXPECT_EQ(gWakeInside.load(), 0);
    EXPECT_EQ(caller.ctx.externalCall, 0);
    EXPECT_EQ(WRootWakeDisable(), 1);  // restored
    WRootWakeEnable();

    // Off before the call: stays off.
    WRootWakeDisable();
    ASSERT_EQ(CallExternalProtected(SeeInside, &caller.ds, offsetof(VIDataSpace, topQE)), noErr);
    EXPECT_EQ(WRootWakeDisable(), 0);
    WRootWakeEnable();

    // Elsewhere the root wake is not touched.
    RunOnEngineThread([&] {
        ASSERT_EQ(CallExternalProtected(SeeInside, &caller.ds, offsetof(VIDataSpace, topQE)), noErr);
        EXPECT_EQ(gWakeInside.load(), 1);
    });
    EXPECT_EQ(WRootWakeDisable(), 1);
    WRootWakeEnable();

    // A library that returns with DF set leaves it to nobody.
    Code backwards({0xFD, 0xC3});  // std ; ret
    uint32_t flags = 0;
    EXPECT_EQ(CallSlot693(reinterpret_cast<void (*)(void*)>(const_cast<uint8_t*>(backwards.Start())), &caller.ds,
                          &flags),
              noErr);
    EXPECT_EQ(flags & kDirectionFlag, 0u);

    // Without a bound context nothing is flagged.
    caller.ds.topQE.boundContext = nullptr;
    gFlagInside = -1;
    EXPECT_EQ(CallExternalProtected([](void*) { gFlagInside = 7; }, &caller.ds, offsetof(VIDataSpace, topQE)), noErr);
    EXPECT_EQ(gFlagInside.load(), 7);
}

}  // namespace
