// Data spaces for the probe tests: a probed VI's data space in a FakeHandle
// with a signal table, a node table, signals of chosen types and a type
// list; probe VIs whose data spaces hold dcos of a chosen value type (and,
// for custom probes, a parameter table), with a procedure table whose
// writeDCO records what it is given.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/exec/dcocopy.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/execlayout.h"
#include "qvsource/exec/exequeue.h"

namespace pfix {

// TDs, native order.
const std::vector<uint8_t> kI32TD = {4, 0, 0x03, 0};
const std::vector<uint8_t> kBoolTD = {4, 0, 0x21, 0};
const std::vector<uint8_t> kStringTD = {8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};
const std::vector<uint8_t> kSliceTD = {8, 0, 0x3F, 0, 0xFF, 0xFF, 0xFF, 0xFF};
const std::vector<uint8_t> kQueueTD = {10, 0, 0x70, 0, 18, 0, 4, 0, 0x03, 0};

// A data space in a FakeHandle with its own type list.
class Space {
  public:
    static constexpr int32_t kSize = 0x800;
    Space() {
        h_ = DSHNewHandle(kSize);
        VIDataSpace* ds_ = reinterpret_cast<VIDataSpace*>(*h_);
        memset(&vi_, 0, sizeof vi_);
        viPtr_ = &vi_;
        vi_.kind = 2;
        vi_.dataSpace = reinterpret_cast<DSHandle>(h_);
        ds_->tag = kDataSpaceTag;
        ds_->ownHandle = reinterpret_cast<DSHandle>(h_);
        ds_->vi = &viPtr_;
        DSRightsInit(&ds_->rights, 0, 0);
        types_ = DSNewHandle(0);
    }
    ~Space() {
        DSRightsDispose(&D()->rights);
        DSDisposeHandle(types_);
        DSHDisposeHandle(h_);
    }
    VIDataSpace* D() { return reinterpret_cast<VIDataSpace*>(*h_); }
    DSHandle H() { return reinterpret_cast<DSHandle>(h_); }
    VIHandle VI() { return &viPtr_; }
    Instrument& Rec() { return vi_; }
    uint8_t* At(int32_t offset) { return reinterpret_cast<uint8_t*>(D()) + offset; }
    template <class T>
    void Put(int32_t offset, T v) { memcpy(At(offset), &v, sizeof v); }
    // Appends a TD to the type list; its offset.
    int32_t AddTD(const std::vector<uint8_t>& td) {
        int32_t at = DSGetHandleSize(types_);
        DSSetHandleSize(types_, at + static_cast<int32_t>(td.size()));
        memcpy(*types_ + at, td.data(), td.size());
        D()->typeDesc = types_;
        return at;
    }

  private:
    UHandle h_ = nullptr;
    UHandle types_ = nullptr;
    Instrument vi_;
    Instrument* viPtr_ = nullptr;
};

// The probed VI: `signals` signal slots (signal 0 unused) at 0x200, a node
// table of 8 nodes at 0x280, data from 0x300.
class Probed : public Space {
  public:
    static constexpr int32_t kSignals = 0x200, kNodes = 0x280, kData = 0x300;
    explicit Probed(int32_t signals = 5) {
        D()->signalCount = signals;
        D()->signalTable = At(kSignals);
        D()->nodeCount = 8;
        D()->nodeTable = At(kNodes);
    }
    // Signal n: data at offset (flags above bit 29) and its TD.
    void Signal(int32_t n, uint32_t location, int32_t tdOffset) {
        Put(kSignals + 8 * n, location);
        Put(kSignals + 8 * n + 4, tdOffset);
    }
    uint8_t NodeProbeByte(int32_t node) { return *At(kNodes + 4 * node + 2); }
};

// What a probe's writeDCO was given.
struct Written {
    VIDataSpace* ds;
    int32_t index;
    std::string text;  // the string, or the I32 as decimal
};
inline std::vector<Written>& WrittenLog() {
    static std::vector<Written> log;
    return log;
}
inline MgErr RecordWrite(VIDataSpace* ds, int32_t index, void* value);

// A probe VI of kind 1 (generic) or 2 (custom): dcos of connectors 0 and
// (custom) 2, value copies 0 to 4 each, a parameter table of 3 connectors.
class ProbeVI : public Space {
  public:
    static constexpr int32_t kDcos = 0x200, kRecords = 0x300, kCopies = 0x400, kParams = 0x600;
    ProbeVI(int16_t kind, const std::vector<uint8_t>& valueTD) {
        Rec().kind = kind;
        Rec().execState = 1;
        procs_ = {};
        procs_.writeDCO = reinterpret_cast<void*>(RecordWrite);
        procs_.copyDCO = reinterpret_cast<void*>(CopyDCOData);
        D()->cprocs = &procs_;
        valueTD_ = valueTD;
        AddDco(0, valueTD);
        if (kind == 2) {
            AddDco(2, kBoolTD);
            D()->setUp = 1;
            D()->procHeaderOffset = kDataSpaceHeaderSize;
            reinterpret_cast<DSProcHeader*>(At(kDataSpaceHeaderSize))->connectorCount = 3;
            auto* p = reinterpret_cast<ParamTable*>(At(kParams));
            p->tag = kParamTableTag;
            D()->paramTable = p;
        }
    }
    DCO* Dco(int32_t i) { return reinterpret_cast<DCO*>(At(kDcos)) + i; }
    void* Copy(int32_t dco, int32_t k) { return At(Dco(dco)->copy0 + k * Dco(dco)->valueSize); }
    ParamTable* Params() { return static_cast<ParamTable*>(D()->paramTable); }

  private:
    void AddDco(int8_t connector, const std::vector<uint8_t>& valueTD) {
        int32_t i = D()->dcoCount++;
        D()->dcoOffset = kDcos;
        DCO* d = Dco(i);
        memset(d, 0, sizeof *d);
        d->index = static_cast<int16_t>(i);
        d->conNum = connector;
        d->record = kRecords + 32 * i;
        // The record's type: {header, value}.
        std::vector<uint8_t> rec = {0, 0, 0x50, 0, 2, 0, 4, 0, 0x03, 0};
        rec.insert(rec.end(), valueTD.begin(), valueTD.end());
        rec[0] = static_cast<uint8_t>(rec.size());
        d->recordTD = AddTD(rec);
        d->valueSize = 8;
        d->copy0 = kCopies + 64 * i;
    }
    CProcs procs_;
    std::vector<uint8_t> valueTD_;
};

inline MgErr RecordWrite(VIDataSpace* ds, int32_t index, void* value) {
    DCO* d = DSGetDCO(ds, index);
    const TD* td = d ? DCOValueTD(ds, d) : nullptr;
    std::string text;
    if (td && td[2] == 0x30) {
        LStrHandle h = *static_cast<LStrHandle*>(value);
        if (h) text.assign(reinterpret_cast<char*>((*h)->str), (*h)->cnt);
    } else if (td && td[2] == 0x03) {
        int32_t v;
        memcpy(&v, value, 4);
        text = std::to_string(v);
    }
    WrittenLog().push_back({ds, index, text});
    return noErr;
}

}  // namespace pfix
