// The set-up of data spaces from their procedure headers: every table,
// dco, record and list placed where the type says; the parameter table
// built or not; repeated and undone; a table of malformed layouts, each
// refused with nothing written; the locks of every record, and every
// failing allocation among them undone; a proxy caller's set-up.
#include "qvsource/exec/dssetup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mgsource/threads.h"
#include "qvsource/exec/exec.h"
#include "tests/dsfixture.h"
#include "tests/testsupport.h"

namespace {

using dsfix::CodeDS;
using dsfix::DcoSpec;
using dsfix::Spec;
using namespace tdb;

// Turns a typed pointer into a byte pointer, so that table pointers compare directly with the
// addresses the fixture computes from offsets.
template <typename T>
uint8_t* Addr(T* p) {
    return reinterpret_cast<uint8_t*>(p);
}

// A VI with every table, three dcos (a number, a string and one that stands
// for connector 0), two connectors and a parameter table.
Spec FullSpec() {
    Spec s;
    s.nodes = 3;
    s.signals = 2;
    s.clumps = 2;
    s.bytes = 5;
    DcoSpec num;
    num.conNum = 0;
    num.slot = true;
    num.markRecord = 1;
    DcoSpec str;
    str.value = Str();
    str.kind = 7;
    str.conNum = 1;
    str.slot = true;
    DcoSpec alias;
    alias.value = DBL();
    alias.kind = 4;
    alias.terminal = kDCOAliases | 0;
    alias.slot = true;
    s.dcos = {num, str, alias};
    s.terminals = {I32(), Str()};
    s.params = true;
    // The lists hold 1, 1, 2, 1 and 1 words, so in the shared block lists 1, 3, 4, 6 and 7 start
    // at bytes 0, 4, 8, 16 and 20. The malformed cases patch single entries by these offsets: byte
    // 12 is list 4's second entry, byte 16 list 6's only one.
    s.lists[1] = {0};
    s.lists[3] = {1 | kListEntryFlag};
    s.lists[4] = {0 | kListEntryFlag, 2};
    s.lists[6] = {1};
    s.lists[7] = {0};
    // Counts entries within list 4, so it may not exceed that list's length of 2; a value of 3 is
    // one of the refused layouts.
    s.list4Refreshed = 1;
    s.tableD = s.tableE = true;
    s.entryOffset = 0x40;
    s.altEntry = 0x48;
    s.mainEntry = 0x50;
    return s;
}

TEST(SetupCodeDataSpace, LaysOutEveryTable) {
    CodeDS f(FullSpec());
    VIDataSpace* d = f.D();
    // Three nodes of 4 bytes each. The fill makes the zeros checked below proof that the set-up
    // cleared the table, not that the memory happened to be zero.
    memset(f.At(f.NodeTable()), 0xEE, 12);
    ASSERT_EQ(SetupCodeDataSpace(d), noErr);
    EXPECT_EQ(d->setUp, 1);
    EXPECT_EQ(d->callOptions, 1);
    EXPECT_EQ(d->subroutine, 0);
    EXPECT_EQ(d->entryAddress, *f.Code() + 0x40);
    DSProcHeader* h = f.Header();

    EXPECT_EQ(d->nodeCount, 3);
    EXPECT_EQ(d->nodeTable, f.At(f.NodeTable()));
    // The procedure header receives the table's offset from the start of the data space, while the
    // data space itself receives the address. The two must name the same place; the byte and
    // signal tables follow the same pattern.
    EXPECT_EQ(h->nodeTable, f.NodeTable());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(f.At(f.NodeTable())[i], 0) << i;
    EXPECT_EQ(d->byteTableCount, 5);
    EXPECT_EQ(d->byteTable, f.At(f.ByteTable()));
    EXPECT_EQ(h->byteTable, f.ByteTable());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d->byteTable[i], 1) << i;
    EXPECT_EQ(d->signalCount, 2);
    EXPECT_EQ(d->signalTable, f.At(f.SignalTable()));
    EXPECT_EQ(h->signalTable, f.SignalTable());
    EXPECT_EQ(h->tableD, f.TableD());
    EXPECT_EQ(h->tableE, f.TableE());

    EXPECT_EQ(d->dcoCount, 3);
    // Unlike the node, byte and signal tables, the dco table is kept in the data space as an
    // offset.
    EXPECT_EQ(d->dcoOffset, f.DcoTable());
    EXPECT_EQ(h->dcoTable, f.DcoTable());
    // The number takes 4 bytes, the string 4 as a handle, and the double 8.
    const int32_t sizes[] = {4, 4, 8};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        DCO* dco = f.Dco(i);
        EXPECT_EQ(dco->record, f.Record(i));
        // A record starts with 12 bytes of its own, then its value copies follow one after
        // another, so copy n lies at copy0 + n * valueSize. For the double, copy 1 is at 12 + 8 =
        // 20 bytes into the record.
        EXPECT_EQ(dco->copy0, f.Record(i) + 12);
        EXPECT_EQ(dco->valueSize, sizes[i]);
        // With a single thread the transfer copy is copy 0 itself; the multithreaded case further
        // down expects copy 2.
        EXPECT_EQ(dco->transferCopy, dco->copy0);
        EXPECT_EQ(DCORecord(d, dco)->marked, i == 0 ? 1 : 0);
    }
    // The slots of the dcos that stand for no other connector point at
    // copy 4.
    EXPECT_EQ(DCOSlotValue(d, f.Dco(0)), DCOCopyAt(d, f.Dco(0), 4));
    EXPECT_EQ(DCOSlotValue(d, f.Dco(1)), DCOCopyAt(d, f.Dco(1), 4));
    // Dco 2 asks for a slot as the others do, but it stands for connector 0, so its slot is left
    // null.
    EXPECT_EQ(DCOSlotValue(d, f.Dco(2)), nullptr);

    auto* pt = static_cast<ParamTable*>(d->paramTable);
    ASSERT_EQ(Addr(pt), f.At(f.ParamTableAt()));
    EXPECT_EQ(d->firstClumpRecord, pt);
    EXPECT_EQ(h->paramTable, f.ParamTableAt());
    EXPECT_EQ(pt->tag, kParamTableTag);
    // The tag is also compared as bytes in memory, which fixes its byte order and its place at
    // +20, not just its value as an integer.
    EXPECT_EQ(memcmp(f.At(f.ParamTableAt() + 20), "PTAB", 4), 0);
    EXPECT_EQ(pt->vi, f.VI());
    EXPECT_EQ(pt->firstCall, nullptr);
    EXPECT_EQ(pt->runWord, 0u);
    // An entry carries the address of copy 0 of the dco whose conNum is that connector, and the
    // size of its value. Dco 2 only stands for connector 0 and does not displace dco 0 here.
    EXPECT_EQ(pt->entries[0].address, DCOCopyAt(d, f.Dco(0), 0));
    EXPECT_EQ(pt->entries[0].size, 4u);
    EXPECT_EQ(pt->entries[1].address, DCOCopyAt(d, f.Dco(1), 0));
    EXPECT_EQ(pt->entries[1].size, 4u);

    // Lists 1 to 7 end to end, empty ones at 0.
    EXPECT_EQ(h->list1, f.Lists());
    EXPECT_EQ(h->list2, 0);
    EXPECT_EQ(h->list3, f.Lists() + 4);
    EXPECT_EQ(h->list4, f.Lists() + 8);
    EXPECT_EQ(h->list5, 0);
    EXPECT_EQ(h->list6, f.Lists() + 16);
    EXPECT_EQ(h->list7, f.Lists() + 20);
    EXPECT_EQ(d->list1Used, 1);
    EXPECT_EQ(d->list3Used, 1);

    EXPECT_EQ(d->clumpCount, 2);
    EXPECT_EQ(h->clumpArray, f.Clumps());
    ASSERT_EQ(Addr(d->clumps), f.At(f.Clumps()));
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(d->clumps[i].dataSpace, d);
        EXPECT_EQ(d->clumps[i].inputCount, 1);
        // Queue element numbers are unique within the data space: the top-level one is 1, the
        // callee's is 2, and the clumps continue from 3, so these two get 3 and 4.
        EXPECT_EQ(d->clumps[i].index, 3 + i);
    }
    EXPECT_EQ(d->rights.calleeQE.index, 2u);
    EXPECT_EQ(d->rights.calleeQE.inputCount, 1);
    EXPECT_EQ(d->topQE.index, 1u);
    EXPECT_EQ(d->topQE.dataSpace, d);
}

// Tables with a count of zero leave null addresses and zero offsets behind. With no connectors
// there is no parameter table either, and so no first clump record.
TEST(SetupCodeDataSpace, AnEmptyDataSpaceHasNoTables) {
    CodeDS f(Spec{});
    VIDataSpace* d = f.D();
    ASSERT_EQ(SetupCodeDataSpace(d), noErr);
    EXPECT_EQ(d->nodeCount, 0);
    EXPECT_EQ(d->nodeTable, nullptr);
    EXPECT_EQ(d->byteTableCount, 0);
    EXPECT_EQ(d->signalCount, 0);
    EXPECT_EQ(d->dcoCount, 0);
    EXPECT_EQ(d->dcoOffset, 0);
    EXPECT_EQ(d->clumpCount, 0);
    EXPECT_EQ(d->clumps, nullptr);
    EXPECT_EQ(d->paramTable, nullptr);
    EXPECT_EQ(d->firstClumpRecord, nullptr);
    EXPECT_EQ(d->list1Used, 0);
    EXPECT_EQ(f.Header()->list1, 0);
}

TEST(SetupCodeDataSpace, ASecondSetupDoesNothingAndTeardownUndoesIt) {
    ExecSetMultithreaded(1);
    {
        // The inner scope destroys the data space while multithreading is still on, the mode in
        // which its locks were made.
        CodeDS f(FullSpec());
        VIDataSpace* d = f.D();
        ASSERT_EQ(SetupCodeDataSpace(d), noErr);
        // With several threads the transfer copy is copy 2, and each record
        // has its lock.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(f.Dco(i)->transferCopy, f.Dco(i)->copy0 + 2 * f.Dco(i)->valueSize);
            EXPECT_NE(DCORecord(d, f.Dco(i))->lock, nullptr);
        }
        ThMutex* lock = DCORecord(d, f.Dco(0))->lock;
        // A marker value: a second set-up that did its work again would write 3 back over it. The
        // lock is compared for the same reason, since a new one would leak the first.
        d->nodeCount = 99;
        EXPECT_EQ(SetupCodeDataSpace(d), noErr);
        EXPECT_EQ(d->nodeCount, 99);
        EXPECT_EQ(DCORecord(d, f.Dco(0))->lock, lock);
        EXPECT_EQ(TeardownCodeDataSpace(d), noErr);
        EXPECT_EQ(d->setUp, 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(DCORecord(d, f.Dco(i))->lock, nullptr);
        // Tearing down a data space that is not set up succeeds and does nothing, so callers need
        // not check first.
        EXPECT_EQ(TeardownCodeDataSpace(d), noErr);
        ASSERT_EQ(SetupCodeDataSpace(d), noErr);
        // The marker 99 survived the repeated set-up but not this one: after a tear-down the
        // tables are laid out in full again.
        EXPECT_EQ(d->nodeCount, 3);
        EXPECT_NE(DCORecord(d, f.Dco(0))->lock, nullptr);
    }
    ExecSetMultithreaded(0);
}

TEST(SetupCodeDataSpace, RemotePanelCopiesAreTheEnginesOwn) {
    Spec s = FullSpec();
    s.flags2 = kVI2RemotePanel;
    s.dcos[0].kind = 15;
    CodeDS f(s);
    VIDataSpace* d = f.D();
    ASSERT_EQ(SetupCodeDataSpace(d), noErr);
    // On a remote panel, kind 15 turns into 0 while kind 7 is kept. The slots are dropped for the
    // three dcos even though the layout asked for them, and their records are marked instead.
    EXPECT_EQ(f.Dco(0)->copyKind, 0);
    EXPECT_EQ(f.Dco(1)->copyKind, 7);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.Dco(i)->slot, 0) << i;
        EXPECT_EQ(DCORecord(d, f.Dco(i))->remotePanel, 1) << i;
    }
}

TEST(SetupCodeDataSpace, SlotsKeptOrFollowingCopy1) {
    // +22 keeps a slot that already holds a value; at subroutine priority
    // copy 4 starts as copy 1.
    Spec s = FullSpec();
    s.flags = kVISubroutine;
    s.dcos[0].refreshAtAlt = 1;
    s.dcos[1].refreshAtAlt = 1;
    CodeDS f(s);
    VIDataSpace* d = f.D();
    // Both dcos ask to keep their slots, but only this one holds a value beforehand. Dco 1's slot
    // is empty, so the set-up still points it at copy 4.
    f.Word(f.SlotAt(0)) = 0x1234;
    f.Word(f.Record(0) + 12 + 4) = 77;  // copy 1 of dco 0
    ASSERT_EQ(SetupCodeDataSpace(d), noErr);
    EXPECT_EQ(d->subroutine, 1);
    EXPECT_EQ(f.Word(f.SlotAt(0)), 0x1234u);
    EXPECT_EQ(DCOSlotValue(d, f.Dco(1)), DCOCopyAt(d, f.Dco(1), 4));
    // Copy 4 is four 4-byte values past copy 0, at 12 + 4 * 4 = 28 bytes into the record. It holds
    // the 77 that was put into copy 1, at 12 + 4 = 16.
    EXPECT_EQ(f.Word(f.Record(0) + 12 + 16), 77u);
}

TEST(SetupCodeDataSpace, ParameterTableOnlyForAMatchingConnectorPane) {
    // The header's connector count differs from the pane's: no table.
    Spec s = FullSpec();
    // The pane still has two terminals. The mismatch is no malformed layout: the set-up succeeds
    // and just goes without the table. List 6 holds connector indexes and is emptied to leave the
    // count as the only difference.
    s.connectors = 3;
    s.lists[6] = {};
    {
        CodeDS f(s);
        ASSERT_EQ(SetupCodeDataSpace(f.D()), noErr);
        EXPECT_EQ(f.D()->paramTable, nullptr);
        EXPECT_EQ(f.D()->firstClumpRecord, nullptr);
        EXPECT_EQ(f.Header()->paramTable, 0);
    }
    // Not counted (flags2 0x80000): built, the third connector without a
    // terminal of size 0.
    s.flags2 = kVI2ConnectorsNotCounted;
    {
        CodeDS f(s);
        ASSERT_EQ(SetupCodeDataSpace(f.D()), noErr);
        auto* pt = static_cast<ParamTable*>(f.D()->paramTable);
        ASSERT_NE(pt, nullptr);
        EXPECT_EQ(pt->entries[2].address, nullptr);
        EXPECT_EQ(pt->entries[2].size, 0u);
    }
}

// A terminal that stands for a connector is resolved by looking for the dco with that conNum. When
// there is none, the set-up reports it and carries on with a null entry instead of refusing. Entry
// 1 is null as well, as no dco carries connector 1 any more.
TEST(SetupCodeDataSpace, AnAliasWithoutItsDcoIsReportedAndLeftEmpty) {
    Spec s = FullSpec();
    s.dcos[0].terminal = kDCOAliases | 1;  // connector 0's dco stands for 1 ...
    s.dcos[1].conNum = -1;                 // ... which no dco carries
    s.lists[6] = {};
    CodeDS f(s);
    // The recorder has to exist before the set-up runs, since the report is made during it.
    ReportRecorder rec;
    ASSERT_EQ(SetupCodeDataSpace(f.D()), noErr);
    EXPECT_TRUE(rec.Saw("WHY no dco with conNum #1??"));
    auto* pt = static_cast<ParamTable*>(f.D()->paramTable);
    EXPECT_EQ(pt->entries[0].address, nullptr);
    EXPECT_EQ(pt->entries[1].address, nullptr);
}

// ---- malformed layouts ----

int32_t gSpecialTD = 0, gSpecialData = 0;
// Converts one chosen type offset to a chosen data offset and passes the others on to the flat
// converter. A case can thus place a table or record at an exact byte without building a type that
// describes such a place.
int32_t SpecialConverter(UHandle td, int32_t tdOffset, int32_t mode) {
    if (tdOffset == gSpecialTD) return gSpecialData;
    return dsfix::FlatTDOffset(td, tdOffset, mode);
}
// A type offset that the cases below use only together with gSpecialTD, so that it converts to
// whatever gSpecialData says.
constexpr int32_t kOdd = 0x7777;

// A case can change the layout in two places: spec before the data space is built from it, bytes
// on the finished image. Either one may be null.
struct Malformed {
    const char* what;
    std::function<void(Spec&)> spec;
    std::function<void(CodeDS&)> bytes;
};

TEST(SetupCodeDataSpace, RefusesMalformedLayoutsWritingNothing) {
    // The cases that are too long use the smallest count that overruns the handle: the bytes left
    // divided by the entry size, plus one. With 40 bytes left, for example, 10 nodes of 4 bytes
    // fit and 11 are refused.
    const Malformed cases[] = {
        {"node count a byte past", nullptr,
         [](CodeDS& f) { f.Header()->nodeCount = (f.Size() - f.NodeTable()) / 4 + 1; }},
        {"node table TD offset that does not convert", nullptr, [](CodeDS& f) { f.Header()->nodeTableTD += 2; }},
        {"a table at 311", nullptr,
         [](CodeDS& f) {
             gSpecialTD = kOdd;
             // The header block takes up bytes 0 to 311, so a table here overlaps its last byte.
             gSpecialData = 311;
             f.Header()->byteTableTD = kOdd;
         }},
        {"byte table a byte past", nullptr,
         [](CodeDS& f) {
             gSpecialTD = kOdd;
             // The byte table has 5 bytes and only 4 are left at this place, so just its last byte
             // falls outside the handle.
             gSpecialData = f.Size() - 4;
             f.Header()->byteTableTD = kOdd;
         }},
        {"signal table a byte past", nullptr,
         [](CodeDS& f) { f.Header()->signalCount = (f.Size() - f.SignalTable()) / 8 + 1; }},
        {"dco count past", nullptr, [](CodeDS& f) { f.Header()->dcoCount = (f.Size() - f.DcoTable()) / 60 + 1; }},
        {"clump count past", nullptr, [](CodeDS& f) { f.Header()->clumpCount = (f.Size() - f.Clumps()) / 48 + 1; }},
        {"negative node count", nullptr, [](CodeDS& f) { f.Header()->nodeCount = -1; }},
        {"record copies a byte past", nullptr,
         [](CodeDS& f) {
             gSpecialTD = kOdd;
             // Dco 2 holds a double, so its record takes 12 + 5 * 8 = 52 bytes. Starting here it
             // has 48, and the last copy runs 4 bytes past the end.
             gSpecialData = f.Size() - (12 + 5 * 8) + 4;
             // Aligned, one word past.
             f.Dco(2)->recordTD = kOdd;
         }},
        {"record TD offset past the type", nullptr, [](CodeDS& f) { f.Dco(0)->recordTD = 0x7FFF0000; }},
        {"copy kind 16", nullptr, [](CodeDS& f) { f.Dco(1)->copyKind = 16; }},
        {"dcos without their table", nullptr, [](CodeDS& f) { f.Header()->dcoTableTD = 0; }},
        {"list 1 index at the dco count", nullptr, [](CodeDS& f) { f.Word(f.Lists()) = 3; }},
        {"list 4 index at the dco count", nullptr, [](CodeDS& f) { f.Word(f.Lists() + 12) = 3 | kListEntryFlag; }},
        {"list 6 index at the connector count", nullptr, [](CodeDS& f) { f.Word(f.Lists() + 16) = 2; }},
        {"list block a byte past", nullptr, [](CodeDS& f) { f.Header()->list7Count = (f.Size() - f.Lists()) / 4; }},
        {"refreshed list-4 entries past its count", nullptr, [](CodeDS& f) { f.Header()->list4Refreshed = 3; }},
        {"+52 past the code", nullptr, [](CodeDS& f) { f.Dco(0)->beforePanel = dsfix::kCodeBytes; }},
        {"+56 inside the code header", nullptr, [](CodeDS& f) { f.Dco(0)->afterPanel = 8; }},
        {"kind 15 without its procedure", nullptr, [](CodeDS& f) { f.Dco(0)->copyKind = 15; }},
        {"a one-element record cluster", [](Spec& s) { s.dcos[1].oneElement = true; }, nullptr},
        {"a record type one code away from a good one before it",
         [](Spec& s) { s.dcos[2].value = I32(); },  // dco 0's type, byte for byte
         [](CodeDS& f) {
             // Dco 2's record type: a copy of dco 0's after the data
             // space's type (so that only its own check reads it), with an
             // unknown code in an element past the value.
             UHandle td = f.TDHandle();
             int32_t at = DSGetHandleSize(td), n = TDSize(*td + f.RecordTD(0));
             // Growing the handle may move its block, so the pointers into the type are taken from
             // the handle again after this call. The old size, at, is where the copy goes.
             ASSERT_EQ(DSSetHandleSize(td, at + n), noErr);
             memcpy(*td + at, *td + f.RecordTD(0), static_cast<size_t>(n));
             // The 6 bytes skipped are the cluster's own size, code and element count. From there,
             // TDSize steps from element to element: the record's header first, then the value,
             // then the element after it, which gets the bad code.
             TD* header = *td + at + 6;
             TD* value = header + TDSize(header);
             TD* next = value + TDSize(value);
             // Searches downwards from 0xFF for a code the type library does not know, so the case
             // still works if codes are added.
             uint8_t code = 0xFF;
             while (TDIsKnownCode(code)) --code;
             next[2] = code;
             // The appended type converts to dco 2's true record offset, so its place is right and
             // only the check of the type itself can refuse it. A set-up that took the type as
             // checked because it resembles dco 0's would let it through.
             gSpecialTD = at;
             gSpecialData = f.Record(2);
             f.Dco(2)->recordTD = at;
         }},
        {"a slot past the handle", nullptr, [](CodeDS& f) { f.Dco(0)->slot = f.Size() - 3; }},
        {"a slot in the header", nullptr, [](CodeDS& f) { f.Dco(0)->slot = 200; }},
        {"two dcos sharing a record", nullptr, [](CodeDS& f) { f.Dco(1)->recordTD = f.Dco(0)->recordTD; }},
        {"a slot inside a record", nullptr, [](CodeDS& f) { f.Dco(0)->slot = f.Record(1) + 4; }},
        {"the node table over the dco table", nullptr,
         [](CodeDS& f) {
             // The node table fits the handle here but shares its bytes with the dco table, so a
             // bounds check alone would accept it.
             gSpecialTD = kOdd;
             gSpecialData = f.DcoTable();
             f.Header()->nodeTableTD = kOdd;
         }},
        {"parameter table past the handle",
         [](Spec& s) {
             // With the connectors not counted, the mismatch with the pane no longer drops the
             // table, so the size check is reached. Size / 8 entries of 8 bytes would fill about
             // the whole handle on their own, leaving no room for the header in front of them.
             s.flags2 = kVI2ConnectorsNotCounted;
             s.lists[6] = {};
         },
         [](CodeDS& f) { f.Header()->connectorCount = f.Size() / 8; }},
        {"procedure header past the handle", nullptr,
         [](CodeDS& f) {
             // The type's first element says the header block is larger
             // than the data space.
             TD* first = *f.TDHandle() + 6;
             // The size of an opaque element is at byte 4 of its type, after its own size and
             // code.
             TDPutI32(first, 4, f.Size());
         }},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        Spec s = FullSpec();
        if (c.spec) c.spec(s);
        CodeDS f(s);
        LoaderHooksSetTDOffsetConverter(SpecialConverter);
        // No type offset is -1, so the special conversion is off until a case turns it on, and
        // nothing carries over from the case before.
        gSpecialTD = -1;
        if (c.bytes) c.bytes(f);
        // Taken after the case has spoiled the layout, so the comparison covers just what the
        // set-up writes. The refusal has to be decided before the first write.
        std::vector<uint8_t> before = f.Bytes();
        EXPECT_EQ(SetupCodeDataSpace(f.D()), kDSRefused);
        EXPECT_EQ(f.Bytes(), before);
        EXPECT_EQ(f.D()->setUp, 0);
        EXPECT_TRUE(f.V()->flags & kVINotExecutable);
    }
}

// Lets one more allocation succeed on each round until the set-up gets through, so that a failure
// at each lock is tried in turn. After a failure no memory may remain allocated and no record may
// keep a lock pointer.
TEST(SetupCodeDataSpace, AFailedLockUndoesTheOthers) {
    ExecSetMultithreaded(1);
    Spec s = FullSpec();
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        CodeDS f(s);
        MgErr err;
        int live;
        {
            CountedMemory mem(n);
            err = SetupCodeDataSpace(f.D());
            live = mem.Live();
            // Torn down while the counting allocator is still in place, as the locks were
            // allocated through it. The live count is read before this, so it shows what the
            // set-up itself left.
            if (err == noErr) TeardownCodeDataSpace(f.D());
        }
        if (err == noErr) break;
        EXPECT_EQ(err, mFullErr);
        EXPECT_EQ(live, 0);
        EXPECT_EQ(f.D()->setUp, 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Word(f.Record(i) + 4), 0u) << i;  // the lock word
        // Running out of memory says nothing against the layout, so unlike a refusal it does not
        // mark the VI as not executable, and a later set-up can succeed.
        EXPECT_FALSE(f.V()->flags & kVINotExecutable);
        // Ends the test if the set-up never succeeds; otherwise the loop has no limit.
        ASSERT_LT(n, 100);
    }
    ExecSetMultithreaded(0);
}

// ---- the proxy caller's set-up ----

// A proxy caller's data space: {header, parameter table, connector values}
// for a pane of five terminals: an input, an alias of it, one flagged 0x200
// (a void value), one flagged 0x100 and an input nothing aliases.
struct ProxyDS {
    std::unique_ptr<Instrument> vi = std::make_unique<Instrument>();
    Instrument* viPtr = vi.get();
    UHandle td = nullptr, pane = nullptr;
    DSHandle dsh = nullptr;
    int32_t size = 0;
    explicit ProxyDS(uint16_t plainFlags = 0) {
        memset(vi.get(), 0, sizeof(Instrument));
        vi->kind = kVIKindProxyCaller;
        B values = Clu({I32(), I32(), Void(), DBL(), I32()});
        // The parameter table takes 28 bytes and 8 for each of the five connectors, 68 in all. It
        // starts at 312, right after the header block, and the values follow at 380.
        B type = Clu({Opaque(312, 4), Opaque(28 + 8 * 5, 4), values});
        td = DSNewHandle(static_cast<int32_t>(type.size()));
        memcpy(*td, type.data(), type.size());
        // The flags are given in terminal order: the second terminal names terminal 0 as the one
        // it stands for. The types repeat the fields of the values cluster one for one.
        B p = ConPane({plainFlags, static_cast<uint16_t>(kDCOAliases | 0), 0x200, 0x100, 0},
                      {I32(), I32(), Void(), DBL(), I32()});
        pane = DSNewHandle(static_cast<int32_t>(p.size()));
        memcpy(*pane, p.data(), p.size());
        vi->conPaneTypes = pane;
        size = DataSize(*td);
        dsh = reinterpret_cast<DSHandle>(DSHNewHandle(size));
        VIDataSpace* d = *dsh;
        vi->dataSpace = dsh;
        d->ownHandle = dsh;
        // The data space keeps the address of this member, so the object must not be moved once
        // built.
        d->vi = &viPtr;
        d->typeDesc = td;
    }
    ~ProxyDS() {
        DSHDisposeHandle(reinterpret_cast<UHandle>(dsh));
        DSDisposeHandle(td);
        DSDisposeHandle(pane);
    }
    VIDataSpace* D() const { return *dsh; }
};

TEST(SetupDefaultDataSpace, EntriesAndFlagsFromTheConnectorPane) {
    ProxyDS p;
    VIDataSpace* d = p.D();
    // A stale count, to show that the default set-up resets it: a proxy caller has no dcos.
    d->dcoCount = 7;
    ASSERT_EQ(SetupDefaultDataSpace(d), noErr);
    EXPECT_EQ(d->setUp, 1);
    EXPECT_EQ(d->dcoCount, 0);
    auto* pt = static_cast<ParamTable*>(d->paramTable);
    ASSERT_EQ(Addr(pt), DSBytes(d) + 312);
    EXPECT_EQ(d->firstClumpRecord, pt);
    EXPECT_EQ(pt->tag, kParamTableTag);
    EXPECT_EQ(pt->vi, &p.viPtr);
    uint8_t* values = DSBytes(d) + 312 + 68;
    EXPECT_EQ(pt->entries[0].address, values);
    // Here the size word of an entry does not hold a byte size. It is 0 or carries a flag for the
    // kind of connector.
    EXPECT_EQ(pt->entries[0].size, 0u);          // terminal 1 aliases it
    EXPECT_EQ(pt->entries[1].address, values);   // the alias takes its address
    EXPECT_EQ(pt->entries[1].size, 0u);
    EXPECT_EQ(pt->entries[2].address, nullptr);  // a void field
    EXPECT_EQ(pt->entries[2].size, kParamFlagged200);
    // Two 4-byte numbers come before the double and the void field takes no room, so it lies at 8
    // and the last number at 16.
    EXPECT_EQ(pt->entries[3].address, values + 8);
    EXPECT_EQ(pt->entries[3].size, 0u);  // 0x100: left
    EXPECT_EQ(pt->entries[4].address, values + 16);
    EXPECT_EQ(pt->entries[4].size, kParamUnaliasedIn);
    EXPECT_EQ(d->rights.calleeQE.index, 2u);
    EXPECT_EQ(d->clumpCount, 0);
    EXPECT_EQ(SetupDefaultDataSpace(d), noErr);
}

TEST(SetupDefaultDataSpace, RefusesATypeThatDoesNotFit) {
    ProxyDS p;
    // The pane has more terminals than the values cluster fields: the
    // type does not hold the connectors.
    B fewer = ConPane({0, 0, 0, 0, 0, 0}, {I32(), I32(), I32(), I32(), I32(), I32()});
    // The pane now has six terminals against five fields in the values cluster. It is changed
    // through the handle the VI already holds, so the VI needs no update.
    DSSetHandleSize(p.pane, static_cast<int32_t>(fewer.size()));
    memcpy(*p.pane, fewer.data(), fewer.size());
    std::vector<uint8_t> before(DSBytes(p.D()), DSBytes(p.D()) + p.size);
    EXPECT_EQ(SetupDefaultDataSpace(p.D()), kDSRefused);
    EXPECT_EQ(std::vector<uint8_t>(DSBytes(p.D()), DSBytes(p.D()) + p.size), before);
    EXPECT_TRUE(p.vi->flags & kVINotExecutable);
}

}  // namespace

namespace {

// The work of a set-up grows with the data space: 1,200 dcos (as many as a
// type's 16-bit size describes), each with its record and slot, and
// 200,000 list entries, in under a second of the thread's time; one
// refused at its last dco costs no more.
TEST(SetupCodeDataSpace, BoundedWorkForALargeDataSpace) {
    Spec s;
    s.dcos.resize(1200);
    for (auto& d : s.dcos) d.slot = true;
    // 1200 is even, so odd dcos go to list 3 and even ones to list 5, with 100,000 entries in
    // each. A dco comes up about 166 times in its list: repeated indexes are accepted, and a
    // search through earlier entries for each one would exceed the time limit.
    for (uint32_t i = 0; i < 200000; ++i) s.lists[i % 2 ? 3 : 5].push_back(i % 1200);
    for (bool refused : {false, true}) {
        CodeDS f(s);
        // The fault is in the last dco, so the checks of the 1,199 before it are paid for as well.
        if (refused) f.Dco(1199)->copyKind = 16;
        double start = ThreadCpuSeconds();
        EXPECT_EQ(SetupCodeDataSpace(f.D()), refused ? kDSRefused : noErr);
        // Measures the thread's processor time, not elapsed time, so a busy machine does not make
        // the test fail.
        EXPECT_LT(ThreadCpuSeconds() - start, 1.0);
    }
}

}  // namespace
