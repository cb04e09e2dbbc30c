// The board kernel's real-time event log, its thread list and its tick
// callback, kept by a log of our own: one buffer of records that fills up
// and then drops what does not fit, the process's threads with their names,
// and a 1 ms tick that runs while a tick callback is registered. The
// kernel's scheduler callbacks have no counterpart here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

// A record as the log stores it and hands it out: four header words, the
// data words, then a length word (header, data and itself, in words) that
// only the log uses.
struct KEvLogRecord {
    uint32_t time;    // the kernel's clock, microseconds
    uint32_t thread;  // id of the thread that wrote it
    uint32_t type;
    uint32_t count;  // data words that follow
    uint32_t data[1];
};
static_assert(offsetof(KEvLogRecord, time) == 0 && offsetof(KEvLogRecord, thread) == 4 &&
              offsetof(KEvLogRecord, type) == 8 && offsetof(KEvLogRecord, count) == 12 &&
              offsetof(KEvLogRecord, data) == 16);

// The kernel's callback code for its tick (one a millisecond). Other codes
// cannot be registered here.
constexpr uint32_t kEtsCallbackTick = 0x8001;
typedef int32_t (*EtsCallbackProc)(uint32_t kernelArg, uint32_t userWord);

// The kernel's internal thread-information record. Threads have one number
// here, so the words the engine reads (0 and 4) both hold the thread's id.
struct EtsThreadInternalInfo {
    uint32_t word[8];
};
static_assert(sizeof(EtsThreadInternalInfo) == 32);

typedef int32_t (*EtsThreadEnumProc)(DWORD threadId, const char* name);

extern "C" {
// add 1 registers (proc, userWord) for the code, 0 removes that pair.
// FALSE for a code other than the tick.
BOOL WINAPI EtsRegisterCallback(DWORD code, EtsCallbackProc proc, DWORD userWord, BOOL add);
void WINAPI EtsSetRealtimeEventLogMask(DWORD mask);
DWORD WINAPI EtsGetRealtimeEventLogMask(void);
// Calls proc once for each thread of the process, with its name.
BOOL WINAPI EtsEnumerateThreads(EtsThreadEnumProc proc);
BOOL WINAPI EtsReadThreadInternalInfo(HANDLE thread, EtsThreadInternalInfo* out);
BOOL WINAPI EtsReadThreadInternalInfoId(DWORD threadId, EtsThreadInternalInfo* out);
}

// The log calls that the kernel offers without exported names.
// The first call allocates a buffer of that many bytes; a later one keeps
// the size and empties the buffer.
void KEvLogSetBufferSize(uint32_t bytes);
void KEvLogSetLogging(bool on);
uint32_t KEvLogSubsystemMask();
void KEvLogSetSubsystemMask(uint32_t mask);
// 1 when the record was stored, 0 when not (logging off, no buffer, no room).
int32_t KEvLogAppend(uint32_t type, uint32_t count, const uint32_t* words);
// The data words are the bytes, byteCount rounded up to whole words (the
// bytes past the end of the buffer read as zero).
int32_t KEvLogAppendBytes(uint32_t type, uint32_t byteCount, const void* bytes);
// The record after this one (null: the first), or null at the end. Records
// stay in place until the buffer is emptied.
const KEvLogRecord* KEvLogNext(const KEvLogRecord* record);

// Test hooks: the buffer's size (0 when none) and its removal, so that a
// test can see the first allocation again; whether logging is on.
uint32_t KEvLogBufferSize();
void KEvLogFreeBuffer();
bool KEvLogLogging();
