// A recording stand-in for the host and the remote panels (the panel
// hooks' fake): every notice, panel transfer and update is kept in order
// as a line of text, and the results of the panel transfers can be set.
// One lives per test; it installs itself and removes itself.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qvsource/exec/exec.h"
#include "qvsource/host/panelhooks_seam.h"

namespace panelfake {

struct State {
    std::mutex lock;
    std::vector<std::string> log;
    MgErr writeResult = noErr;
    int32_t failWriteIndex = -1;  // only this index fails (-1: every write gets writeResult)
    MgErr readResult = noErr;
    uint32_t readValue = 0;       // the first word a read writes when it copies
    bool copyOnRead = false;
    Bool32 liveChannel = 0;
    bool rescheduleKind3 = true;  // kind 3 runs the QE again, as without an update queue
};

inline State& S() {
    static State s;
    return s;
}

inline void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void Log(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(S().lock);
    S().log.emplace_back(buf);
}

inline void StateChanged(VIDataSpace* ds, int32_t) { Log("27 %p", static_cast<void*>(ds)); }
inline void NoQEPaused(VIDataSpace* ds) { Log("40 %p", static_cast<void*>(ds)); }
inline void StepSuspended(VIHandle vi) { Log("1117 %p", static_cast<void*>(vi)); }
inline void BreakpointHit(VIDataSpace* ds, uint32_t reason, int32_t node, uint32_t flag) {
    Log("1151 %p %u %d %u", static_cast<void*>(ds), reason, node, flag);
}
inline void SubVIEntered(VIDataSpace* caller, VIDataSpace* callee, int32_t node) {
    Log("1163 %p %p %d", static_cast<void*>(caller), static_cast<void*>(callee), node);
}
inline void PausedAtNode(DSHandle dsh, uint32_t a, uint32_t b, QElement* qe, uint32_t bp, uint32_t pause) {
    Log("16 %p %u %u %p %u %u", static_cast<void*>(dsh), a, b, static_cast<void*>(qe), bp, pause);
}
inline MgErr Enqueue(VIDataSpace* ds, uint32_t value, int32_t index, int32_t kind) {
    Log("update %p %u %d %d", static_cast<void*>(ds), value, index, kind);
    if (kind == kUQRescheduleQE && S().rescheduleKind3 && value)
        ScheduleQE(reinterpret_cast<QElement*>(static_cast<uintptr_t>(value)));
    return noErr;
}
inline MgErr Write(VIDataSpace*, int32_t index, const void* value, int32_t mode) {
    Log("write %d %p %d", index, value, mode);
    if (S().failWriteIndex >= 0) return index == S().failWriteIndex ? S().writeResult : noErr;
    return S().writeResult;
}
inline MgErr Read(VIDataSpace*, int32_t index, void* dst, int32_t mode) {
    Log("read %d %p %d", index, dst, mode);
    if (S().copyOnRead && dst) memcpy(dst, &S().readValue, 4);
    return S().readResult;
}
inline Bool32 Live(VIHandle) { return S().liveChannel; }
inline MgErr Send48(VIDataSpace* ds, uint32_t word) {
    Log("48 %p %u", static_cast<void*>(ds), word);
    return noErr;
}
inline void PxTable(VIDataSpace* ds) { Log("px %p", static_cast<void*>(ds)); }

class Recorder {
  public:
    Recorder() {
        {
            std::lock_guard<std::mutex> g(S().lock);
            S().log.clear();
        }
        S().writeResult = S().readResult = noErr;
        S().failWriteIndex = -1;
        S().readValue = 0;
        S().copyOnRead = false;
        S().liveChannel = 0;
        S().rescheduleKind3 = true;
        fake_.sendVIStateChanged = StateChanged;
        fake_.sendNoQEPaused = NoQEPaused;
        fake_.sendStepSuspended = StepSuspended;
        fake_.sendBreakpointHit = BreakpointHit;
        fake_.sendSubVIEntered = SubVIEntered;
        fake_.postPausedAtNode = PausedAtNode;
        fake_.enqueueUpdate = Enqueue;
        fake_.writeDCOValue = Write;
        fake_.readDCOValue = Read;
        fake_.viHasLiveChannel = Live;
        fake_.sendCallCProc48 = Send48;
        fake_.pxGetProcTable = PxTable;
        PanelHooksSetFake(&fake_);
    }
    ~Recorder() { PanelHooksSetFake(nullptr); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> g(S().lock);
        return S().log;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(S().lock);
        S().log.clear();
    }
    State& Set() { return S(); }

  private:
    PanelHooksFake fake_{};
};

// The text a pointer logs as.
inline std::string P(const void* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

}  // namespace panelfake
