// Test seam of the panel hooks: a test stands for the host, the remote
// panels and the update queue. Every entry that is set replaces its hook's
// default; a null entry keeps the default. Set only while no engine thread
// runs; null removes the fake.
#pragma once
#include "qvsource/host/panelhooks.h"

struct PanelHooksFake {
    void (*sendVIStateChanged)(VIDataSpace* ds, int32_t zero);
    void (*sendNoQEPaused)(VIDataSpace* ds);
    void (*sendStepSuspended)(VIHandle vi);
    void (*sendBreakpointHit)(VIDataSpace* firstDS, uint32_t reason, int32_t node, uint32_t flag);
    void (*sendSubVIEntered)(VIDataSpace* caller, VIDataSpace* callee, int32_t node);
    void (*postPausedAtNode)(DSHandle dsh, uint32_t a, uint32_t b, QElement* qe, uint32_t breakpoint,
                             uint32_t pause);
    MgErr (*enqueueUpdate)(VIDataSpace* ds, uint32_t value, int32_t index, int32_t kind);
    MgErr (*writeDCOValue)(VIDataSpace* ds, int32_t index, const void* value, int32_t mode);
    MgErr (*readDCOValue)(VIDataSpace* ds, int32_t index, void* dst, int32_t mode);
    MgErr (*dcoLockInit)(DCOTransferRecord* record, int32_t create);
    void (*resetPanelCopies)(DSHandle dsh);
    Bool32 (*viHasLiveChannel)(VIHandle vi);
    MgErr (*sendCallCProc48)(VIDataSpace* ds, uint32_t word);
    void (*getProcTable)(VIDataSpace* ds);
    void (*pxGetProcTable)(VIDataSpace* ds);
};
void PanelHooksSetFake(const PanelHooksFake* fake);
