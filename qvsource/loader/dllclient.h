// Library clients: a shared library built from VIs asks the engine to load
// its VIs once (a client task run on the main thread), then for every call
// of an exported function reserves a prepared call data space of the VI,
// fills its parameters, runs it in the calling thread and releases it.
// This file owns the client task and its per-VI slot records, the exported
// entry points of that protocol and the code-interface wizard's exported
// placeholders.
#pragma once
#include <cstddef>

#include "mgsource/mgtypes.h"
#include "mgsource/threads.h"
#include "qvsource/exec/execlayout.h"

constexpr int32_t kDllMaxSlots = 40;     // slots per VI
constexpr int32_t kDllFirstSlots = 2;    // opened by the client task
constexpr int32_t kDllMaxNames = 4096;   // VI names and the folder, in a VI list
constexpr int32_t kDllMaxNameBytes = 255;
constexpr MgErr kDllInvalidClient = 1018;  // an invalid client or argument
constexpr MgErr kDllNoDataSpace = 1026;    // a VI's call data space cannot be made
constexpr int32_t kVIRefForCalls = 0xA00;  // refnum options: reserved for calls
constexpr uint32_t kDllCallMarker = 0xFFFF;  // the parameter table's run word during a library call
constexpr int32_t kClientKindDll = 1;

// A main-thread task: its operations in slot order.
struct ClientTask;
struct ClientTaskOps {
    void (*run)(ClientTask* task);
    void (*destroy)(ClientTask* task);  // frees the task
    int32_t (*postingMode)(ClientTask* task);
};

struct ClientTask {
    const ClientTaskOps* ops;
    int32_t kind;          // kClientKindDll for a library client (its validity word)
    uint32_t argument;     // a library client's VI list
    int32_t error;         // the start-up error; a library client's first load error
    uint32_t done;         // 1 when run
    ThEvent* event;        // signalled when run
};
static_assert(sizeof(ClientTask) == 24);
static_assert(offsetof(ClientTask, kind) == 4 && offsetof(ClientTask, argument) == 8 &&
              offsetof(ClientTask, error) == 12 && offsetof(ClientTask, done) == 16 &&
              offsetof(ClientTask, event) == 20);

// A library's VI list: entries 0..n-2 the VI file names, entry n-1 the
// library's folder as native text.
struct DllVIList {
    uint32_t count;
    const char* const* entries;
};
static_assert(sizeof(DllVIList) == 8 && offsetof(DllVIList, entries) == 4);

// One slot: its call data space (0 while reserved) and its VI refnum.
struct DllSlot {
    VIDataSpace* ds;
    uint32_t viRef;
};
static_assert(sizeof(DllSlot) == 8 && offsetof(DllSlot, viRef) == 4);

struct DllVIRecord {
    ThEvent* slotEvent;  // a slot was freed or slots were added
    int32_t waiters;     // threads waiting for a slot (locked increments)
    ThMutex* slotMutex;
    int32_t slotCount;   // kDllFirstSlots after loading, at most kDllMaxSlots
    DllSlot* slots;      // kDllMaxSlots pairs
    int32_t paramCount;  // terminals of the VI's connector-pane type
    // The engine's own: each slot's data space whether lent out or not, so
    // that a reservation is known to be one of this VI's; set before the
    // slot's data space is published.
    VIDataSpace* shadow[kDllMaxSlots];
    uint8_t name[256];   // the VI's file name (a short string)
    int32_t noDataSpace; // set by a slot round that left no slot with a data space
};
static_assert(offsetof(DllVIRecord, waiters) == 4 && offsetof(DllVIRecord, slotMutex) == 8 &&
              offsetof(DllVIRecord, slotCount) == 12 && offsetof(DllVIRecord, slots) == 16 &&
              offsetof(DllVIRecord, paramCount) == 20);

struct DllClientTask {
    ClientTask base;
    uint32_t viCount;      // n - 1
    DllVIRecord* records;  // viCount records
    char* errorText;       // the VI name of the first error, or null
};
static_assert(sizeof(DllClientTask) == 36);
static_assert(offsetof(DllClientTask, viCount) == 24 && offsetof(DllClientTask, records) == 28 &&
              offsetof(DllClientTask, errorText) == 32);

// What ReserveEPDS fills in for the library's wrapper.
struct DllReservation {
    const void* conPaneType;  // the VI's connector-pane type descriptor
    ParamEntry* params;       // the data space's parameter entries, one per connector
    VIDataSpace* ds;          // the call data space
};
static_assert(sizeof(DllReservation) == 12 && offsetof(DllReservation, params) == 4 &&
              offsetof(DllReservation, ds) == 8);

// A library client for the VI list (not copied: the library keeps it),
// not yet queued; null without memory.
DllClientTask* DllClientNew(const DllVIList* list);
// Queues the task's run on the main thread.
MgErr ClientTaskPost(ClientTask* task);
// Waits for the task (pumping the main loop when called on it) and
// answers the engine's start-up error.
MgErr ClientTaskWaitDone(ClientTask* task);
// The library client's run (main thread, once): the VIs' slot records and
// their first two slots.
void DllClientTaskRun(ClientTask* task);
// Adds slots for the threads waiting on the VI (main thread).
void AddEPDSSlots(DllClientTask* client, int32_t vi);
// Records the first error only, with a copy of the VI name when given.
void DllClientSetError(DllClientTask* client, MgErr err, ConstPStr viName);

extern "C" {
// Kind 1 makes a library client of the VI list (the argument) and queues
// its run; other kinds: 1. 2 without memory.
MgErr InitQVClient(ClientTask** out, int32_t kind, uint32_t argument);
MgErr WaitQVDLLReady(DllClientTask* client, char* text, int32_t size);
MgErr ReserveEPDS(int32_t vi, DllClientTask* client, DllReservation* reservation, int32_t* slot);
MgErr ReleaseEPDS(int32_t vi, DllClientTask* client, DllReservation* reservation, int32_t slot);
MgErr CallVIFromDll(int32_t vi, DllClientTask* client, DllReservation* reservation);
MgErr ReleaseThreadEC(void);
MgErr CopyDefForQVDLL(DllReservation* reservation, int32_t index);
MgErr CINCopyWizardTemplate(void);
MgErr CINGetObjType(void);
MgErr CINGetWizardData(void);
MgErr CINSetWizardData(void);
}
