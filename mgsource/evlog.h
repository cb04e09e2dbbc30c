// Event logging: the switchable log that libraries and compiled code write
// their own records to and read back, the engine's time marks and thread
// table in it, and the configuration that sets it up at start-up. The log
// itself is the kernel's (platform/kevlog.h); this component decides what
// goes in, with which record types, and when.
#pragma once
#include "mgsource/cbslots.h"
#include "mgsource/exporttab.h"
#include "mgsource/mgtypes.h"

// Record types the engine writes.
constexpr uint32_t kEvTimeMark = 0x80000000;      // every 1000th kernel tick: timestamp
constexpr uint32_t kEvLoggingOn = 0x80000002;     // timestamp
constexpr uint32_t kEvLoggingOff = 0x80000004;    // timestamp
constexpr uint32_t kEvThreadTable = 0x80000014;   // the thread table
constexpr uint32_t kEvCode100 = 0x80000100;       // the caller's word
constexpr uint32_t kEvCode102 = 0x80000102;       // the caller's word
constexpr uint32_t kEvPriorityChange = 0x80000200;  // thread, old, new

// The thread table rebuilt at each switch-off: entries {id, thread word,
// name length, name, zero padding to a multiple of 4}.
constexpr uint32_t kEvThreadTableSize = 16384;

extern "C" {

// 1 while logging is on. Every VI data space holds its address, so that
// compiled code tests it before it calls the code-event entries.
extern int32_t gEventLoggingEnabled;

MgErr EventLoggingInit(void);
void EventLoggingShutdown(void);

void EventLoggingEnable(int32_t on);
void EventLoggingGetFlags(uint32_t* subsystemFlags, uint32_t* realtimeFlags);
void EventLoggingSetFlags(uint32_t subsystemFlags, uint32_t realtimeFlags);
void EventLoggingClearLog(void);
// 1 when a record was delivered. Answers 0 while logging is on; after the
// last record 0, and the next call starts from the first again.
int32_t EventLoggingEnumLogEntry(int32_t restart, uint32_t capacity, uint32_t* type, uint32_t* time,
                                 uint32_t* thread, uint32_t* count, uint32_t* data);
void EventLoggingGetTimestampFreq(uint32_t* frequency);
void EventLoggingGetTimestamp(uint32_t* high, uint32_t* low);
int32_t EventLoggingLogUserEvent(uint32_t type, uint32_t word);
int32_t EventLoggingLogUserBuffer(uint32_t type, uint32_t byteCount, const void* data);
// Reached only through the callback table.
int32_t EventLoggingLogCode100(uint32_t word);
int32_t EventLoggingLogCode102(uint32_t word);

}  // extern "C"

extern const ExportSection kEventLogExports;
extern const CallbackSlot kEventLogSlots[];
extern const int32_t kEventLogSlotCount;
