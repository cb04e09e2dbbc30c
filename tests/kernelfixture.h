// Records the kernel tests share: a data space with its VI record, rights
// record and clump QEs at fixed addresses, node records, C++ chunks, and an
// engine started once per test binary (run queues and contexts from the
// default settings; exec threads only where a test starts them).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/execsys.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"

namespace kfix {

// A data space of a VI with `clumps` clump QEs; its rights record made as
// DSRightsInit makes it (a busy word for a subroutine VI).
class TestDS {
  public:
    explicit TestDS(int32_t clumps = 2, bool subroutine = false, uint8_t priority = 1, uint8_t system = 1) {
        vi_ = std::make_unique<Instrument>();
        memset(vi_.get(), 0, sizeof(Instrument));
        vi_->kind = 2;
        vi_->priority = priority;
        vi_->execSystem = system;
        viPtr_ = vi_.get();
        // Room past the header for what generated code keeps in its data
        // space (the generator's user area).
        raw_.reset(new uint64_t[kDSBytes / 8]());
        ds_ = reinterpret_cast<VIDataSpace*>(raw_.get());
        dsPtr_ = ds_;
        vi_->dataSpace = &dsPtr_;
        VIDataSpace* d = ds_;
        d->tag = kDataSpaceTag;
        d->ownHandle = &dsPtr_;
        d->vi = &viPtr_;
        d->priority = priority;
        d->effectivePriority = priority;
        d->execSystem = system;
        d->runQueueRow = system == 255 ? GetQueueRow(priority, 1) : GetQueueRow(priority, system);
        EXPECT_EQ(DSRightsInit(&d->rights, 0, subroutine), noErr);
        clumps_.reset(new QElement[clumps > 0 ? clumps : 1]());
        d->clumpCount = clumps;
        d->clumps = clumps_.get();
        Prepare(&d->topQE, kTopLevelQEIndex);
        Prepare(&d->rights.calleeQE, kCalleeQEIndex);
        for (int32_t i = 0; i < clumps; ++i) Prepare(&clumps_[i], kFirstClumpQEIndex + i);
    }
    ~TestDS() {
        DSRightsDispose(&ds_->rights);
        if (ds_->pausedTable) DSDisposePtr(ds_->pausedTable);
    }
    static constexpr size_t kDSBytes = 0x800;
    VIDataSpace* operator->() const { return ds_; }
    VIDataSpace* D() const { return ds_; }
    uint32_t& Word(uint32_t offset) { return *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(ds_) + offset); }
    DSHandle H() { return &dsPtr_; }
    VIHandle VI() { return &viPtr_; }
    DSRights* R() const { return &ds_->rights; }
    QElement* Top() const { return &ds_->topQE; }
    QElement* Callee() const { return &ds_->rights.calleeQE; }
    QElement* Clump(int32_t i) const { return &clumps_[i]; }
    // Every QE from index 1 on (DSGetQE's walk).
    template <typename F>
    void ForEachQE(F f) {
        for (uint32_t i = 1; QElement* qe = DSGetQE(D(), i); ++i) f(qe);
    }

  private:
    void Prepare(QElement* qe, uint32_t index) {
        memset(qe, 0, sizeof *qe);
        qe->dataSpace = ds_;
        qe->index = index;
        qe->inputCount = 1;
    }
    std::unique_ptr<Instrument> vi_;
    Instrument* viPtr_ = nullptr;
    std::unique_ptr<uint64_t[]> raw_;
    VIDataSpace* ds_ = nullptr;
    VIDataSpace* dsPtr_ = nullptr;
    std::unique_ptr<QElement[]> clumps_;
};

// A node record for a QE, kept beside it.
struct Node {
    NodeRecord rec = {};
    explicit Node(QElement* qe, uint32_t flags = 0, int32_t index = 7) {
        rec.flags = flags;
        rec.nodeIndex = index;
        qe->nodeRecord = &rec;
    }
};

// A chunk written in C++: entered through CallChunk like generated code.
typedef uint32_t (*Chunk)(QElement* qe, int32_t one, int32_t zero, VIDataSpace* ds);
inline void* ChunkAddr(Chunk c) { return reinterpret_cast<void*>(c); }

// Waits up to `seconds` for the condition; its last value.
template <typename F>
bool WaitFor(F cond, double seconds = 30.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The engine of the test binary: run queues and contexts of the default
// settings; FinishExec at the end stops what the tests started.
class Engine : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(InitExec(), noErr); }
    void TearDown() override { FinishExec(); }
};

// Takes everything queued on the queue (non-blocking), in order.
inline std::vector<QElement*> Drain(PrEQ* q) {
    std::vector<QElement*> out;
    while (QElement* qe = PrEQDequeue(q, 0, nullptr)) out.push_back(qe);
    return out;
}

inline ExecContext* ContextOfRow(int32_t row) {
    int32_t i = ExecRowFirstContext(row);
    return i < 0 ? nullptr : ExecContexts()[i];
}
inline ExecContext* MainContext() { return ExecContexts()[0]; }

}  // namespace kfix
