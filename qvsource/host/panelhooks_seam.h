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
    // Host notices of run states: opcode, the data space they name, up to
    // two words (45 mode; 46 set; 1165 count; 1167 one; 1187 old state;
    // 32 handle as ds, index; 47 QE as ds, node, flags).
    void (*hostNotice)(int32_t opcode, VIDataSpace* ds, uint32_t a, uint32_t b);
    // Remote-panel messages: 0x12, 0x13 (old state), 0x16, 0x21, 0x22
    // (mode), and 4, 5, 6 the commands (vi: the observer).
    void (*panelMessage)(int32_t message, VIHandle vi, uint32_t a);
    Bool32 (*isVIAttached)(VIDataSpace* ds);
    int32_t (*viHasVIRefs)(VIHandle vi);
    Bool32 (*isRemotePanelVI)(VIHandle vi);
    void* (*viObserver)(VIHandle vi);
    int32_t (*observerState)(void* observer);
    Bool32 (*panelsShown)();
    // The services that are not messages, by name: "bindings" (vi, on),
    // "publish" (vi: the binding list, control), "autorefs" (vi),
    // "updateDCO" (ds as vi, index), "fetch" (ds as vi, index),
    // "infoTree" (vi), "resetPx" and "pxEnd" (ds as vi, aborted).
    void (*service)(const char* what, void* subject, uint32_t a);
    void* (*findVIRef)(VIDataSpace* ds);
};
void PanelHooksSetFake(const PanelHooksFake* fake);
