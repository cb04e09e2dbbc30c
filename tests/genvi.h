// Generated VIs loaded as the loader would load them, for the tests and
// benchmarks that run the data-space procedures with real compiled code:
// a data-space image of the tests' generator (its layout and tables,
// tests/codegen/dsimage) in a data-space handle, its type and connector
// pane in handles, a code block built by the generator's emitter, bound to
// the data space; then the procedure table installed through the block's
// init entry and the data space set up (InstallDSProcs, InitDSExec). The
// header's +0x3c names the code's entry label, where a caller enters the
// callee's code.
#pragma once
#include <cstring>
#include <map>
#include <mutex>

#include "mgsource/memory.h"
#include "qvsource/exec/codeblock.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsexec.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/exec/dssetup.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/pausedqe.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/dsimage.h"

namespace genvi {

// The loader's conversion for every loaded image, by its type's handle.
inline std::mutex& ImagesLock() {
    static std::mutex m;
    return m;
}
inline std::map<UHandle, const codegen::SetupImage*>& Images() {
    static std::map<UHandle, const codegen::SetupImage*> m;
    return m;
}
inline int32_t ConvertTD(UHandle td, int32_t tdOffset, int32_t) {
    std::lock_guard<std::mutex> g(ImagesLock());
    auto it = Images().find(td);
    return it == Images().end() ? 0 : static_cast<int32_t>(it->second->ConvertTD(static_cast<uint32_t>(tdOffset)));
}

class VI {
  public:
    VI(const codegen::SetupSpec& spec, const codegen::Emitter& e, codegen::Label init, codegen::Label entry,
       int16_t priority = 1, int32_t execSystem = 1)
        : im_(codegen::BuildSetupImage(spec)), block_(codegen::BuildBlock(e, init)) {
        memset(&vi_, 0, sizeof vi_);
        vi_.kind = spec.kind;
        vi_.flags = spec.flags;
        vi_.flags2 = spec.flags2;
        vi_.priority = priority;
        vi_.execSystem = execSystem;
        td_ = Fill(DSNewHandle(static_cast<int32_t>(im_.typeDesc.size())), im_.typeDesc);
        if (!im_.conPane.empty()) vi_.conPaneTypes = pane_ = Fill(DSNewHandle(static_cast<int32_t>(im_.conPane.size())), im_.conPane);
        code_ = Fill(DSHNewHandle(static_cast<int32_t>(block_.size)), block_.bytes);
        vi_.code = code_;
        ds_ = Fill(DSHNewHandle(static_cast<int32_t>(im_.Size())), im_.bytes);
        VIDataSpace* d = D();
        d->tag = kDataSpaceTag;
        d->typeDesc = td_;
        d->ownHandle = reinterpret_cast<DSHandle>(ds_);
        d->vi = &viPtr_;
        d->codeBase = *code_;
        vi_.dataSpace = d->ownHandle;
        uint32_t entryAt = entry.Valid() ? block_.LabelOffset(entry) : 0;
        memcpy(*ds_ + kDataSpaceHeaderSize + codegen::ph::kEntry, &entryAt, 4);
        {
            std::lock_guard<std::mutex> g(ImagesLock());
            Images()[td_] = &im_;
        }
        LoaderHooksSetTDOffsetConverter(ConvertTD);
        DSRightsInit(&d->rights, 0, (spec.flags & kVISubroutine) != 0);
        if (!(spec.flags & kVISubroutine)) NewExeQ(&d->pausedQueue, 1);
        d->topQE.dataSpace = d;
        d->rights.calleeQE.dataSpace = d;
    }
    ~VI() {
        VIDataSpace* d = D();
        CallCProc16(d);
        if (DSOwnsProcTable(d)) DSDisposePtr(d->cprocs);
        DisposePausedTable(d);
        if (d->pausedQueue) DisposeExeQ(d->pausedQueue);
        DSRightsDispose(&d->rights);
        {
            std::lock_guard<std::mutex> g(ImagesLock());
            Images().erase(td_);
        }
        DSHDisposeHandle(ds_);
        DSHDisposeHandle(code_);
        DSDisposeHandle(td_);
        if (pane_) DSDisposeHandle(pane_);
    }
    VI(const VI&) = delete;
    VI& operator=(const VI&) = delete;

    // Binds the code, installs the table and sets the data space up.
    MgErr Load() {
        BindCodeBlock(code_, D());
        if (vi_.flags & kVINotExecutable) return 1;
        if (MgErr err = InstallDSProcs(D()); err != noErr) return err;
        return InitDSExec(D());
    }

    VIDataSpace* D() const { return reinterpret_cast<VIDataSpace*>(*ds_); }
    DSHandle H() const { return reinterpret_cast<DSHandle>(ds_); }
    VIHandle Handle() { return &viPtr_; }
    Instrument& Record() { return vi_; }
    const codegen::SetupImage& Image() const { return im_; }
    uint8_t* At(uint32_t offset) const { return *ds_ + offset; }
    uint32_t& Word(uint32_t offset) const { return *reinterpret_cast<uint32_t*>(At(offset)); }
    uint32_t& U(uint32_t i) const { return Word(codegen::ds::U(i)); }
    void* Code(codegen::Label l) const { return *code_ + block_.LabelOffset(l); }
    uint32_t CodeOffset(codegen::Label l) const { return block_.LabelOffset(l); }

  private:
    static UHandle Fill(UHandle h, const std::vector<uint8_t>& bytes) {
        if (h && !bytes.empty()) memcpy(*h, bytes.data(), bytes.size());
        return h;
    }
    codegen::SetupImage im_;
    codegen::Block block_;
    Instrument vi_;
    Instrument* viPtr_ = &vi_;
    UHandle ds_ = nullptr, td_ = nullptr, pane_ = nullptr, code_ = nullptr;
};

}  // namespace genvi
