// A compiled VI's data space as the loader leaves it before set-up, for the
// data-space tests: a VI record, a code block (a FakeHandle whose code is
// jumps to C++ routines), the data space's type (a flat cluster: the
// 312-byte header, the procedure header, then one element per table,
// record and slot) and the data space itself (a FakeHandle of that type's
// size, zero-filled, with its header words, rights and embedded QEs), the
// procedure header and the dco table written from a Spec. TD offsets are
// element offsets in the type; the fixture installs the loader's
// conversion over it (element k's TD offset to element k's data offset).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "qvsource/data/dataops.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/dssetup.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/pausedqe.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/tdbuild.h"

namespace dsfix {

// One entry of the dco table. BuildType uses value, slot and oneElement to shape the type;
// WriteDCOs copies the other fields into the DCO as they stand.
struct DcoSpec {
    // Only the type matters: BuildType repeats it five times after a 12-byte record header, so an
    // I32 gives a record of 12 + 5 * 4 = 32 bytes.
    tdb::B value = tdb::I32();
    uint8_t kind = 3;
    int8_t conNum = -1;
    uint16_t terminal = 0;
    bool slot = false;  // a pointer slot of the VI data
    bool oneElement = false;  // the record's type holds its header only
    uint8_t markRecord = 0, keepsCopy4 = 0, compareKind = 0, refreshAtAlt = 0, keepsPointer = 0, writeMode3 = 0;
    uint8_t arrayHeader = 0, dims = 0, flags = 0;
    int32_t elemSize = 0;
    // Code offsets; CodeDS::Stub gives one for a routine.
    int32_t ownCopyProc = 0, beforePanel = 0, afterPanel = 0;
};

// What a test wants in the data space. A table whose count is 0 or whose flag is false gets no
// element in the type, and its TD word in the procedure header is then 0.
struct Spec {
    int16_t kind = 2;
    uint32_t flags = 0, flags2 = 0, version = 0;
    int16_t priority = 1;
    int32_t execSystem = 1;
    // BuildType reserves 4 bytes for a node, 8 for a signal, 48 for a clump and 1 for each of
    // bytes.
    int32_t nodes = 0, signals = 0, clumps = 0, bytes = 0;
    std::vector<DcoSpec> dcos;
    // The connector pane: terminal types and flag words (none: no pane).
    std::vector<tdb::B> terminals;
    // May be shorter than terminals: BuildVI fills the rest with 0 and cuts off what is too much.
    std::vector<uint16_t> termFlags;
    // Set it to make the header's count disagree with the pane, or to have a count without a pane;
    // 0 counts as set.
    int32_t connectors = -1;  // header +0x30; -1: the pane's count
    bool params = false;      // header +0x34 asks for a parameter table
    // Indexed by list number, so lists[0] is not read. The seven lists are written one after
    // another into a single element of the type.
    std::vector<uint32_t> lists[8];  // lists 1 to 7
    int32_t list4Refreshed = 0;
    bool tableD = false, tableE = false;
    int32_t entryOffset = 0, altEntry = 0, mainEntry = 0;
    int32_t userBytes = 256;
};

// The code entry, the stubs and the trailer share this block, so the stubs a test asks for must
// end before the last sizeof(CodeEnd) bytes.
constexpr int32_t kCodeBytes = 1024;
constexpr int32_t kStubBytes = 8;
constexpr int32_t kFirstStub = sizeof(CodeEntry);

// The loader's conversion over a flat cluster: element k's data offset for
// the TD offset at which its descriptor starts, 0 for any other offset.
inline int32_t FlatTDOffset(UHandle td, int32_t tdOffset, int32_t) {
    if (!td || !*td) return 0;
    const TD* t = *td;
    // A cluster's TD opens with three 16-bit words, the last being the element count at +4, so the
    // first element's TD starts at 6. That element, the data-space header, converts to 0 as well,
    // the same answer as for an offset that fits no element.
    int32_t n = TDGetU16(t, 4), at = 6, data = 0;
    for (int32_t i = 0; i < n; ++i) {
        const TD* e = t + at;
        // Aligns before comparing, so that the result is where the element's data begins and not
        // where the one before it ended. The results must agree with the offsets Add keeps, or the
        // fixture would write a table in one place and the set-up look for it in another.
        data = AlignDatum(e, data);
        if (at == tdOffset) return data;
        data += DataSize(e);
        at += TDSize(e);
    }
    return 0;
}

// The main loop's event queue while one lives, and the deferred requests
// posted to it, taken in order.
struct EventQueue {
    EventQueue() { EXPECT_EQ(WEventQInit(1), noErr); }
    ~EventQueue() { WEventQInit(0); }
    // A copy would shut the queue down in its own destructor while the first object still counts
    // on it.
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
};
// A deferred request as plain words: sub is the event's first data word and a holds the five after
// it.
struct Request {
    int32_t sub;
    uint32_t a[5];
};
inline std::vector<Request> TakeRequests() {
    std::vector<Request> out;
    WEventRec e;
    while (WEventQTakeAny(&e)) {
        // Events of other kinds are taken off the queue and dropped, so a call leaves the queue
        // empty whatever was posted.
        if (e.code != kEvDeferredRequest) continue;
        out.push_back({static_cast<int32_t>(e.data[0]), {e.data[1], e.data[2], e.data[3], e.data[4], e.data[5]}});
    }
    return out;
}
template <typename T>
uint32_t W(T* p) {
    // Keeps the low 32 bits, the width at which the data space stores addresses.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

class CodeDS {
  public:
    // The order matters. The type fixes the size and offsets that the data space is allocated and
    // filled by; the VI stores the code handle, and the data space points to both VI and code.
    // Header and dco table come last because they are written into the finished block.
    explicit CodeDS(const Spec& s) : spec_(s) {
        LoaderHooksSetTDOffsetConverter(FlatTDOffset);
        BuildType();
        BuildCode();
        BuildVI();
        BuildDataSpace();
        WriteHeader();
        WriteDCOs();
    }
    ~CodeDS() {
        VIDataSpace* d = D();
        // Only a data space that was set up is torn down, so a test may destroy the fixture before
        // set-up or after a refused one.
        if (d->setUp) TeardownCodeDataSpace(d);
        d->setUp = 0;
        // Walks the values by their type, so it has to run while both the type handle and the data
        // space still exist.
        DisposeData(*td_, d, DSBytes(d) + size_);
        // A table handed in through UseTable belongs to the test and is skipped here even if the
        // data space counts as its owner.
        if (DSOwnsProcTable(d) && d->cprocs != external_) DSDisposePtr(d->cprocs);
        DisposePausedTable(d);
        if (d->pausedQueue) DisposeExeQ(d->pausedQueue);
        DSRightsDispose(&d->rights);
        // Freed after the steps above, which all reach their objects through d, a pointer into
        // this block.
        DSHDisposeHandle(reinterpret_cast<UHandle>(dsh_));
        DSHDisposeHandle(code_);
        DSDisposeHandle(td_);
        if (pane_) DSDisposeHandle(pane_);
        LoaderHooksSetTDOffsetConverter(nullptr);
    }
    // The object owns its handles, and the data space holds the address of the member viPtr_, so
    // neither a copy nor a moved object would work.
    CodeDS(const CodeDS&) = delete;
    CodeDS& operator=(const CodeDS&) = delete;

    VIDataSpace* D() const { return *dsh_; }
    DSHandle H() const { return dsh_; }
    // The handle is the address of a member and is good only as long as this fixture lives.
    VIHandle VI() { return &viPtr_; }
    Instrument* V() { return vi_.get(); }
    int32_t Size() const { return size_; }
    UHandle Code() const { return code_; }
    UHandle TDHandle() const { return td_; }
    DSProcHeader* Header() const { return reinterpret_cast<DSProcHeader*>(DSBytes(D()) + kDataSpaceHeaderSize); }
    // Needs at least one dco in the Spec: without any, dcoTable_ is 0 and the pointer would fall
    // on the data-space header.
    DCO* Dco(int32_t i) const { return reinterpret_cast<DCO*>(DSBytes(D()) + dcoTable_) + i; }
    // Data offsets of what the fixture placed.
    int32_t Record(int32_t i) const { return records_[i]; }
    // 0 for a dco without a slot.
    int32_t SlotAt(int32_t i) const { return slots_[i]; }
    // A TD offset, unlike its neighbours: what the dco's recordTD holds, to be converted before it
    // is used on the data.
    int32_t RecordTD(int32_t i) const { return recordTDs_[i]; }
    // Like the other table offsets below, 0 when the Spec placed no such table, since DataOf gives
    // 0 for element -1.
    int32_t NodeTable() const { return DataOf(nodeEl_); }
    int32_t SignalTable() const { return DataOf(signalEl_); }
    int32_t DcoTable() const { return dcoTable_; }
    int32_t ParamTableAt() const { return DataOf(paramEl_); }
    int32_t Lists() const { return DataOf(listsEl_); }
    int32_t Clumps() const { return DataOf(clumpEl_); }
    int32_t ByteTable() const { return DataOf(byteEl_); }
    int32_t TableD() const { return DataOf(tableDEl_); }
    int32_t TableE() const { return DataOf(tableEEl_); }
    int32_t User() const { return DataOf(userEl_); }
    uint8_t* At(int32_t offset) const { return DSBytes(D()) + offset; }
    uint32_t& Word(int32_t offset) const { return *reinterpret_cast<uint32_t*>(At(offset)); }
    // A copy of the whole block, for comparing its state before and after a call.
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(At(0), At(size_)); }

    // A code offset in the block whose code jumps to the routine.
    int32_t Stub(const void* routine) {
        int32_t at = nextStub_;
        nextStub_ += kStubBytes;
        uint8_t* p = *code_ + at;
        uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine));
        // mov eax, address (B8 and four bytes), jmp eax (FF E0) and a nop to fill the eighth byte.
        // Because it jumps and does not call, the routine finds the caller's arguments and return
        // address on the stack as if it had been called directly.
        p[0] = 0xB8;
        memcpy(p + 1, &a, 4);
        p[5] = 0xFF;
        p[6] = 0xE0;
        p[7] = 0x90;
        return at;
    }
    // A table of the test's for the data space (the fixture does not free it).
    void UseTable(CProcs* t) {
        // Remembered in external_ as well, which is how the destructor tells it from a table to
        // free.
        D()->cprocs = t;
        external_ = t;
    }
    // The block's init entry: a jump to the routine (cdecl void(data space)).
    void SetInit(const void* routine) { reinterpret_cast<CodeEntry*>(*code_)->initEntry = static_cast<uint32_t>(Stub(routine)); }

  private:
    struct Element {
        tdb::B td;
        int32_t tdOffset;
        int32_t data;
    };
    // Appends an element and returns its index in els_. When the running offset is no multiple of
    // four, a pad element goes in first: at data offset 5 it takes 3 bytes and the new element
    // starts at 8. Pads take indexes too, so callers must keep the returned one.
    int32_t Add(const tdb::B& td, bool aligned = true) {
        if (aligned && data_ % 4) {
            tdb::B pad = tdb::Opaque(4 - data_ % 4, 1);
            els_.push_back({pad, tdAt_, data_});
            tdAt_ += static_cast<int32_t>(pad.size());
            data_ += 4 - data_ % 4;
        }
        els_.push_back({td, tdAt_, data_});
        tdAt_ += static_cast<int32_t>(td.size());
        data_ += DataSize(td.data());
        return static_cast<int32_t>(els_.size()) - 1;
    }
    int32_t DataOf(int32_t el) const { return el < 0 ? 0 : els_[el].data; }
    int32_t TDOf(int32_t el) const { return el < 0 ? 0 : els_[el].tdOffset; }

    void BuildType() {
        Add(tdb::Opaque(kDataSpaceHeaderSize, 4));
        Add(tdb::Opaque(sizeof(DSProcHeader), 4));
        if (spec_.nodes) nodeEl_ = Add(tdb::Opaque(4 * spec_.nodes, 1));
        if (spec_.signals) signalEl_ = Add(tdb::Opaque(8 * spec_.signals, 4));
        int32_t dcos = static_cast<int32_t>(spec_.dcos.size());
        // The 60 bytes must equal sizeof(DCO), because Dco steps through the table with a DCO
        // pointer.
        if (dcos) dcoEl_ = Add(tdb::Opaque(60 * dcos, 4));
        for (const DcoSpec& d : spec_.dcos) {
            tdb::B v = d.value;
            recordEls_.push_back(Add(d.oneElement ? tdb::Clu({tdb::Opaque(12, 4)}) : tdb::Clu({tdb::Opaque(12, 4), v, v, v, v, v})));
            slotEls_.push_back(d.slot ? Add(tdb::Opaque(4, 4)) : -1);
        }
        // A 28-byte head and 8 bytes a connector: 52 bytes for three.
        if (spec_.params) paramEl_ = Add(tdb::Opaque(28 + 8 * Connectors(), 4));
        int32_t total = 0;
        for (int n = 1; n <= 7; ++n) total += static_cast<int32_t>(spec_.lists[n].size());
        if (total) listsEl_ = Add(tdb::Opaque(4 * total, 4));
        if (spec_.clumps) clumpEl_ = Add(tdb::Opaque(48 * spec_.clumps, 4));
        if (spec_.bytes) byteEl_ = Add(tdb::Opaque(spec_.bytes, 1));
        if (spec_.tableD) tableDEl_ = Add(tdb::Opaque(8, 4));
        if (spec_.tableE) tableEEl_ = Add(tdb::Opaque(8, 4));
        // Placed last and without condition, so tables never end the block unless userBytes is 0.
        userEl_ = Add(tdb::Opaque(spec_.userBytes, 4));
        // The pads are among the elements, so the cluster's count and offsets match what Add
        // recorded.
        std::vector<tdb::B> parts;
        for (const Element& e : els_) parts.push_back(e.td);
        tdb::B cluster = tdb::Clu(parts);
        td_ = DSNewHandle(static_cast<int32_t>(cluster.size()));
        memcpy(*td_, cluster.data(), cluster.size());
        size_ = data_;
        dcoTable_ = DataOf(dcoEl_);
        for (size_t i = 0; i < recordEls_.size(); ++i) {
            records_.push_back(DataOf(recordEls_[i]));
            recordTDs_.push_back(TDOf(recordEls_[i]));
            slots_.push_back(slotEls_[i] < 0 ? 0 : DataOf(slotEls_[i]));
        }
    }
    int32_t Connectors() const {
        return spec_.connectors >= 0 ? spec_.connectors : static_cast<int32_t>(spec_.terminals.size());
    }
    void BuildCode() {
        code_ = DSHNewHandle(kCodeBytes);
        auto* e = reinterpret_cast<CodeEntry*>(*code_);
        e->platform = kCodePlatform;
        e->tag = kCodeEntryTag;
        // The trailer takes the block's last bytes; its contents stay zero from the allocation.
        e->trailerOffset = kCodeBytes - sizeof(CodeEnd);
    }
    void BuildVI() {
        vi_ = std::make_unique<Instrument>();
        memset(vi_.get(), 0, sizeof(Instrument));
        viPtr_ = vi_.get();
        vi_->kind = spec_.kind;
        vi_->flags = spec_.flags;
        vi_->flags2 = spec_.flags2;
        vi_->version = spec_.version;
        vi_->priority = spec_.priority;
        vi_->execSystem = spec_.execSystem;
        vi_->code = code_;
        // Without terminals pane_ stays null, and so does the VI's conPaneTypes, cleared by the
        // memset.
        if (!spec_.terminals.empty()) {
            std::vector<uint16_t> flags = spec_.termFlags;
            flags.resize(spec_.terminals.size(), 0);
            tdb::B pane = tdb::ConPane(flags, spec_.terminals);
            pane_ = DSNewHandle(static_cast<int32_t>(pane.size()));
            memcpy(*pane_, pane.data(), pane.size());
            vi_->conPaneTypes = pane_;
        }
    }
    void BuildDataSpace() {
        dsh_ = reinterpret_cast<DSHandle>(DSHNewHandle(size_));
        VIDataSpace* d = D();
        vi_->dataSpace = dsh_;
        d->tag = kDataSpaceTag;
        d->ownHandle = dsh_;
        d->vi = &viPtr_;
        d->typeDesc = td_;
        // A plain pointer into the code block, so code_ must not be resized after this.
        d->codeBase = *code_;
        EXPECT_EQ(DSRightsInit(&d->rights, 0, (spec_.flags & kVISubroutine) != 0), noErr);
        // A subroutine VI gets no paused queue, which is why the destructor tests the pointer
        // before disposing of it.
        if (!(spec_.flags & kVISubroutine)) {
            EXPECT_EQ(NewExeQ(&d->pausedQueue, 1), noErr);
        }
        // Both embedded QEs point back at the block itself and would go stale if the data space
        // moved.
        d->topQE.dataSpace = d;
        d->rights.calleeQE.dataSpace = d;
    }
    void WriteHeader() {
        DSProcHeader* h = Header();
        h->nodeCount = spec_.nodes;
        h->nodeTableTD = TDOf(nodeEl_);
        h->signalCount = spec_.signals;
        // Tells only that there is a table; where it lies comes from signalTableTD. paramTable and
        // tableD below work the same way, while table E has no such word and shows by its TD
        // offset alone.
        h->signalTable = spec_.signals ? 1 : 0;
        h->signalTableTD = TDOf(signalEl_);
        h->dcoCount = static_cast<int32_t>(spec_.dcos.size());
        h->dcoTableTD = TDOf(dcoEl_);
        h->clumpCount = spec_.clumps;
        h->clumpArrayTD = TDOf(clumpEl_);
        h->connectorCount = Connectors();
        h->paramTable = spec_.params ? 1 : 0;
        h->paramTableTD = TDOf(paramEl_);
        h->entryOffset = spec_.entryOffset;
        h->altEntry = spec_.altEntry;
        h->mainEntry = spec_.mainEntry;
        h->tableD = spec_.tableD ? 1 : 0;
        h->tableDTD = TDOf(tableDEl_);
        h->tableETD = TDOf(tableEEl_);
        int32_t* counts[8] = {nullptr, &h->list1Count, &h->list2Count, &h->list3Count, &h->list4Count,
                              &h->list5Count, &h->list6Count, &h->list7Count};
        // With all lists empty this points at the start of the block, but then the loop below
        // writes nothing through it.
        uint32_t* e = reinterpret_cast<uint32_t*>(At(Lists()));
        for (int n = 1; n <= 7; ++n) {
            *counts[n] = static_cast<int32_t>(spec_.lists[n].size());
            // The lists follow each other without gaps: {5, 6} as list 1 and {7} as list 3 give
            // the words 5, 6, 7 and the counts 2, 0, 1. A reader finds a list by adding up the
            // counts before it.
            for (uint32_t v : spec_.lists[n]) {
                *e++ = v;
            }
        }
        h->list4Refreshed = spec_.list4Refreshed;
        h->listsTD = TDOf(listsEl_);
        h->byteCount = spec_.bytes;
        h->byteTableTD = TDOf(byteEl_);
    }
    void WriteDCOs() {
        for (size_t i = 0; i < spec_.dcos.size(); ++i) {
            const DcoSpec& s = spec_.dcos[i];
            DCO* d = Dco(static_cast<int32_t>(i));
            d->index = static_cast<int16_t>(i);
            d->terminal = s.terminal;
            d->markRecord = s.markRecord;
            d->keepsCopy4 = s.keepsCopy4;
            d->compareKind = s.compareKind;
            d->conNum = s.conNum;
            // A TD offset, which needs converting, whereas slot below is already a data offset,
            // with 0 for none.
            d->recordTD = recordTDs_[i];
            d->refreshAtAlt = s.refreshAtAlt;
            d->slot = slots_[i];
            d->elemSize = s.elemSize;
            d->keepsPointer = s.keepsPointer;
            d->writeMode3 = s.writeMode3;
            d->arrayHeader = s.arrayHeader;
            d->dims = s.dims;
            d->copyKind = s.kind;
            d->flags = s.flags;
            d->ownCopyProc = s.ownCopyProc;
            d->beforePanel = s.beforePanel;
            d->afterPanel = s.afterPanel;
        }
    }

    Spec spec_;
    std::vector<Element> els_;
    // tdAt_ starts behind the cluster's 6-byte head, at the same place where FlatTDOffset starts
    // its walk.
    int32_t tdAt_ = 6, data_ = 0, size_ = 0;
    // Indexes into els_, with -1 for an element that was not placed.
    int32_t nodeEl_ = -1, signalEl_ = -1, dcoEl_ = -1, paramEl_ = -1, listsEl_ = -1, clumpEl_ = -1, byteEl_ = -1;
    int32_t tableDEl_ = -1, tableEEl_ = -1, userEl_ = -1;
    // Parallel to spec_.dcos. The first two hold element indexes, kept until every offset is
    // known; the other three hold the offsets taken from them.
    std::vector<int32_t> recordEls_, slotEls_, records_, recordTDs_, slots_;
    int32_t dcoTable_ = 0;
    int32_t nextStub_ = kFirstStub;
    UHandle td_ = nullptr, code_ = nullptr, pane_ = nullptr;
    std::unique_ptr<Instrument> vi_;
    Instrument* viPtr_ = nullptr;
    DSHandle dsh_ = nullptr;
    CProcs* external_ = nullptr;
};

}  // namespace dsfix
