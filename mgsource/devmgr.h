// The device manager: driver code kept in "QVSB" driver files is loaded on
// demand and opened per (driver name, unit); requests reach the driver
// through parameter blocks, synchronously or asynchronously. A request the
// driver leaves in progress waits on its device's pending chain until the
// driver says it is done; reaping it then fires its completion occurrence.
//
// Locks: a device's mutex (every request and prod call into its driver)
// before the table mutex (the device table, pending chains, in-flight
// counts). The table mutex is never held while a device mutex is taken; the
// driver's open and close routines run under it.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/occur.h"

struct DevParamBlock;
struct DevRecord;
struct ExtCodeHeader;
struct ThEvent;
struct ThMutex;

typedef DevRecord** DevHandle;  // an AZ handle of the device table

// The driver's routines, cdecl; open and close get the device handle.
// open: non-zero on failure. close: non-zero low 16 bits on failure.
// prod: non-zero when requests may have completed.
typedef int32_t (*DevOpenProc)(DevHandle dev, uint32_t windowWord, uint32_t message, uint16_t unit);
typedef int32_t (*DevCloseProc)(DevHandle dev, uint16_t unit);
typedef int32_t (*DevProdProc)(uint16_t unit);
typedef void (*DevRequestProc)(DevParamBlock* pb);

// What the driver's initialisation routine returns (null on failure).
struct DevEntryTable {
    DevOpenProc open;
    DevRequestProc request;
    DevProdProc prod;
    DevCloseProc close;
};
static_assert(sizeof(DevEntryTable) == 16);
static_assert(offsetof(DevEntryTable, open) == 0 && offsetof(DevEntryTable, request) == 4 &&
              offsetof(DevEntryTable, prod) == 8 && offsetof(DevEntryTable, close) == 12);
typedef DevEntryTable* (*DevInitProc)(void);

// Words of a driver's prepared code header, beside those of external code.
constexpr int32_t kDrvrMagicOffset = 8;        // "DRVR"
constexpr int32_t kDrvrEntryOffset = 16;       // address whose first word is the DevInitProc
constexpr int32_t kDrvrEntryTableOffset = 44;  // written here: the DevEntryTable*
constexpr int32_t kDrvrOpenCountOffset = 48;   // written here: open devices using the code
constexpr uint32_t kDrvrMagic = MemTag("DRVR");
constexpr uint32_t kDrvrFileType = MemTag("QVSB");  // file type and resource type

// Drivers receive the handle, so the layout is fixed.
struct DevRecord {
    uint8_t name[256];  // PStr
    uint16_t unit;
    uint16_t openWord;  // 0xFFFF when open is called; then as the driver left it
    ExtCodeHeader* code;
    DevOpenProc open;
    DevCloseProc close;
    DevProdProc prod;
    DevRequestProc request;
    DevParamBlock* pending;  // first block still in progress
    ThEvent* idle;           // signalled whenever a call on the device ends
    ThMutex* mutex;          // held around every request and prod call
    int32_t inFlight;        // calls inside the device, plus a closing caller
};
static_assert(sizeof(DevRecord) == 296);
static_assert(offsetof(DevRecord, name) == 0 && offsetof(DevRecord, unit) == 256 &&
              offsetof(DevRecord, openWord) == 258 && offsetof(DevRecord, code) == 260 &&
              offsetof(DevRecord, open) == 264 && offsetof(DevRecord, close) == 268 &&
              offsetof(DevRecord, prod) == 272 && offsetof(DevRecord, request) == 276 &&
              offsetof(DevRecord, pending) == 280 && offsetof(DevRecord, idle) == 284 &&
              offsetof(DevRecord, mutex) == 288 && offsetof(DevRecord, inFlight) == 292);

// Commands of a parameter block: 0 kill, 2 or 3 from DevReadWrite, 4 or 5
// from DevCtrlStat.
constexpr uint32_t kDevCmdKill = 0;
constexpr uint16_t kDevInProgress = 1;  // result word while the driver works on it
constexpr uint32_t kDevOpenMessage = 1025;
constexpr int32_t kDevAppWindResult = 1026;

// The caller owns the block and the driver reads and writes it. Each call
// fills the head; the command's own fields, agreed between caller and
// driver, begin at offset 22.
struct DevParamBlock {
    uint32_t zero;
    uint16_t unit;
    uint16_t window;  // low 16 bits of the application window word
    DevParamBlock* link;
    Occurrence completion;  // 0: none
    uint32_t command;
    uint16_t result;  // 0 before the driver is called, 1 in progress, else final
    uint8_t fields[2];
};
static_assert(sizeof(DevParamBlock) == 24);
static_assert(offsetof(DevParamBlock, zero) == 0 && offsetof(DevParamBlock, unit) == 4 &&
              offsetof(DevParamBlock, window) == 6 && offsetof(DevParamBlock, link) == 8 &&
              offsetof(DevParamBlock, completion) == 12 && offsetof(DevParamBlock, command) == 16 &&
              offsetof(DevParamBlock, result) == 20 && offsetof(DevParamBlock, fields) == 22);

extern "C" {

MgErr DevInit(void);
void DevShutdown(void);

DevHandle DevOpen(ConstPStr name, uint16_t unit, int32_t* err);
// which non-zero: command 3, zero: 2. The result is the block's result word,
// sign-extended, or 36 (not open) or 38 (no block).
int32_t DevReadWrite(DevHandle dev, DevParamBlock* pb, int32_t which, int32_t async, Occurrence completion);
// which non-zero: command 4, zero: 5.
int32_t DevCtrlStat(DevHandle dev, DevParamBlock* pb, int32_t which, int32_t async, Occurrence completion);
MgErr DevKillIO(DevHandle dev, DevParamBlock* pb);
MgErr DevClose(DevHandle dev);
void ProdDriver(DevHandle dev);
int32_t GetQVAppWindHandle(uint32_t* out);

}  // extern "C"
