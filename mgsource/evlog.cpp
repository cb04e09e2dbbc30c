// Event logging over the kernel's log: start-up from the configuration, the
// switch with its on, off and thread-table records, the masks, enumeration,
// the user and code events, the timestamps and the tick's time mark.
#include "mgsource/cbslots.h"
#include "mgsource/evlog.h"

#include <cstring>

#include "mgsource/config.h"
#include "mgsource/cpuinfo.h"
#include "mgsource/threads.h"
#include "platform/kevlog.h"

extern "C" {
// Written with release stores while the mutex is held, and read without the mutex by the log calls
// and the tick callback, so a log call never waits for a switch in progress. It has C linkage and
// a plain 32-bit type because other code reads it directly by address.
int32_t gEventLoggingEnabled = 0;
}

namespace {

ThMutex* gEventLoggingMutex = nullptr;
int32_t gTickCounter = 0;
// Null means the next enumeration begins at the first record. It must be reset whenever the buffer
// is emptied, since it points into the kernel's own records.
const KEvLogRecord* gCursor = nullptr;  // under the mutex

// Filled only during a switch-off, with the mutex held. The fill value is both the length so far
// and the offset of the next entry.
struct ThreadTable {
    uint32_t fill;  // bytes
    uint8_t bytes[kEvThreadTableSize];
};
ThreadTable gThreadTable;

// The acquire load pairs with the release store in EventLoggingInit, so whoever sees the pointer
// also sees a finished mutex. Null before start-up and after shutdown, when callers return without
// doing anything.
ThMutex* Mutex() { return __atomic_load_n(&gEventLoggingMutex, __ATOMIC_ACQUIRE); }
bool Enabled() { return __atomic_load_n(&gEventLoggingEnabled, __ATOMIC_ACQUIRE) != 0; }
void SetEnabled(int32_t v) { __atomic_store_n(&gEventLoggingEnabled, v, __ATOMIC_RELEASE); }

// Splits the timestamp high word first: 0x0000000500000007 is logged as the words 5 and 7.
int32_t AppendTimestamp(uint32_t type, uint64_t ts) {
    uint32_t w[2] = {static_cast<uint32_t>(ts >> 32), static_cast<uint32_t>(ts)};
    return KEvLogAppend(type, 2, w);
}

// Called once per thread by EtsEnumerateThreads. An entry takes 12 bytes of head plus the name
// rounded up to 4: a five-letter name gives 12 + 8 = 20 bytes, three of them padding. A null name
// counts as length 0.
int32_t EventLogThreadTableAdd(DWORD id, const char* name) {
    uint32_t len = name ? static_cast<uint32_t>(strlen(name)) : 0;
    uint32_t rounded = (len + 3) & ~3u;
    ThreadTable& t = gThreadTable;
    // The sum is formed in 64 bits so that it cannot wrap. An entry that would end exactly at the
    // table's size is refused too, so fill stays below 16384.
    if (static_cast<uint64_t>(t.fill) + rounded + 12 >= kEvThreadTableSize) return 0;
    EtsThreadInternalInfo info;
    // A thread whose information cannot be read still gets its entry, with 0 as the thread word.
    uint32_t word = EtsReadThreadInternalInfoId(id, &info) ? info.word[4] : 0;
    uint32_t head[3] = {id, word, len};
    memcpy(t.bytes + t.fill, head, sizeof head);
    if (len) memcpy(t.bytes + t.fill + 12, name, len);
    // The table is reused at each switch-off, so without this the padding would carry bytes of an
    // earlier table into the log.
    memset(t.bytes + t.fill + 12 + len, 0, rounded - len);
    t.fill += 12 + rounded;
    return 1;
}

constexpr char kEnableAllKey[] = "RTTarget.EventLogging.EnableAll";
constexpr char kBufferSizeKey[] = "RTTarget.EventLogging.BufferSize";
constexpr char kSubsysKey[] = "RTTarget.EventLogging.SubsysFlags";
constexpr char kRealtimeKey[] = "RTTarget.EventLogging.RealtimeFlags";
constexpr char kEnableKey[] = "RTTarget.EventLogging.Enable";
constexpr int32_t kDefaultBufferSize = 0x40000;

// The kernel's tick callback: a time mark every 1000th tick while enabled;
// while logging is off the count waits at 999, so the first tick after the
// switch-on writes one at once.
int32_t EventLogTickCallback(uint32_t, uint32_t) {
    // From 0, 999 calls only count; the 1000th finds 999, writes the mark and starts over at 0.
    if (gTickCounter < 999) {
        ++gTickCounter;
        return 1;
    }
    if (Enabled()) {
        gTickCounter = 0;
        AppendTimestamp(kEvTimeMark, CpuTimestamp());
    }
    return 1;
}

}  // namespace

extern "C" {

MgErr EventLoggingInit(void) {
    ThMutex* m = nullptr;
    MgErr err = ThMutexCreate(&m, "EventLoggingMutex");
    if (err) return err;
    // Published before the set-up is done, but the guard below makes callers that find it wait
    // until the settings are applied.
    __atomic_store_n(&gEventLoggingMutex, m, __ATOMIC_RELEASE);
    ThMutexGuard g(m);
    int32_t enableAll = CfgGetInt(kCfgBool, kEnableAllKey, 0);
    int32_t bufferSize = CfgGetInt(kCfgLong, kBufferSizeKey, kDefaultBufferSize);
    int32_t subsys = CfgGetInt(kCfgLong, kSubsysKey, 0);
    int32_t realtime = CfgGetInt(kCfgLong, kRealtimeKey, 0);
    int32_t enable = CfgGetInt(kCfgBool, kEnableKey, 0);
    CpuInfoProbe(&gCpuInfo);
    gCursor = nullptr;
    // The other settings count only when this one is set. Without it the tick is not hooked, so a
    // later EventLoggingEnable logs without time marks.
    if (enableAll) {
        KEvLogSetBufferSize(static_cast<uint32_t>(bufferSize));
        KEvLogSetSubsystemMask(static_cast<uint32_t>(subsys));
        EtsSetRealtimeEventLogMask(static_cast<uint32_t>(realtime));
        // The kernel's scheduler callbacks have no counterpart here; only
        // the tick is hooked.
        EtsRegisterCallback(kEtsCallbackTick, EventLogTickCallback, 0, TRUE);
        if (enable) {
            // Kernel logging goes on before the flag that lets log calls through. Unlike
            // EventLoggingEnable, this path writes no kEvLoggingOn record.
            KEvLogSetLogging(true);
            SetEnabled(1);
        }
    }
    return noErr;
}

void EventLoggingShutdown(void) {
    // Later callers see no mutex before it goes away.
    ThMutex* m = __atomic_exchange_n(&gEventLoggingMutex, nullptr, __ATOMIC_ACQ_REL);
    if (m) {
        // Waits for a caller that is still inside the mutex, so that it is not destroyed while
        // held.
        ThMutexLock(m);
        SetEnabled(0);
        gCursor = nullptr;
        ThMutexUnlock(m);
        ThMutexDestroy(m);
    }
    KEvLogSetLogging(false);
    KEvLogSetBufferSize(0);
    EtsRegisterCallback(kEtsCallbackTick, EventLogTickCallback, 0, FALSE);
}

void EventLoggingEnable(int32_t on) {
    ThMutex* m = Mutex();
    if (!m) return;
    ThMutexGuard g(m);
    // A request for the current state changes nothing, so on and off records alternate and the
    // table is not rebuilt needlessly. Any non-zero value means on.
    if ((on != 0) == Enabled()) return;
    uint64_t ts = CpuTimestamp();
    if (on) {
        KEvLogSetLogging(true);
        SetEnabled(1);
        AppendTimestamp(kEvLoggingOn, ts);
        return;
    }
    // The off record has to go in while kernel logging is still on.
    AppendTimestamp(kEvLoggingOff, ts);
    KEvLogSetLogging(false);
    SetEnabled(0);
    gThreadTable.fill = 0;
    EtsEnumerateThreads(EventLogThreadTableAdd);
    // Kernel logging is reopened just for the thread table. The flag is already 0, so user and
    // code events stay shut out meanwhile.
    KEvLogSetLogging(true);
    KEvLogAppendBytes(kEvThreadTable, gThreadTable.fill, gThreadTable.bytes);
    KEvLogSetLogging(false);
}

// Without a mutex the outputs are left untouched, so callers should preset them. Either pointer
// may be null.
void EventLoggingGetFlags(uint32_t* subsystemFlags, uint32_t* realtimeFlags) {
    ThMutex* m = Mutex();
    if (!m) return;
    ThMutexGuard g(m);
    if (subsystemFlags) *subsystemFlags = KEvLogSubsystemMask();
    if (realtimeFlags) *realtimeFlags = EtsGetRealtimeEventLogMask();
}

void EventLoggingSetFlags(uint32_t subsystemFlags, uint32_t realtimeFlags) {
    ThMutex* m = Mutex();
    if (!m) return;
    ThMutexGuard g(m);
    KEvLogSetSubsystemMask(subsystemFlags);
    EtsSetRealtimeEventLogMask(realtimeFlags);
}

void EventLoggingClearLog(void) {
    ThMutex* m = Mutex();
    if (!m) return;
    ThMutexGuard g(m);
    KEvLogSetBufferSize(0);  // keeps the size, empties the buffer
    gCursor = nullptr;       // it pointed into the old records
}

// The cursor is shared by the whole process: two readers enumerating at once each get only part of
// the records.
int32_t EventLoggingEnumLogEntry(int32_t restart, uint32_t capacity, uint32_t* type, uint32_t* time,
                                 uint32_t* thread, uint32_t* count, uint32_t* data) {
    ThMutex* m = Mutex();
    if (!m) return 0;
    ThMutexGuard g(m);
    if (Enabled()) return 0;
    if (restart) gCursor = nullptr;
    gCursor = KEvLogNext(gCursor);
    const KEvLogRecord* r = gCursor;
    if (!r) return 0;
    if (type) *type = r->type;
    if (time) *time = r->time;
    if (thread) *thread = r->thread;
    if (count) *count = r->count;
    // Capacity counts words, not bytes. A record of 8 words read with capacity 4 still answers 1
    // and reports count 8, but copies nothing; the cursor has moved on, so a retry needs a
    // restart.
    if (data && r->count >= 1 && r->count <= capacity) memcpy(data, r->data, r->count * sizeof(uint32_t));
    return 1;
}

void EventLoggingGetTimestampFreq(uint32_t* frequency) {
    if (frequency) *frequency = CpuTimestampFreq();
}

// If either pointer is null, neither half is written. Works whether or not logging is on.
void EventLoggingGetTimestamp(uint32_t* high, uint32_t* low) {
    if (!high || !low) return;
    uint64_t ts = CpuTimestamp();
    *high = static_cast<uint32_t>(ts >> 32);
    *low = static_cast<uint32_t>(ts);
}

// The type is passed on unchecked, so a caller can also write the engine's own record types.
int32_t EventLoggingLogUserEvent(uint32_t type, uint32_t word) {
    if (!Enabled()) return 0;
    return KEvLogAppend(type, 1, &word);
}

int32_t EventLoggingLogUserBuffer(uint32_t type, uint32_t byteCount, const void* data) {
    if (!Enabled()) return 0;
    return KEvLogAppendBytes(type, byteCount, data);
}

int32_t EventLoggingLogCode100(uint32_t word) {
    if (!Enabled()) return 0;
    return KEvLogAppend(kEvCode100, 1, &word);
}

int32_t EventLoggingLogCode102(uint32_t word) {
    if (!Enabled()) return 0;
    return KEvLogAppend(kEvCode102, 1, &word);
}

}  // extern "C"

namespace {
// Both spellings of SetThreadPriority lead to the same routine.
const ExportEntry kEntries[] = {
    {"EventLoggingEnable", RoutineOf(EventLoggingEnable)},
    {"EventLoggingGetFlags", RoutineOf(EventLoggingGetFlags)},
    {"EventLoggingSetFlags", RoutineOf(EventLoggingSetFlags)},
    {"EventLoggingClearLog", RoutineOf(EventLoggingClearLog)},
    {"EventLoggingEnumLogEntry", RoutineOf(EventLoggingEnumLogEntry)},
    {"EventLoggingGetTimestampFreq", RoutineOf(EventLoggingGetTimestampFreq)},
    {"EventLoggingGetTimestamp", RoutineOf(EventLoggingGetTimestamp)},
    {"EventLoggingLogUserEvent", RoutineOf(EventLoggingLogUserEvent)},
    {"EventLoggingLogUserBuffer", RoutineOf(EventLoggingLogUserBuffer)},
    {"SetThreadPriority", RoutineOf(SetThreadPriority)},
    {"SetThreadPriority@8", RoutineOf(SetThreadPriority)},
};
}  // namespace

const ExportSection kEventLogExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};

// Pairs slot numbers with routines. Number 698 is not filled here, and EventLoggingClearLog is
// reachable by name only.
const CallbackSlot kEventLogSlots[] = {
    {694, RoutineOf(EventLoggingEnable)},
    {695, RoutineOf(EventLoggingGetFlags)},
    {696, RoutineOf(EventLoggingSetFlags)},
    {697, RoutineOf(EventLoggingEnumLogEntry)},
    {699, RoutineOf(EventLoggingLogUserEvent)},
    {700, RoutineOf(EventLoggingLogUserBuffer)},
    {701, RoutineOf(EventLoggingLogCode100)},
    {702, RoutineOf(EventLoggingLogCode102)},
    {703, RoutineOf(EventLoggingGetTimestamp)},
    {704, RoutineOf(EventLoggingGetTimestampFreq)},
};
// The header declares the array without a size, so other files need this count; it follows the
// table when rows are added.
const int32_t kEventLogSlotCount = static_cast<int32_t>(sizeof kEventLogSlots / sizeof kEventLogSlots[0]);
