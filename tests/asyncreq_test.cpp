// Asynchronous requests as compiled code and the main loop use them: slot
// 427 at once on the user-interface context and later through the event
// queue (the test thread pumps the main loop), stale requests dropped,
// host-answered dialogs, the file dialogs and the conversion question, the
// data-space flush, the ring against a model, eight threads sharing it,
// allocation failures, and generated clumps on exec threads that park and
// wake.
#include "qvsource/exec/asyncreq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/fileinfo.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/mgstart.h"
#include "mgsource/occur.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "mgsource/timedate.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execthreads.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/host/fpserver_seam.h"
#include "qvsource/host/hostlink_seam.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/qvinit.h"
#include "qvsource/loader/qvmain.h"
#include "qvsource/standincalls_seam.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/kernelfixture.h"
#include "tests/testsupport.h"

namespace {

using kfix::ChunkAddr;
using kfix::ContextOfRow;
using kfix::Drain;
using kfix::MainContext;
using kfix::TestDS;
using kfix::WaitFor;

// The managers start in the order event queue, exec, request ring, and the ring is given up before
// exec finishes. The ring tests below replace the ring themselves and must leave one set up,
// because later tests and this tear-down use the same one.
class Managers : public testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(StartEventManagers(), noErr);
        ASSERT_EQ(InitExec(), noErr);
        ASSERT_EQ(SetupAsyncRequestCache(1), noErr);
    }
    void TearDown() override {
        SetupAsyncRequestCache(0);
        FinishExec();
    }
};
// GoogleTest takes ownership of the environment and runs its SetUp before the first test;
// registering through a namespace-level constant makes that happen before main runs the tests.
const auto* const kManagers = testing::AddGlobalTestEnvironment(new Managers);

using StartFn = int32_t (*)(VIDataSpace*, AsyncNode*, int32_t, uint32_t);
// The routine is fetched from the callback table on each call, the way generated code reaches it,
// so a wrong table entry would fail these tests as well.
StartFn Slot427() { return reinterpret_cast<StartFn>(const_cast<void*>(gGenCodeCallbacks[427])); }

// Pumps the main loop until pred holds; false after 30 s.
template <class P>
bool PumpUntil(P pred) {
    // The condition is tested before anything is pumped, so one that already holds returns at once
    // and leaves the queue as it is. The short sleep gives exec threads time to run between
    // passes.
    uint32_t start = MilliSecs();
    while (!pred()) {
        if (MillisecCmp(MilliSecs(), start + 30000) > 0) return false;
        WSleep(1);
        WMainLoop(0, 1);
    }
    return true;
}
// This stops as soon as the queue is empty. It does not wait for what another thread may post
// later; PumpUntil is for that.
void PumpAll() {
    while (WEventQCount() > 0) WMainLoop(0, 1);
}

// The block is a 4-byte count followed by the characters with no terminator, so a 6-character text
// takes 10 bytes. The caller disposes of the handle.
LStrHandle NewLStr(const std::string& s) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(4 + s.size())));
    (*h)->cnt = static_cast<int32_t>(s.size());
    memcpy((*h)->str, s.data(), s.size());
    return h;
}

// A request is cleared when it goes back to the ring, so all zero bytes stand for released.
// Reading it after the release works only while the ring keeps the block, so this must not be
// asked of a request that was disposed.
bool Zeroed(AsyncRequestHandle r) {
    static const AsyncRequest zero = {};
    return memcmp(*r, &zero, sizeof zero) == 0;
}

// The wake handler's routine, as generated code makes it: ScheduleQE.
void WakeQE(uint32_t qe) { ScheduleQE(reinterpret_cast<QElement*>(static_cast<uintptr_t>(qe))); }

// A loaded VI with one data space whose top-level QE waits on a node; the
// node and its strings in the data space's user area.
struct Client;
// Declared ahead of its body because the Client constructor needs its address, while the body
// needs the complete Client.
extern "C" uint32_t CountingChunk(QElement*, int32_t, int32_t, VIDataSpace* ds);
struct Client {
    TestDS ds;
    Occurrence occ = 0;
    std::atomic<int> runs{0};
    int queued = 0;
    Client(uint8_t system, ExecContext* bound) : ds(1, false, 1, system) {
        AddToLoadedVIList(ds.VI());
        // The QE is tied to the context the test watches; the generated clumps pass null here and
        // are run by their row's threads.
        Q()->boundContext = bound;
        Client* self = this;
        // The chunk receives nothing but its data space, so the Client's own address is stored
        // there at 0x200 for ClientOf to read back. The node starts at 0x400, clear of it.
        memcpy(reinterpret_cast<uint8_t*>(ds.D()) + 0x200, &self, sizeof self);
        Q()->resume = ChunkAddr(CountingChunk);
        occ = AllocOccur();
        auto* h = Head();
        h->occurrence = occ;
        // The handler carries the QE as a 32-bit word, and WakeQE turns it back into a pointer.
        // The occurrence, the handler and the waiting QE must all be in the node before a request
        // is started on it.
        h->wakeHandler = AllocOccurHdlr(occ, WakeQE, WordOf(Q()));
        h->waitingQE = Q();
    }
    ~Client() {
        // The handler is read from the node, which lives in the data space. That still exists
        // here, since members are destroyed after this body, and the handler goes before the
        // occurrence it hangs on.
        DeallocOccurHdlr(Head()->wakeHandler);
        DeallocOccur(occ);
        RemoveFromLoadedVIList(ds.VI());
    }
    QElement* Q() { return ds.Top(); }
    uint8_t* User() { return reinterpret_cast<uint8_t*>(ds.D()) + 0x400; }
    AsyncNode* Head() { return reinterpret_cast<AsyncNode*>(User()); }
    template <class T>
    T* As() {
        // Each kind's node begins with the common head, so this view and Head() name the same
        // memory.
        return reinterpret_cast<T*>(User());
    }
    // Event and callback arguments are 32-bit words, so this cast loses nothing only where
    // addresses fit in 32 bits.
    static uint32_t WordOf(void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
    // How often the QE was scheduled: run by a served queue, or queued on
    // one no thread serves.
    int Woken(ExecContext* c) {
        // Draining empties the queue, so what it held is added to a running total. The result is
        // the count since the Client was made, not since the last call: one wake reads as 1
        // however often it is asked. Every entry found in the queue counts, whichever QE it names.
        queued += static_cast<int>(Drain(c->runQueue).size());
        return runs.load() + queued;
    }
};
Client* ClientOf(VIDataSpace* ds) {
    Client* c;
    memcpy(&c, reinterpret_cast<uint8_t*>(ds) + 0x200, sizeof c);
    return c;
}
// On a served queue this runs on an exec thread while the test thread reads the count, which is
// why runs is atomic.
extern "C" uint32_t CountingChunk(QElement*, int32_t, int32_t, VIDataSpace* ds) {
    ClientOf(ds)->runs++;
    return 0;
}

class AsyncReq : public ::testing::Test {
  protected:
    void SetUp() override {
        main_ = MainContext();
        row1_ = ContextOfRow(GetQueueRow(1, 1));
        ASSERT_TRUE(main_ && row1_);
        savedCurrent_ = main_->currentQE;
        StandInClear();
    }
    void TearDown() override {
        // Completions still in the queue are served first, since they may schedule QEs; draining
        // the run queues before that would leave those for the next test.
        PumpAll();
        main_->currentQE = savedCurrent_;
        Drain(main_->runQueue);
        Drain(row1_->runQueue);
        HostSetTwoButtonAnswer(0);
        FPServerSetFake(nullptr);
    }
    ExecContext* main_ = nullptr;
    ExecContext* row1_ = nullptr;
    QElement* savedCurrent_ = nullptr;
};

// ---- at once and later ----

TEST_F(AsyncReq, TwoButtonAtTheRootRunsAtOnceAndStoresTheFirstButtonsFlag) {
    // Without a host the default first button counts, so 0 stores 1 just as answer 1 does; the
    // second button stores 0.
    const struct {
        int32_t hostAnswer;  // 0: no host (64)
        uint8_t stored;
    } kCases[] = {{1, 1}, {2, 0}, {0, 1}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.hostAnswer);
        Client cl(0, main_);
        // Making the client's QE current on the user-interface context is what lets a request with
        // mode 0 run inside the call and return 0.
        main_->currentQE = cl.Q();
        // The request sets this field for its own run and must put back what it found. A
        // recognisable address shows a restore, where null could not be told from a plain clear.
        QElement sentinel = {};
        main_->inlineRequestQE = &sentinel;
        HostSetTwoButtonAnswer(k.hostAnswer);
        uint8_t answer = 0x5A;
        auto* n = cl.As<AsyncTwoButtonNode>();
        n->message = NewLStr("Go on?");
        n->answer = &answer;
        EXPECT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncTwoButton, 0), 0);
        EXPECT_EQ(answer, k.stored);
        EXPECT_EQ(main_->inlineRequestQE, &sentinel);
        EXPECT_TRUE(Zeroed(cl.Head()->request)) << "released to the ring";
        EXPECT_EQ(WEventQCount(), 0);
        // Nothing fires: the wake handler was never armed.
        QElement* current = main_->currentQE;
        // Firing the occurrence by hand would wake the QE if the handler had been armed, so a
        // count of 0 shows that a request answered at once leaves no wake behind.
        main_->currentQE = savedCurrent_;
        Occur(cl.occ);
        PumpAll();
        EXPECT_EQ(cl.Woken(main_), 0);
        main_->currentQE = current;
        // A null answer address writes nothing.
        n->answer = nullptr;
        EXPECT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncTwoButton, 0), 0);
        main_->inlineRequestQE = nullptr;
        main_->currentQE = savedCurrent_;
        DSDisposeHandle(reinterpret_cast<UHandle>(n->message));
    }
}

TEST_F(AsyncReq, LaterRequestsCompleteOnTheMainLoopAndScheduleTheClumpOnce) {
    // Bit 31 on the user-interface context; any mode on another row's.
    const struct {
        const char* name;
        uint8_t system;
        uint32_t mode;
    } kCases[] = {{"bit 31", 0, kAsyncRunLater}, {"exec row", 1, 0}, {"exec row, mode 1", 1, 1}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        ExecContext* c = k.system == 0 ? main_ : row1_;
        Client cl(k.system, c);
        uint8_t answer = 0x5A;
        auto* n = cl.As<AsyncTwoButtonNode>();
        n->answer = &answer;
        // A result of 1 means the request was posted: the caller has to park, and the node's head
        // names the request until it completes.
        ASSERT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncTwoButton, k.mode), 1);
        AsyncRequestHandle r = cl.Head()->request;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ((*r)->node, cl.Head());
        EXPECT_EQ((*r)->vi, cl.ds.VI());
        EXPECT_EQ((*r)->dataSpace, cl.ds.H());
        EXPECT_EQ(answer, 0x5A) << "nothing ran yet";
        EXPECT_EQ(cl.Woken(c), 0);
        // The completion runs on this thread, inside the pumped main loop, so the plain answer
        // byte needs no lock. The wake may come through another pass, hence the separate wait
        // below.
        ASSERT_TRUE(PumpUntil([&] { return answer != 0x5A; }));
        EXPECT_EQ(answer, 1);  // no host: the default button
        ASSERT_TRUE(PumpUntil([&] { return cl.Woken(c) > 0; }));
        // Pumping on until the queue is empty gives a second wake the chance to show before the
        // count is compared with 1.
        PumpAll();
        EXPECT_EQ(cl.Woken(c), 1);
        EXPECT_TRUE(Zeroed(r));
    }
}

// Runs from the inner loop. Both pointers arrive as 32-bit words, and the result is written
// through the second one, so the caller's local must live until the pump has seen it change.
void StartInNestedLoop(uint32_t client, uint32_t result, uint32_t, uint32_t) {
    auto* cl = reinterpret_cast<Client*>(static_cast<uintptr_t>(client));
    *reinterpret_cast<int32_t*>(static_cast<uintptr_t>(result)) =
        Slot427()(cl->ds.D(), cl->Head(), kAsyncTwoButton, kWPostRootOnly);
}
void NestedLoop(uint32_t client, uint32_t result, uint32_t, uint32_t) {
    // The callback may run at any depth, so the inner WMainLoop below serves it. The request it
    // starts is posted for the root only and has to wait until this function has returned to the
    // outer loop.
    WPostCallback(StartInNestedLoop, 0, kWPostAnyDepth, client, result, 0, 0);
    WMainLoop(0, 1);
}

TEST_F(AsyncReq, ModeOneWaitsForTheRootWhenTheLoopIsNested) {
    Client cl(0, main_);
    uint8_t answer = 0x5A;
    cl.As<AsyncTwoButtonNode>()->answer = &answer;
    int32_t result = -1;
    ASSERT_EQ(WPostCallback(NestedLoop, 0, kWPostAnyDepth, Client::WordOf(&cl), Client::WordOf(&result), 0, 0), noErr);
    ASSERT_TRUE(PumpUntil([&] { return result != -1; }));
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(PumpUntil([&] { return cl.Woken(main_) == 1; }));
    EXPECT_EQ(answer, 1);
}

// A request is tied to its VI, its data space and the run it was made in. Each case breaks one of
// these ties after posting: a request made at run count 4, say, is stale once the counter reads 5.
// It must still go back to the ring.
TEST_F(AsyncReq, AStaleRequestRunsNothingFiresNothingWritesNothing) {
    const struct {
        const char* name;
        void (*change)(Client&);
    } kCases[] = {
        {"run again", [](Client& c) { c.ds->runCounter++; }},
        {"VI closed", [](Client& c) { RemoveFromLoadedVIList(c.ds.VI()); }},
        {"data space taken from the VI", [](Client& c) { (*c.ds.VI())->dataSpace = nullptr; }},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        Client cl(1, row1_);
        uint8_t answer = 0x5A;
        cl.As<AsyncTwoButtonNode>()->answer = &answer;
        ASSERT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncTwoButton, 0), 1);
        AsyncRequestHandle r = cl.Head()->request;
        EXPECT_TRUE(AsyncRequestIsCurrent(r));
        k.change(cl);
        EXPECT_FALSE(AsyncRequestIsCurrent(r));
        // Cleared after the change, so any call recorded from here on comes from serving the stale
        // request.
        StandInClear();
        PumpAll();
        EXPECT_EQ(answer, 0x5A);
        EXPECT_TRUE(StandInCalls().empty()) << "no alert";
        EXPECT_TRUE(Zeroed(r)) << "released";
        EXPECT_EQ(cl.Woken(row1_), 0);
        (*cl.ds.VI())->dataSpace = cl.ds.H();
        // The change is undone before the Client is destroyed, because its destructor takes the VI
        // off the loaded list itself.
        if (!IsLoadedVI(cl.ds.VI())) AddToLoadedVIList(cl.ds.VI());
    }
}

TEST_F(AsyncReq, NoRequestAnswersZeroWithTheKindsMemoryAnswer) {
    std::vector<AsyncRequestHandle> ring;
    // Emptying the ring first matters: with a request left in it, the slot would succeed even when
    // no memory can be had.
    for (int i = 0; i < kAsyncCacheSlots; ++i) ring.push_back(TakeAsyncRequest());
    const struct {
        int32_t kind;
        // The answer at byte 47 is not aligned, so the test writes and reads it with memcpy rather
        // than through an int pointer.
        int32_t offset;  // of the answer word or byte
        int32_t want;
    } kCases[] = {{kAsyncFileDialog, 47, mFullErr}, {kAsyncPathDialog, 47, mFullErr}, {kAsyncConvertDatalog, 28, 0}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.kind);
        Client cl(1, row1_);
        int32_t v = 0x5A5A;
        memcpy(cl.User() + k.offset, &v, 4);
        {
            NoMemory none;
            // The result is 0, the same as for a request done at once, so the caller goes on
            // without parking. The answer must therefore already be in the node, as no wake will
            // follow.
            EXPECT_EQ(Slot427()(cl.ds.D(), cl.Head(), k.kind, 0), 0);
        }
        memcpy(&v, cl.User() + k.offset, 4);
        EXPECT_EQ(v, k.want);
        EXPECT_EQ(cl.Head()->request, nullptr);
        EXPECT_EQ(WEventQCount(), 0) << "a null is never posted";
    }
    Client cl(1, row1_);
    uint8_t answer = 0x5A;
    cl.As<AsyncTwoButtonNode>()->answer = &answer;
    {
        NoMemory none;
        EXPECT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncTwoButton, 0), 0);
    }
    // Out of memory the two-button answer is 0, unlike the 1 stored when there is merely no host
    // to ask.
    EXPECT_EQ(answer, 0);
    for (AsyncRequestHandle r : ring) ReleaseAsyncRequest(r);
}

TEST_F(AsyncReq, AKindOutsideTheTableIsReportedAndNothingIsPosted) {
    // The kinds 18 and 1000 lie above the table and -1 below it, so both bounds are tried. Each
    // must give a single report and leave the node without a request.
    for (int32_t kind : {18, -1, 1000}) {
        SCOPED_TRACE(kind);
        Client cl(1, row1_);
        ReportRecorder rec;
        EXPECT_EQ(Slot427()(cl.ds.D(), cl.Head(), kind, 0), 0);
        EXPECT_TRUE(rec.Saw("fileio")) << "line 421";
        EXPECT_EQ(rec.Reports(), 1);
        EXPECT_EQ(cl.Head()->request, nullptr);
        EXPECT_EQ(WEventQCount(), 0);
    }
}

TEST_F(AsyncReq, AFlushedDataSpaceTakesItsPostedCompletionsWithIt) {
    Client cl(1, row1_);
    uint8_t answer = 0x5A;
    cl.As<AsyncTwoButtonNode>()->answer = &answer;
    ASSERT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncTwoButton, 0), 1);
    AsyncRequestHandle r = cl.Head()->request;
    // A library's request 3 for another request of the data space goes
    // too; another data space's completion stays.
    auto* second = reinterpret_cast<AsyncTwoButtonNode*>(cl.User() + 0x100);
    uint8_t secondAnswer = 0x5A;
    second->answer = &secondAnswer;
    // Made directly rather than through the slot, so nothing is posted for it yet. It gets both
    // the address of the run counter and its present value, which is how a later run can be told
    // from this one.
    AsyncRequestHandle r2 = NewAsyncRequest(&second->head, kAsyncTwoButton, 0, &cl.ds->runCounter,
                                            cl.ds->runCounter, cl.ds.H());
    ASSERT_NE(r2, nullptr);
    WEventRec e = {};
    e.code = kEvDeferredRequest;
    e.window = kWDefaultWindow;
    // The event is built by hand: the first word is the deferred request's number, 3, and the
    // second names the request.
    e.data[0] = 3;
    e.data[1] = Client::WordOf(r2);
    ASSERT_EQ(WPostEvent(&e, 0, kWPostAnyDepth), noErr);
    Client other(1, row1_);
    uint8_t otherAnswer = 0x5A;
    other.As<AsyncTwoButtonNode>()->answer = &otherAnswer;
    ASSERT_EQ(Slot427()(other.ds.D(), other.Head(), kAsyncTwoButton, 0), 1);
    // Both events of this data space are removed, the slot's own and the hand-built one, and the
    // flush has to release their requests too. The event of the other data space stays and
    // completes below.
    EXPECT_EQ(WEventQFlush(FilterDSHeaderEvents, Client::WordOf(cl.ds.H())), 2);
    EXPECT_TRUE(Zeroed(r));
    EXPECT_TRUE(Zeroed(r2));
    ASSERT_TRUE(PumpUntil([&] { return other.Woken(row1_) == 1; }));
    EXPECT_EQ(answer, 0x5A);
    EXPECT_EQ(secondAnswer, 0x5A);
    EXPECT_EQ(otherAnswer, 1);
    EXPECT_EQ(cl.Woken(row1_), 0);
}

TEST_F(AsyncReq, ALibrarysRequestThreeNamingNoLiveRequestIsLeftAlone) {
    ReportRecorder rec;
    AsyncRequestHandle cached = TakeAsyncRequest();
    ReleaseAsyncRequest(cached);
    uint32_t block = 0;
    // The four words are null, a small number that is no address, the address of a block that is
    // no request, and a real request that rests in the ring. None may be touched or released.
    for (uint32_t word : {0u, 11u, Client::WordOf(&block), Client::WordOf(cached)}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(CompleteAsyncRequest(word), 0);
        EXPECT_TRUE(rec.Saw("is no asynchronous request"));
        rec.Clear();
    }
    // The cached request is not released twice: 32 takes, then a new one.
    std::set<AsyncRequestHandle> seen;
    std::vector<AsyncRequestHandle> taken;
    // Had the cached request been put back twice, two takes would return the same handle and the
    // set would end up smaller than the list.
    for (int i = 0; i < kAsyncCacheSlots + 1; ++i) {
        taken.push_back(TakeAsyncRequest());
        seen.insert(taken.back());
    }
    EXPECT_EQ(seen.size(), taken.size());
    for (AsyncRequestHandle r : taken) ReleaseAsyncRequest(r);
}

void Nothing(uint32_t, uint32_t, uint32_t, uint32_t) {}

TEST_F(AsyncReq, AFailedPostReleasesTheRequestWritesTheMemoryAnswerAndWakes) {
    Client cl(1, row1_);
    auto* n = cl.As<AsyncFileDialogNode>();
    n->error = 0x5A5A;
    while (WEventQLength() < WEventQCapacity()) ASSERT_EQ(WPostCallback(Nothing, 0, kWPostAnyDepth, 0, 0, 0, 0), noErr);
    int32_t result;
    {
        // The queue has just been filled to its capacity, so one more event needs it to grow,
        // which cannot happen without memory. The request itself comes from the ring, so the call
        // gets as far as posting.
        NoMemory none;
        result = Slot427()(cl.ds.D(), cl.Head(), kAsyncFileDialog, 0);
    }
    // The result is still 1: the caller parks as usual, and the wake tells it that the answer,
    // here the memory error, is in the node.
    EXPECT_EQ(result, 1);
    // The field is not aligned in its node. The braces make a copy, because the macro takes its
    // arguments by reference.
    EXPECT_EQ(int32_t{n->error}, mFullErr);
    EXPECT_TRUE(Zeroed(cl.Head()->request));
    ASSERT_TRUE(PumpUntil([&] { return cl.Woken(row1_) == 1; }));
}

TEST_F(AsyncReq, AnOccurrenceThatCannotFireIsReportedAndTheRequestReleased) {
    Client cl(1, row1_);
    Occurrence gone = AllocOccur();
    ASSERT_EQ(DeallocOccur(gone), noErr);
    // The node is given an occurrence that no longer exists before the request starts, so the
    // failure appears when the completion tries to fire it.
    cl.Head()->occurrence = gone;
    ASSERT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncFileDialog, 0), 1);
    AsyncRequestHandle r = cl.Head()->request;
    ReportRecorder rec;
    PumpAll();
    EXPECT_TRUE(rec.Saw("cannot be fired"));
    EXPECT_TRUE(Zeroed(r));
    cl.Head()->occurrence = cl.occ;
}

// ---- a watching host ----

struct HostFake {
    // The state is static because the seam takes plain functions. It lasts from test to test, so a
    // test sets sends and answer before using the fake.
    static inline std::atomic<int> sends{0};
    static inline int32_t lastForm = 0;
    static inline uint32_t lastRequest = 0;
    static inline std::string lastText;
    static inline MgErr answer = noErr;
    static inline int replyObject = 0;
    static int32_t Find(uint32_t, void** connection, uint32_t* word) {
        *connection = &replyObject;
        *word = 7;
        return 1;
    }
    static MgErr Send(int32_t form, void*, const void* message, ConstPStr, ConstPStr, uint32_t request, void** reply,
                      uint32_t) {
        sends++;
        lastForm = form;
        lastRequest = request;
        // A form 3 message is a Pascal string: its first byte is the length, so the text starts
        // one byte later and has at most 255 characters.
        if (form == 3) {
            auto* p = static_cast<ConstPStr>(message);
            lastText.assign(reinterpret_cast<const char*>(p + 1), p[0]);
        }
        // A reply object is handed out only when the send succeeds; after a failure the caller's
        // pointer stays as it was.
        if (answer == noErr) *reply = &replyObject;
        return answer;
    }
    static constexpr FPServerFake kFake = {Find, Send};
};

TEST_F(AsyncReq, AWatchingHostTakesTheDialogAndItsReplyFinishesTheRequest) {
    FPServerSetFake(&HostFake::kFake);
    HostFake::sends = 0;
    HostFake::answer = noErr;
    Client cl(1, row1_);
    auto* n = cl.As<AsyncOneButtonNode>();
    n->message = NewLStr("Done.");
    ASSERT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncOneButton, 0), 1);
    AsyncRequestHandle r = cl.Head()->request;
    ASSERT_TRUE(PumpUntil([&] { return HostFake::sends.load() == 1; }));
    PumpAll();
    EXPECT_EQ(HostFake::lastForm, 1);
    EXPECT_EQ(HostFake::lastRequest, Client::WordOf(r));
    EXPECT_EQ(n->reply, &HostFake::replyObject);
    // While the host holds the dialog the request is neither released nor woken for; the reply
    // finishes it.
    EXPECT_FALSE(Zeroed(r)) << "the request stays with the reply";
    EXPECT_EQ(cl.Woken(row1_), 0);
    // The host's reply: current, so it fires and disposes.
    ASSERT_TRUE(AsyncRequestIsCurrent(r));
    n->reply = nullptr;
    // The test plays the reply here. The occurrence is read from the request, so firing comes
    // before the disposal. This request is disposed of and not returned to the ring.
    EXPECT_EQ(Occur((*r)->occurrence), noErr);
    EXPECT_EQ(AZDisposeHandle(reinterpret_cast<UHandle>(r)), noErr);
    ASSERT_TRUE(PumpUntil([&] { return cl.Woken(row1_) == 1; }));
    // A send that fails shows the alert here.
    HostFake::answer = mgNotSupported;
    StandInClear();
    ASSERT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncOneButton, 0), 1);
    // Woken counts from the Client's creation, so the second completion shows as 2. The failed
    // send falls back to the local alert, and the request is released and the clump woken in the
    // ordinary way.
    ASSERT_TRUE(PumpUntil([&] { return cl.Woken(row1_) == 2; }));
    EXPECT_EQ(HostFake::sends.load(), 2);
    EXPECT_TRUE(Zeroed(cl.Head()->request));
    DSDisposeHandle(reinterpret_cast<UHandle>(n->message));
}

// ---- the conversion question ----

class ConvertQuestion : public BoardFolderTest {
  protected:
    void Open(const std::string& prefs) {
        // Resources are started and the files written before the engine's file is opened. The flag
        // is set last, so TearDown closes only what really opened.
        ASSERT_EQ(RInit(), noErr);
        PutEngineFile();
        PutPrefs(prefs);
        RsrcRefnum file = 0;
        int32_t opened = 0;
        ASSERT_EQ(OpenEngineResourceFile(&file, &opened), noErr);
        open_ = true;
    }
    void TearDown() override {
        if (open_) {
            // The files are closed before the resource manager is shut down, and the base class
            // clean-up comes last.
            CloseEngineResourceFiles();
            RExit();
        }
        FPServerSetFake(nullptr);
        HostSetTwoButtonAnswer(0);
        BoardFolderTest::TearDown();
    }
    // Kind 8 run by its routine as the main loop runs it; the answer. A
    // host keeps the request until its reply, which a test plays by
    // disposing it.
    int32_t Ask(const std::string& name, uint32_t check = 0, bool hostKeeps = false) {
        // The request goes to an exec row's context, so it is posted and runs from the main loop.
        // The answer starts as 0x5A, which a test gets back when nothing was stored.
        ExecContext* c = ContextOfRow(GetQueueRow(1, 1));
        Client cl(1, c);
        auto* n = cl.As<AsyncConvertNode>();
        n->fileName = NewLStr(name);
        n->mustBeZero = check;
        n->answer = 0x5A;
        EXPECT_EQ(Slot427()(cl.ds.D(), cl.Head(), kAsyncConvertDatalog, 0), 1);
        if (hostKeeps) {
            // No wake comes while a host keeps the request, so an empty event queue is the sign
            // that the question was sent.
            EXPECT_TRUE(PumpUntil([&] { return WEventQCount() == 0; }));
            EXPECT_FALSE(Zeroed(cl.Head()->request));
            AZDisposeHandle(reinterpret_cast<UHandle>(cl.Head()->request));
        } else {
            EXPECT_TRUE(PumpUntil([&] { return cl.Woken(c) == 1; }));
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(n->fileName));
        // The answer is copied into the return value before the Client, whose data space holds the
        // node, is destroyed.
        return n->answer;
    }
    bool open_ = false;
};

TEST_F(ConvertQuestion, AskedThroughAHostWithTheFileNameCutToAShortString) {
    Open("");
    FPServerSetFake(&HostFake::kFake);
    HostFake::sends = 0;
    HostFake::answer = noErr;
    std::string name(300, 'n');
    EXPECT_EQ(Ask(name, 0, true), 0x5A) << "the host's reply stores the answer";
    ASSERT_EQ(HostFake::sends.load(), 1);
    EXPECT_EQ(HostFake::lastForm, 3);
    std::string want = "The datalog file " + name;
    // The words before the name take 17 of the 255 characters a short string can hold, so 238 of
    // the 300 letters remain and the rest of the sentence is lost.
    EXPECT_EQ(HostFake::lastText, want.substr(0, 255));
    PumpAll();
}

TEST_F(ConvertQuestion, AskedHereOnlyTheFirstButtonConverts) {
    Open("");
    for (int32_t host : {0, 1, 2}) {
        SCOPED_TRACE(host);
        HostSetTwoButtonAnswer(host);
        // Without a host the answer is 0 here, although a plain two-button request then takes its
        // default button: a file is converted only on an explicit first button.
        EXPECT_EQ(Ask("old.log"), host == 1 ? 1 : 0);
    }
}

TEST_F(ConvertQuestion, ThePreferenceAnswersWithoutAskingEvenWithoutTheList) {
    // Only the preference is written and the engine file stays closed, so an answer of 1 shows
    // that the preference is looked at before the list is needed.
    PutPrefs("silentDatalogConvert=True\n");
    StandInClear();
    EXPECT_EQ(Ask("old.log"), 1);
    for (const auto& c : StandInCalls()) EXPECT_NE(c.name, "RQVSendTwoButtonAlert");
}

TEST_F(ConvertQuestion, WithoutTheListOrWithANonZeroWordNothingIsAsked) {
    PutPrefs("");
    StandInClear();
    EXPECT_EQ(Ask("old.log"), 0) << "no list 701";
    Open("");
    ReportRecorder rec;
    EXPECT_EQ(Ask("old.log", 1), 0x5A);
    EXPECT_TRUE(rec.Saw("fileio"));
    for (const auto& c : StandInCalls()) EXPECT_NE(c.name, "RQVSendTwoButtonAlert");
}

// ---- the file dialogs ----

class FileDialogs : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        // The one file that exists: the cases below use it as the existing path and new.dat as the
        // missing one.
        Put("old.dat", "x");
    }
    Path DrivePath(const char* text) {
        Path p = nullptr;
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(strlen(text)), &p), noErr);
        return p;
    }
    // Runs the kind at once on the user-interface context.
    void Run(Client& cl, int32_t kind) {
        ExecContext* m = MainContext();
        QElement* saved = m->currentQE;
        // The client's QE is current just for the call, which makes the kind run before the slot
        // returns 0; the saved QE is put back at once.
        m->currentQE = cl.Q();
        EXPECT_EQ(Slot427()(cl.ds.D(), cl.Head(), kind, 0), 0);
        m->currentQE = saved;
    }
};

TEST_F(FileDialogs, TheDialogCancelsAndLeavesTheResultPathAlone) {
    const struct {
        const char* name;
        const char* start;  // null: none
        uint16_t type;
        int32_t error;
    } kCases[] = {
        {"no start path", nullptr, 0, cancelError},
        {"a start path", "C:\\old.dat", 8, cancelError},
        {"a dialog type past 8", nullptr, 9, mgArgErr},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        Client cl(0, MainContext());
        auto* n = cl.As<AsyncFileDialogNode>();
        n->startPath = k.start ? DrivePath(k.start) : nullptr;
        Path result = DrivePath("C:\\keep");
        n->resultPath = result;
        n->dialogType = k.type;
        n->error = 0x5A5A;
        {
            // The count covers the run alone, as the paths are made outside it. A dialog that
            // cancels or refuses its type must free every copy it made.
            CountedMemory counted;
            Run(cl, kAsyncFileDialog);
            EXPECT_EQ(counted.Live(), 0);
        }
        EXPECT_EQ(int32_t{n->error}, k.error);
        EXPECT_EQ(n->resultPath, result);
        FDisposePath(result);
        if (n->startPath) FDisposePath(n->startPath);
    }
}

TEST_F(FileDialogs, APathDialogAnswersFromTheStartPathIntoTheNodesHandle) {
    // Whether the start path exists is stored even when the dialog cancels: an existing file in
    // mode 2 gives cancelError with exists set to 1, while a missing one succeeds with 0.
    const struct {
        const char* name;
        const char* start;
        int32_t mode;
        bool haveResult;
        int32_t error;
        uint8_t exists;
    } kCases[] = {
        {"existing, open", "C:\\old.dat", 0, true, noErr, 1},
        {"existing, new file", "C:\\old.dat", 2, true, cancelError, 1},
        {"missing, new file, no result handle", "C:\\new.dat", 2, false, noErr, 0},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        Client cl(0, MainContext());
        auto* n = cl.As<AsyncFileDialogNode>();
        n->startPath = DrivePath(k.start);
        // Given a handle, the dialog must write into it, as the node's owner keeps that handle;
        // given null, it has to make one, which the test then disposes of.
        Path given = k.haveResult ? FNotAPath(nullptr) : nullptr;
        n->resultPath = given;
        n->mode = k.mode;
        Run(cl, kAsyncPathDialog);
        EXPECT_EQ(int32_t{n->error}, k.error);
        EXPECT_EQ(n->exists, k.exists);
        ASSERT_NE(n->resultPath, nullptr);
        if (given) {
            EXPECT_EQ(n->resultPath, given) << "written into, never replaced";
        }
        if (k.error == noErr) {
            EXPECT_EQ(FPathCmp(n->resultPath, n->startPath), 0);
        }
        FDisposePath(n->resultPath);
        FDisposePath(n->startPath);
    }
    // Without a start path the node's path becomes not-a-path and the
    // dialog cancels.
    Client cl(0, MainContext());
    auto* n = cl.As<AsyncFileDialogNode>();
    // It starts as a real path so that the change to not-a-path can be seen in the same handle.
    Path given = DrivePath("C:\\old.dat");
    n->resultPath = given;
    Run(cl, kAsyncPathDialog);
    EXPECT_EQ(int32_t{n->error}, cancelError);
    EXPECT_EQ(n->resultPath, given);
    EXPECT_FALSE(FIsAPath(given));
    FDisposePath(given);
}

// ---- the ring ----

TEST(AsyncRing, ThirtyThreeReleasesKeepThirtyTwo) {
    // Turning the ring off and on again gives a full ring of untouched requests, whatever earlier
    // tests did to it.
    ASSERT_EQ(SetupAsyncRequestCache(0), noErr);
    ASSERT_EQ(SetupAsyncRequestCache(1), noErr);
    std::vector<AsyncRequestHandle> taken;
    // The first 32 takes empty the ring and the 33rd has to be allocated. When all are released,
    // 32 fit again and the last is disposed of. Each gets a non-zero node in between, so the later
    // zero check proves that releasing clears it.
    for (int i = 0; i < kAsyncCacheSlots + 1; ++i) taken.push_back(TakeAsyncRequest());
    for (AsyncRequestHandle r : taken) {
        ASSERT_NE(r, nullptr);
        (*r)->node = reinterpret_cast<AsyncNode*>(r);
    }
    for (AsyncRequestHandle r : taken) ReleaseAsyncRequest(r);
    {
        // Without memory a take can be served only from the ring, so 32 successes followed by a
        // null count exactly what it kept.
        NoMemory none;
        for (int i = 0; i < kAsyncCacheSlots; ++i) {
            AsyncRequestHandle r = TakeAsyncRequest();
            ASSERT_NE(r, nullptr) << i;
            EXPECT_TRUE(Zeroed(r));
            taken[i] = r;
        }
        EXPECT_EQ(TakeAsyncRequest(), nullptr) << "the ring is empty and memory is full";
    }
    // Entry 32 still holds a handle from before the releases, so the loop goes over the 32 entries
    // that were just taken again.
    for (int i = 0; i < kAsyncCacheSlots; ++i) ReleaseAsyncRequest(taken[i]);
}

// The ring as described: take scans forward from the take index, release
// backward from the put index, each moving the other index.
TEST(AsyncRing, FollowsAModelOfTheRing) {
    ASSERT_EQ(SetupAsyncRequestCache(0), noErr);
    ASSERT_EQ(SetupAsyncRequestCache(1), noErr);
    constexpr int N = kAsyncCacheSlots;
    std::vector<AsyncRequestHandle> slot(N, nullptr);
    std::vector<bool> known(N, false);  // slots filled by set-up hold handles not seen yet
    std::vector<bool> full(N, true);
    int take = 0, put = 0;
    std::vector<AsyncRequestHandle> out;
    std::mt19937 rng(41);
    for (int step = 0; step < 20000; ++step) {
        // Up to 48 requests may be out, more than the 32 slots, so the run also reaches the empty
        // ring, where takes allocate, and the full one, where releases dispose.
        bool doTake = out.empty() || (out.size() < 48 && rng() % 2 == 0);
        if (doTake) {
            AsyncRequestHandle got = TakeAsyncRequest();
            ASSERT_NE(got, nullptr);
            int found = -1;
            // The first full slot at or after the take index is the one the ring must serve,
            // wrapping from 31 to 0. Its handle can be compared only once a release has shown the
            // model what the slot holds.
            for (int n = 0, i = take; n < N; ++n, i = (i + 1) % N)
                if (full[i]) {
                    found = i;
                    break;
                }
            if (found >= 0) {
                if (known[found]) {
                    ASSERT_EQ(got, slot[found]) << step;
                }
                full[found] = false;
                // The next release starts at the slot just emptied. After takes from slots 0 and
                // 1, put is 1: the first release fills slot 1, the second finds it full and steps
                // back to slot 0.
                put = found;
            } else {
                for (int i = 0; i < N; ++i) ASSERT_FALSE(full[i] && known[i] && slot[i] == got);
            }
            out.push_back(got);
        } else {
            size_t k = rng() % out.size();
            AsyncRequestHandle r = out[k];
            out.erase(out.begin() + static_cast<long>(k));
            ReleaseAsyncRequest(r);
            // When no slot is free the loop ends without a change, matching a release that
            // disposes of the request and moves no index.
            for (int n = 0, i = put; n < N; n++, i = (i + N - 1) % N)
                if (!full[i]) {
                    full[i] = known[i] = true;
                    slot[i] = r;
                    take = i;
                    break;
                }
        }
    }
    for (AsyncRequestHandle r : out) ReleaseAsyncRequest(r);
}

TEST(AsyncRing, EightThreadsLoseOrRepeatNone) {
    // Each thread holds at most three requests, 24 in all, so the 32 in the ring should cover
    // them.
    constexpr int kThreads = 8, kEach = 100000;
    ASSERT_EQ(SetupAsyncRequestCache(0), noErr);
    ASSERT_EQ(SetupAsyncRequestCache(1), noErr);
    std::atomic<int> clashes{0}, nulls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            AsyncRequestHandle held[3] = {};
            for (int i = 0; i < kEach; ++i) {
                int k = i % 3;
                if (held[k]) {
                    // Slot k was last stamped three rounds ago, and each thread's numbers have
                    // their own range: thread 2 stamps 200007 in round 7 and looks for 200004
                    // there. Another value means that a second thread was given the same request.
                    if ((*held[k])->runNumber != static_cast<uint32_t>(t * kEach + i - 3)) clashes++;
                    ReleaseAsyncRequest(held[k]);
                }
                held[k] = TakeAsyncRequest();
                if (!held[k]) {
                    nulls++;
                    continue;
                }
                if (!Zeroed(held[k])) clashes++;
                (*held[k])->runNumber = static_cast<uint32_t>(t * kEach + i);
            }
            for (AsyncRequestHandle r : held)
                if (r) ReleaseAsyncRequest(r);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(nulls.load(), 0);
    // Still 32 distinct requests in the ring.
    std::set<AsyncRequestHandle> ring;
    {
        NoMemory none;
        // Allocation is off, so these come from the ring. A request held twice would make the set
        // smaller than 32, and a lost one would put a null in it.
        for (int i = 0; i < kAsyncCacheSlots; ++i) ring.insert(TakeAsyncRequest());
    }
    EXPECT_EQ(ring.size(), static_cast<size_t>(kAsyncCacheSlots));
    EXPECT_EQ(ring.count(nullptr), 0u);
    for (AsyncRequestHandle r : ring) ReleaseAsyncRequest(r);
}

TEST(AsyncRing, SetUpFailingAtEachAllocationLeavesNothingAndExitDisposes) {
    ASSERT_EQ(SetupAsyncRequestCache(0), noErr);
    // The mutex and 32 requests: every allocation failing in turn.
    MgErr err = mFullErr;
    // Each round lets one more allocation succeed than the last, so set-up fails at every possible
    // point once, until it has enough. The bound of 100 stops a set-up that never succeeds.
    for (int n = 0; err != noErr; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 100);
        CountedMemory counted(n);
        err = SetupAsyncRequestCache(1);
        EXPECT_TRUE(err == noErr || (err == mFullErr && n <= kAsyncCacheSlots + 8)) << err;
        EXPECT_EQ(SetupAsyncRequestCache(0), noErr);
        // Turning the ring off must leave nothing allocated after a set-up that stopped half-way
        // just as after a complete one.
        EXPECT_EQ(counted.Live(), 0);
        if (err == noErr) {
            // The mutex and the 32 requests need 33 allocations at least, so success with 32 or
            // fewer would mean that something was not made.
            EXPECT_GT(n, kAsyncCacheSlots);
        }
    }
    // Without the ring a take allocates and a release disposes.
    {
        CountedMemory counted;
        AsyncRequestHandle r = TakeAsyncRequest();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(counted.Live(), 1);
        ReleaseAsyncRequest(r);
        EXPECT_EQ(counted.Live(), 0);
    }
    // The ring is set up again for the tests that follow and for the environment's tear-down.
    ASSERT_EQ(SetupAsyncRequestCache(1), noErr);
}

// ---- clumps on exec threads ----

constexpr uint32_t kRequestsEach = 1000;
// This must equal the offset in Client::User(), because the generated code computes the node's
// address by itself.
constexpr int32_t kNodeOffset = 0x400;   // the Client's node
constexpr int32_t kAnswerOffset = 0x440;  // its answer byte
constexpr int32_t kTopResume = codegen::kTopLevelQE + 12;

// Generated code that asks kRequestsEach two-button questions in a row
// through slot 427, each time parking its QE as compiled code does: the
// resume address first, then the call, then a return of 0 touching
// nothing. U1 says a request is out, U2 counts wakes, U3 answers at once
// (none on an exec thread), U4 wakes without the answer, U5 requests.
codegen::Block AskingBlock(codegen::Label* start) {
    using namespace codegen;
    Emitter e;
    Label init = e.NewLabel(), top = e.NewLabel(), fresh = e.NewLabel(), answered = e.NewLabel(),
          atOnce = e.NewLabel(), done = e.NewLabel();
    e.Bind(init);
    InitEntry(e, top);
    e.Bind(top);
    // U1 tells a wake from the first entry, since both arrive at the same label. The first entry
    // finds 0 and skips the counting below.
    e.AluMI(Alu::cmp, Mem::At(Reg::ebp, ds::U(1)), 0);
    e.Jcc(Cond::e, fresh);
    e.StoreImm(Mem::At(Reg::ebp, ds::U(1)), 0);
    e.IncMem(Mem::At(Reg::ebp, ds::U(2)));
    // With no host the default button stores 1, so any other value means that the clump was woken
    // before its answer was written.
    e.LoadByteZx(Reg::eax, Mem::At(Reg::ebp, kAnswerOffset));
    e.AluRI(Alu::cmp, Reg::eax, 1);
    e.Jcc(Cond::e, answered);
    e.IncMem(Mem::At(Reg::ebp, ds::U(4)));
    e.Bind(answered);
    e.Bind(fresh);
    // Asked and woken keep in step: the first entry makes request 1, each wake makes the next, and
    // the 1000th wake finds U5 at 1000 and finishes.
    e.AluMI(Alu::cmp, Mem::At(Reg::ebp, ds::U(5)), static_cast<int32_t>(kRequestsEach));
    e.Jcc(Cond::ae, done);
    e.IncMem(Mem::At(Reg::ebp, ds::U(5)));
    // The byte still holds 1 from the request before, so it is marked again; otherwise a wake that
    // came too early would look answered.
    e.StoreByte(Mem::At(Reg::ebp, kAnswerOffset), 0x5A);
    // The resume address and U1 are stored before the call. Once the request is posted, another
    // thread may wake and run this QE before the call has even returned.
    e.StoreAbs(Mem::At(Reg::ebp, kTopResume), top);
    e.StoreImm(Mem::At(Reg::ebp, ds::U(1)), 1);
    e.Lea(Reg::eax, Mem::At(Reg::ebp, kNodeOffset));
    CallSlotCdecl(e, 427, {Arg::R(Reg::ebp), Arg::R(Reg::eax), Arg::Imm(kAsyncTwoButton), Arg::Imm(0)});
    e.Test(Reg::eax, Reg::eax);
    e.Jcc(Cond::e, atOnce);
    // After a result of 1 the clump may already be running elsewhere, so this path returns without
    // reading or writing the data space.
    ReturnZero(e, ChunkReturn::ret16);
    e.Bind(atOnce);
    e.IncMem(Mem::At(Reg::ebp, ds::U(3)));
    // An answer at once brings no wake, so U1 is cleared before jumping back; otherwise the top
    // would count a wake that never happened.
    e.StoreImm(Mem::At(Reg::ebp, ds::U(1)), 0);
    e.Jmp(top);
    e.Bind(done);
    ReturnZero(e, ChunkReturn::ret16);
    *start = top;
    return BuildBlock(e, init);
}

TEST(AsyncOnExecThreads, GeneratedClumpsParkAndWakeOnceForEachCompletion) {
    constexpr int kClumps = 8;
    ASSERT_EQ(StartRowThreads(GetQueueRow(1, 1)), noErr);
    codegen::Label start;
    codegen::Block block = AskingBlock(&start);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClumps; ++i) {
        clients.push_back(std::make_unique<Client>(1, nullptr));
        Client& c = *clients.back();
        // Clears the eight words U0 to U7, which the clump uses as counters and compares with 0 on
        // its first entry.
        memset(reinterpret_cast<uint8_t*>(c.ds.D()) + codegen::ds::U(0), 0, 32);
        c.As<AsyncTwoButtonNode>()->answer = reinterpret_cast<uint8_t*>(c.ds.D()) + kAnswerOffset;
    }
    UHandle code = DSHNewHandle(static_cast<int32_t>(block.size));
    ASSERT_NE(code, nullptr);
    memcpy(*code, block.bytes.data(), block.size);
    // All the clumps share this one copy of the code. It reaches its data through ebp, so each run
    // works on its own data space.
    BindCodeBlock(code, clients[0]->ds.D());
    void* entry = *code + block.LabelOffset(start);
    // Replaces the counting chunk that the Client set. Every QE gets its entry before the first is
    // scheduled, as running clumps start posting requests straight away.
    for (auto& c : clients) c->Q()->resume = entry;
    for (auto& c : clients) ScheduleQE(c->Q());
    auto word = [](Client& c, uint32_t i) { return c.ds.Word(codegen::ds::U(i)); };
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& c : clients)
            if (word(*c, 2) < kRequestsEach) return false;
        return true;
    }));
    // The last wake is counted before that pass of the clump ends, so reaching 1000 does not mean
    // it has returned. Pumping and waiting once more lets a surplus wake show up in the counters.
    for (auto& c : clients) WaitDSNotExecuting(c->ds.D());
    PumpAll();
    for (auto& c : clients) {
        WaitDSNotExecuting(c->ds.D());
        EXPECT_EQ(word(*c, 5), kRequestsEach);
        EXPECT_EQ(word(*c, 2), kRequestsEach) << "one wake per request";
        EXPECT_EQ(word(*c, 3), 0u) << "never at once on an exec thread";
        EXPECT_EQ(word(*c, 4), 0u) << "always woken after the answer";
        EXPECT_EQ(word(*c, 1), 0u);
    }
    // The code may go only now, when no data space is executing it any more.
    DSHDisposeHandle(code);
}

}  // namespace
