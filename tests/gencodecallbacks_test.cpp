// The compiled-code callback table: the slot map against the slot list the
// tests' generator wrote down on its own, the routines of the other layers'
// lists and texts in their slots, calls through the table, the vacant-slot
// routine (also from generated code), the self-check word, and the
// code-support slots.
#include "qvsource/exec/gencodecallbacks.h"
#include "qvsource/loader/compatexport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/devmgr.h"
#include "mgsource/diag.h"
#include "mgsource/evlog.h"
#include "mgsource/extcode.h"
#include "mgsource/fpu.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numkind.h"
#include "mgsource/numtext.h"
#include "mgsource/occur.h"
#include "mgsource/pathmgr.h"
#include "mgsource/sort.h"
#include "mgsource/support.h"
#include "mgsource/threads.h"
#include "mgsource/timedate.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/gencodecallbacks_seam.h"
#include "qvsource/exec/kernel.h"
#include "qvsource/exec/qvevents.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/placeholderslots.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"
#include "tests/codegen/idioms.h"
#include "tests/codegen/slotlist.h"
#include "tests/testsupport.h"

namespace {

// The routine's address in the form the table stores, for comparing slots against it.
const void* Vacant() { return reinterpret_cast<const void*>(&VacantCallbackSlot); }
std::map<int32_t, const GenCodeSlot*> MapBySlot() {
    // Indexes the slot map by slot number. The emplace fails on a number already present, so a
    // slot bound twice is reported here instead of silently keeping one of its entries. The
    // pointers refer to the global map and stay valid after the return.
    std::map<int32_t, const GenCodeSlot*> m;
    for (int32_t i = 0; i < kGenCodeSlotMapCount; ++i) {
        EXPECT_TRUE(m.emplace(kGenCodeSlotMap[i].slot, &kGenCodeSlotMap[i]).second) << kGenCodeSlotMap[i].slot;
        EXPECT_STRNE(kGenCodeSlotMap[i].signature, "");
        EXPECT_STRNE(kGenCodeSlotMap[i].component, "");
    }
    return m;
}

constexpr int32_t kBreakpointHookSlot = 429;

bool InRanges(std::span<const codegen::SlotRange> ranges, uint32_t slot) {
    // Both ends of a range belong to it, so a single slot is written with first equal to last.
    for (const codegen::SlotRange& r : ranges)
        if (slot >= r.first && slot <= r.last) return true;
    return false;
}

// Every slot the map binds names the routine the slot text names there, or
// lies among the family slots no text names (held by a routine of that
// family from the other layers' lists); every slot it does not bind holds
// the vacant-slot routine.
TEST(GenCodeCallbacks, SlotMapAgainstTheSlotText) {
    auto mine = MapBySlot();
    // Collects the routine names from three lists. A slot that occurs in more than one takes the
    // name from the last, and an empty name means the slot is known but its routine is not, in
    // which case the comparison below is skipped.
    std::map<uint32_t, std::string> named;
    for (const auto& t : codegen::NamedSlots()) named[t.slot] = t.routine;
    for (const auto& t : codegen::CodeSupportSlots()) named[t.slot] = t.routine;
    for (const auto& t : codegen::EngineSlots()) named[t.slot] = t.routine;
    // Each bound slot falls into one case: the breakpoint hook, a slot without a list entry, which
    // must be a numeric primitive of rtmath or lie in an unassigned range, or a listed slot, whose
    // name has to agree when there is one. Whichever applies, the table itself must not hold the
    // vacant routine there.
    for (const auto& [slot, entry] : mine) {
        SCOPED_TRACE(slot);
        auto it = named.find(static_cast<uint32_t>(slot));
        if (slot == kBreakpointHookSlot) {
            // The slot text describes the empty breakpoint hook without naming it.
            EXPECT_STREQ(entry->routine, "DSBreakpointHook");
        } else if (it == named.end()) {
            // The numeric primitives name no routines; rtmath_test checks them.
            if (std::string(codegen::FamilyOf(static_cast<uint32_t>(slot))) == "numeric primitives")
                EXPECT_STREQ(entry->component, "rtmath");
            else
                EXPECT_TRUE(InRanges(codegen::UnassignedSlots(), static_cast<uint32_t>(slot))) << entry->routine;
        } else if (!it->second.empty()) {
            EXPECT_EQ(it->second, entry->routine);
        }
        EXPECT_NE(gGenCodeCallbacks[slot], Vacant()) << entry->routine;
    }
    // The ten slots of code support are all bound.
    for (const auto& t : codegen::CodeSupportSlots()) EXPECT_TRUE(mine.count(t.slot)) << t.slot;
    // The converse check: a slot missing from the map must hold the vacant routine, so that a call
    // through it is reported instead of jumping through a null or stray pointer.
    for (uint32_t s = 0; s < kCallbackSlots; ++s) {
        if (!mine.count(static_cast<int32_t>(s))) {
            EXPECT_EQ(gGenCodeCallbacks[s], Vacant()) << s;
        }
    }
    // These slots are written out by hand, so they stay checked even if the map and the lists were
    // to change together.
    for (uint32_t s : {30u, 50u, 430u, 444u, 681u, 682u, 698u}) EXPECT_EQ(gGenCodeCallbacks[s], Vacant()) << s;
    for (const auto& r : codegen::VacantSlots())
        for (uint32_t s = r.first; s <= r.last; ++s) EXPECT_FALSE(mine.count(static_cast<int32_t>(s))) << s;
    // The table has one word more than it has slots, and that word holds the table's own address.
    // GenCodeCallbacksCheck relies on it.
    EXPECT_EQ(gGenCodeCallbacks[kCallbackSlots], static_cast<const void*>(gGenCodeCallbacks));
}

// The lists of the floating-point kernels, the placeholders and event
// logging, slot for slot.
TEST(GenCodeCallbacks, HoldsTheOtherLayersLists) {
    // The floating-point kernels occupy the table from slot 0 on, so a kernel's index in kFPSlots
    // is also its callback number. The other two lists carry their slot numbers with them.
    for (int32_t i = 0; i < kFPSlotCount; ++i) EXPECT_EQ(gGenCodeCallbacks[i], kFPSlots[i]) << i;
    for (int32_t i = 0; i < kPlaceholderSlotCount; ++i)
        EXPECT_EQ(gGenCodeCallbacks[kPlaceholderSlots[i].slot], kPlaceholderSlots[i].routine) << kPlaceholderSlots[i].slot;
    for (int32_t i = 0; i < kEventLogSlotCount; ++i)
        EXPECT_EQ(gGenCodeCallbacks[kEventLogSlots[i].slot], kEventLogSlots[i].routine) << kEventLogSlots[i].slot;
}

// The manager routines named with their slots, and the engine's own.
TEST(GenCodeCallbacks, HoldsTheNamedRoutines) {
    // The numbers are literals and not taken from the slot map, so a routine moved to another slot
    // by mistake fails here even when the map is consistent with itself. Generated code calls by
    // slot number, so these numbers cannot change freely.
    const std::pair<uint32_t, const void*> slots[] = {
        {407, RoutineOf(&FEmptyPath)},       {408, RoutineOf(&FNotAPath)},       {409, RoutineOf(&FTextToPath)},
        {410, RoutineOf(&FPathCmpLexical)},  {411, RoutineOf(&FIsAPath)},        {412, RoutineOf(&FIsEmptyPath)},
        {413, RoutineOf(&FPathToDSString)},  {414, RoutineOf(&FStringToPath)},   {416, RoutineOf(&PrEQDefer)},
        {417, RoutineOf(&PrEQMergeAllDeferred)}, {440, RoutineOf(&ReportCodeFailure)},
        {447, RoutineOf(&ShowVIPanelHook)},
        {461, RoutineOf(&DBPrintf)},         {462, RoutineOf(&StopHere)},        {463, RoutineOf(&Occur)},
        {464, RoutineOf(&AllocOccur)},       {465, RoutineOf(&DeallocOccur)},    {466, RoutineOf(&AllocOccurHdlr)},
        {467, RoutineOf(&DeallocOccurHdlr)}, {468, RoutineOf(&CancelOnOccur)},   {470, RoutineOf(&BindOccurHdlr)},
        {471, RoutineOf(&HandlerTimedOut)},  {472, RoutineOf(&OnOccurrence)},    {473, RoutineOf(&OccurAtTime)},
        {474, RoutineOf(&OccurWaitTimeout)}, {475, RoutineOf(&OccurWait)},       {478, RoutineOf(&DevCtrlStat)},
        {483, RoutineOf(&AZDisposePtr)},     {484, RoutineOf(&DSDisposeHandle)}, {485, RoutineOf(&DSDisposePtr)},
        {486, RoutineOf(&DSNewHClr)},        {487, RoutineOf(&DSSetHandleSize)}, {488, RoutineOf(&ClearMem)},
        {489, RoutineOf(&SwapBlock)},        {490, RoutineOf(&MoveBlock)},       {491, RoutineOf(&AlignDatum)},
        {506, RoutineOf(&ConvertNum)},       {529, RoutineOf(&QSort)},           {530, RoutineOf(&QSort2)},
        {544, RoutineOf(&MilliSecs)},        {545, RoutineOf(&TimeInSecs)},      {546, RoutineOf(&SecsToDate)},
        {547, RoutineOf(&DateToSecs)},       {548, RoutineOf(&GetFloat64Time)},  {557, RoutineOf(&UpperLStr)},
        {558, RoutineOf(&LowerLStr)},        {559, RoutineOf(&UpperBuf)},        {560, RoutineOf(&LowerBuf)},
        {561, RoutineOf(&ToUpper)},          {562, RoutineOf(&ToLower)},         {583, RoutineOf(&DecStrToNum)},
        {584, RoutineOf(&UDecStrToNum)},     {589, RoutineOf(&WIsAtRootLevel)},  {591, RoutineOf(&RandomGen)},
        {687, RoutineOf(&FindEventEntry)},   {693, RoutineOf(&CallExternalProtected)},
    };
    for (const auto& [slot, routine] : slots) EXPECT_EQ(gGenCodeCallbacks[slot], routine) << slot;
}

TEST(GenCodeCallbacks, SlotsCalledThroughTheTable) {
    // The table stores const void*, and reinterpret_cast cannot remove the const, hence the
    // const_cast before the conversion to a function pointer. The prototype must match the
    // routine, because the compiler can no longer check it.
    auto newHClr = reinterpret_cast<UHandle (*)(int32_t)>(const_cast<void*>(gGenCodeCallbacks[486]));
    UHandle h = newHClr(16);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DSGetHandleSize(h), 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ((*h)[i], 0);
    auto move = reinterpret_cast<void (*)(const void*, void*, int32_t)>(const_cast<void*>(gGenCodeCallbacks[490]));
    move("overlap!", *h, 8);
    // Source comes first and destination second. Moving "overlap!" up by two bytes must leave
    // "ovoverlap!"; a simple forward copy would read bytes it had already overwritten and leave
    // "ovovovovov".
    move(*h, *h + 2, 8);  // overlapping
    EXPECT_EQ(memcmp(*h, "ovoverlap!", 10), 0);
    DSDisposeHandle(h);
    auto ms = reinterpret_cast<uint32_t (*)(void)>(const_cast<void*>(gGenCodeCallbacks[544]));
    // Reads the clock directly before and after the call through the table, so the result must
    // fall between the two readings without assuming how long the call takes.
    uint32_t before = MilliSecs();
    uint32_t now = ms();
    EXPECT_GE(now, before);
    EXPECT_LE(now, MilliSecs());
    auto notSupported = [](uint32_t slot) {
        return reinterpret_cast<MgErr (*)(void)>(const_cast<void*>(gGenCodeCallbacks[slot]))();
    };
    // These slots are bound, so they must answer mgNotSupported as an ordinary error code and not
    // end in the vacant routine's report.
    for (uint32_t s : {620u, 621u, 622u, 686u}) EXPECT_EQ(notSupported(s), mgNotSupported) << s;
    EXPECT_EQ(reinterpret_cast<int32_t (*)(void)>(const_cast<void*>(gGenCodeCallbacks[688]))(), 0);
}

TEST(GenCodeCallbacks, VacantSlotsReachTheFatalCheck) {
    ReportRecorder rec;
    for (uint32_t s : {30u, 50u, 423u, 430u, 436u, 444u, 681u, 698u}) {
        // Cleared for each slot, so that the count of 1 below holds for every call on its own and
        // a report from the previous slot cannot satisfy the text checks.
        rec.Clear();
        auto vacant = reinterpret_cast<int32_t (*)(void)>(const_cast<void*>(gGenCodeCallbacks[s]));
        // The routine returns after reporting, and its 0 is what the calling code receives as the
        // result.
        EXPECT_EQ(vacant(), 0);
        EXPECT_TRUE(rec.Saw("Call to non existant Quenvo routine!!!")) << s;
        EXPECT_TRUE(rec.Saw("\"gencodecallbacks\" line 980")) << s;
        EXPECT_EQ(rec.Reports(), 1) << s;
    }
}

// Generated code calling a vacant slot through its bound callback field.
TEST(GenCodeCallbacks, GeneratedCodeCallingAVacantSlot) {
    using namespace codegen;
    Emitter e;
    Label chunk = e.NewLabel();
    e.Bind(chunk);
    // Two arguments go to a routine that takes none. Under cdecl the caller removes them, so the
    // stack stays balanced and the chunk can go on to its return.
    CallSlotCdecl(e, 30, {Arg::Imm(1), Arg::Imm(2)});
    ReturnZero(e, ChunkReturn::ret16);
    ReportRecorder rec;
    // Filled with ones so that the zero expected in out[4] has to come from the run.
    uint32_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    RunGeneratedChunk(e, chunk, out);
    EXPECT_EQ(out[4], 0u);
    EXPECT_TRUE(rec.Saw("\"gencodecallbacks\" line 980"));
}

TEST(GenCodeCallbacks, SelfCheckWord) {
    ReportRecorder rec;
    // Copies the slots and the extra word behind them. The copied word still holds the original
    // table's address, so it must be pointed at the copy before the check can pass.
    std::vector<const void*> copy(gGenCodeCallbacks, gGenCodeCallbacks + kCallbackSlots + 1);
    copy[kCallbackSlots] = copy.data();
    GenCodeCallbacksCheck(copy.data());
    EXPECT_EQ(rec.Reports(), 0);
    // The check compares the last word with the address of the table it is given. A word that
    // points to a different table must be reported, even one that is itself a valid table.
    copy[kCallbackSlots] = gGenCodeCallbacks;  // another table's address
    GenCodeCallbacksCheck(copy.data());
    EXPECT_TRUE(rec.Saw("\"gencodecallbacks\" line 971"));

    rec.Clear();
    // A dummy value, never dereferenced here, put in place first so that the comparison after
    // InitGenCodeCallbacks shows that the initialisation replaced it. The table is global, so it
    // is reset to null at the end.
    ExtCodeSetCompatTable(reinterpret_cast<void*>(8));
    InitGenCodeCallbacks();
    EXPECT_EQ(rec.Reports(), 0);
    EXPECT_EQ(ExtCodeCompatTable(), CompatExportTable());  // the compatibility table is published
    ExtCodeSetCompatTable(nullptr);
}

TEST(GenCodeCallbacks, CodeFailureReport) {
    ReportRecorder rec;
    // A zeroed data space is enough for the report, which must still carry the line number passed
    // as the second argument.
    VIDataSpace ds = {};
    ReportCodeFailure(&ds, 1234);
    EXPECT_TRUE(rec.Saw("failure in generated VI code"));
    EXPECT_TRUE(rec.Saw("line 1234"));
    EXPECT_EQ(rec.Reports(), 1);
    // The panel hook takes any VI, reentrant or not.
    Instrument record = {};
    // The hook takes a handle, a pointer to the pointer to the record, and must also accept a null
    // handle. The test asks just that the three calls return.
    Instrument* p = &record;
    ShowVIPanelHook(&p);
    record.flags = kVIReentrant;
    ShowVIPanelHook(&p);
    ShowVIPanelHook(nullptr);
}

TEST(GenCodeCallbacks, FindEventEntry) {
    // The block is a count followed by entries of six words. Word 0 of an entry is the value to
    // return and word 3 is what the search compares, here 0x40000000 combined with a small number.
    uint32_t block[1 + 3 * 6] = {3};
    uint32_t* entries = block + 1;
    entries[0 * 6 + 0] = 10, entries[0 * 6 + 3] = 0x40000002;
    entries[1 * 6 + 0] = 20, entries[1 * 6 + 3] = 0x40000001;
    entries[2 * 6 + 0] = 30, entries[2 * 6 + 3] = 0x40000001;
    uint32_t* handle = block;
    EventListRecord record = {&handle};
    // Entry 10 carries number 2 and is passed over; entries 20 and 30 both carry 1, and the first
    // of them wins.
    EXPECT_EQ(FindEventEntry(0, &record, 0, 1), 20);
    entries[1 * 6 + 3] = 0;
    entries[2 * 6 + 3] = 0;
    EXPECT_EQ(FindEventEntry(0, &record, 0, 1), -1);
    // With a count of zero the entries behind it must not be looked at, and the answer is -1 as
    // for a search that finds nothing.
    block[0] = 0;
    EXPECT_EQ(FindEventEntry(0, &record, 0, 1), -1);

    ReportRecorder rec;
    // Asking for number 0 is an error of the caller and is reported before the answer -1. A null
    // handle in the record and a null record are reported too, both by the same other check.
    EXPECT_EQ(FindEventEntry(0, &record, 0, 0), -1);
    EXPECT_TRUE(rec.Saw("\"qvevents\" line 294"));
    rec.Clear();
    EventListRecord empty = {nullptr};
    EXPECT_EQ(FindEventEntry(0, &empty, 0, 1), -1);
    EXPECT_TRUE(rec.Saw("\"qvevents\" line 306"));
    rec.Clear();
    EXPECT_EQ(FindEventEntry(0, nullptr, 0, 1), -1);
    EXPECT_TRUE(rec.Saw("\"qvevents\" line 306"));
}

// ---- the occurrence waits of slots 474 and 475 ----

class OccurrenceWaits : public testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT here skips the test body, but TearDown still runs. The order matters:
        // the handler is allocated on an occurrence that must already exist.
        ASSERT_EQ(OccurInit(), noErr);
        occ_ = AllocOccur();
        // The handler's argument is a 32-bit word that carries the address of runs_, which Count
        // turns back into a pointer. The fixture must therefore outlive the handler, and TearDown
        // frees the handler first.
        h_ = AllocOccurHdlr(occ_, Count, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&runs_)));
        ctx_.profiling = 1;  // the profile stop has nothing to charge yet
        qe_.boundContext = &ctx_;
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the handler goes before the occurrence it is attached to, and
        // the occurrence manager is shut down last.
        DeallocOccurHdlr(h_);
        DeallocOccur(occ_);
        OccurShutdown();
    }
    static void Count(uint32_t arg) { ++*reinterpret_cast<std::atomic<int>*>(static_cast<uintptr_t>(arg)); }
    // Services this thread's handlers until the routine ran or the time is up.
    bool RanWithin(int ms) {
        // Handlers run when this thread services them, so the loop has to do that itself before it
        // looks at the counter. Even a limit of 0 gives one pass. The limit counts pauses of at
        // least a millisecond, so the real time can be longer.
        for (int i = 0; i <= ms; ++i) {
            OccurServiceCurThread();
            if (runs_.load() > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    Occurrence occ_ = 0;
    OccurHdlr h_ = 0;
    std::atomic<int> runs_{0};
    ExecContext ctx_ = {};
    QElement qe_ = {};
};

TEST_F(OccurrenceWaits, WaitWithTimeout) {
    // (handler, time-out, ignore, QE): a long time-out does not end the wait.
    ASSERT_EQ(OccurWaitTimeout(h_, 60000, 0, &qe_), noErr);
    // Neither the occurrence nor the time-out of 60000 ms has come yet, so the handler must stay
    // quiet.
    EXPECT_FALSE(RanWithin(30));
    ASSERT_EQ(Occur(occ_), noErr);
    // The limit is half the time-out, which makes the occurrence the expected cause of the run;
    // HandlerTimedOut then confirms it.
    EXPECT_TRUE(RanWithin(30000));
    EXPECT_FALSE(HandlerTimedOut(h_));
    // Must be reset before each new wait, or RanWithin would return true at once on the count of
    // the previous run.
    runs_ = 0;
    // A time-out of 0 expires without any call to Occur, so the handler runs and is marked as
    // timed out.
    ASSERT_EQ(OccurWaitTimeout(h_, 0, 0, &qe_), noErr);
    EXPECT_TRUE(RanWithin(30000));
    EXPECT_TRUE(HandlerTimedOut(h_));
}

TEST_F(OccurrenceWaits, WaitAtATime) {
    // (handler, ignore, time, occurrence, QE): no time arms only.
    ASSERT_EQ(OccurWait(h_, 1, 0, occ_, &qe_), noErr);
    // A time of 0 means that no time is set. If it were taken as a moment already past, the
    // handler would run within these 20 ms.
    EXPECT_FALSE(RanWithin(20));
    ASSERT_EQ(Occur(occ_), noErr);
    EXPECT_TRUE(RanWithin(30000));
    // With a time, the occurrence fires then (a time passed already fires now).
    runs_ = 0;
    ASSERT_EQ(OccurWait(h_, 1, MilliSecs() - 5, occ_, &qe_), noErr);
    EXPECT_TRUE(RanWithin(30000));
    runs_ = 0;
    // The second case has a moment still to come, and it also passes a null QE, which the routine
    // must accept.
    ASSERT_EQ(OccurWait(h_, 1, MilliSecs() + 30, occ_, nullptr), noErr);
    EXPECT_TRUE(RanWithin(30000));
    // Arming that fails sets no time.
    EXPECT_NE(OccurWait(0, 0, MilliSecs() - 5, occ_, &qe_), noErr);
}

}  // namespace
