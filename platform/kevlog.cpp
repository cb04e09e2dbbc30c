// The kernel's event log, thread list and tick callback over a buffer of our
// own, /proc/self/task and a tick thread.
#include "platform/kevlog.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kobject.h"

namespace {

// Keeps an append-only event log in one word buffer, runs registered callbacks from a tick thread
// about once a millisecond, and reads the process's threads from /proc/self/task. Both append
// calls go through Store, which writes a record whole under the log's lock, and KEvLogNext walks
// the records by their lengths. Nothing is stored until a buffer has been set and logging turned
// on. The tick has its own state and two locks, with calling taken before lock.
struct Log {
    std::mutex lock;  // guards the buffer; appends come from any thread
    uint32_t* words = nullptr;
    uint32_t capacity = 0;  // words
    uint32_t used = 0;      // words
    std::atomic<bool> logging{false};
    std::atomic<uint32_t> subsystemMask{0};
    std::atomic<uint32_t> realtimeMask{0};
};

Log& TheLog() {
    static Log* log = new Log;  // outlives every thread
    return *log;
}

// Computed in 64 bits and then cut to 32, so the value wraps about every 71.6 minutes; compare two
// times by unsigned difference.
uint32_t KernelClockUs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000000ull +
                                 static_cast<uint64_t>(t.tv_nsec) / 1000ull);
}

// Stores one record whose data words come from fill(dest); 1 when stored.
template <class Fill>
int32_t Store(uint32_t type, uint32_t count, Fill fill) {
    Log& log = TheLog();
    if (!log.logging.load(std::memory_order_acquire)) return 0;
    // 64-bit, so that a count near 2^32 cannot wrap to a small size and pass the room check. The
    // five extra words are four of header and the length word: 2 data words make a record of 7.
    uint64_t size = 5ull + count;
    std::lock_guard<std::mutex> g(log.lock);
    // The subtraction cannot go below zero, since used grows only after this check. A record that
    // does not fit is dropped whole.
    if (!log.words || size > log.capacity - log.used) return 0;
    uint32_t* r = log.words + log.used;
    r[0] = KernelClockUs();
    r[1] = GetCurrentThreadId();
    r[2] = type;
    r[3] = count;
    fill(r + 4);
    r[4 + count] = static_cast<uint32_t>(size);
    log.used += static_cast<uint32_t>(size);
    return 1;
}

// ---- the tick ----

struct TickEntry {
    EtsCallbackProc proc;
    uint32_t user;
};

struct Tick {
    std::mutex calling;  // held while the callbacks run, so that removal waits; taken first
    std::mutex lock;     // guards entries and the thread's state
    std::condition_variable wake;
    std::vector<TickEntry> entries;
    std::thread thread;
    bool stop = false;
};

// Never deleted: destroying a std::thread that is still joinable would terminate the process.
Tick& TheTick() {
    static Tick* t = new Tick;
    return *t;
}

void TickMain() {
    Tick& t = TheTick();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(t.lock);
            // The timeout is the tick itself; the predicate only cuts the wait short when stop is
            // set. The time the callbacks take adds to the period, and missed ticks are not made
            // up.
            t.wake.wait_for(g, std::chrono::milliseconds(1), [&] { return t.stop; });
            if (t.stop) return;
        }
        // The list is read again under the calling lock, so that a removed
        // callback is never called after its removal returned.
        std::lock_guard<std::mutex> c(t.calling);
        std::vector<TickEntry> now;
        {
            std::lock_guard<std::mutex> g(t.lock);
            // Checked again because a removal may have run after the first lock was released.
            if (t.stop) return;
            now = t.entries;
        }
        for (const TickEntry& e : now) e.proc(0, e.user);
    }
}

}  // namespace

extern "C" {

// Waits for a running round of callbacks to end, so a callback must not call this itself: the tick
// thread already holds calling. A pair registered twice is called twice a tick, and each removal
// takes out one entry.
BOOL WINAPI EtsRegisterCallback(DWORD code, EtsCallbackProc proc, DWORD userWord, BOOL add) {
    if (code != kEtsCallbackTick || !proc) return FALSE;
    Tick& t = TheTick();
    // Takes over the thread so that the join comes after both locks are released; TickMain needs
    // them to see stop, and a join under them would deadlock.
    std::thread ending;
    {
        std::lock_guard<std::mutex> c(t.calling);
        std::lock_guard<std::mutex> g(t.lock);
        if (add) {
            t.entries.push_back({proc, userWord});
            if (!t.thread.joinable()) {
                t.stop = false;
                t.thread = std::thread(TickMain);
            }
            return TRUE;
        }
        bool found = false;
        for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
            if (it->proc == proc && it->user == userWord) {
                t.entries.erase(it);
                found = true;
                break;
            }
        }
        if (!found) return FALSE;
        if (t.entries.empty() && t.thread.joinable()) {
            t.stop = true;
            ending = std::move(t.thread);
        }
    }
    if (ending.joinable()) {
        t.wake.notify_all();
        ending.join();
    }
    return TRUE;
}

void WINAPI EtsSetRealtimeEventLogMask(DWORD mask) { TheLog().realtimeMask.store(mask); }
DWORD WINAPI EtsGetRealtimeEventLogMask(void) { return TheLog().realtimeMask.load(); }

BOOL WINAPI EtsEnumerateThreads(EtsThreadEnumProc proc) {
    if (!proc) return FALSE;
    DIR* d = opendir("/proc/self/task");
    if (!d) return FALSE;
    while (struct dirent* e = readdir(d)) {
        char* end;
        unsigned long id = strtoul(e->d_name, &end, 10);
        // Skips "." and "..", which are not whole numbers.
        if (end == e->d_name || *end) continue;
        char path[64], name[64] = "";
        snprintf(path, sizeof path, "/proc/self/task/%lu/comm", id);
        // A thread may end between the listing and this open; its name then stays empty and proc
        // gets null.
        if (FILE* f = fopen(path, "r")) {
            if (!fgets(name, sizeof name, f)) name[0] = 0;
            fclose(f);
        }
        name[strcspn(name, "\n")] = 0;
        // The name lives in this loop's stack buffer, so proc must copy it to keep it. Its return
        // value is not used and does not end the walk.
        proc(static_cast<DWORD>(id), name[0] ? name : nullptr);
    }
    closedir(d);
    return TRUE;
}

BOOL WINAPI EtsReadThreadInternalInfo(HANDLE thread, EtsThreadInternalInfo* out) {
    DWORD id = KThreadId(thread);
    if (!id || !out) return FALSE;
    memset(out, 0, sizeof *out);
    out->word[0] = id;
    out->word[4] = id;
    return TRUE;
}

BOOL WINAPI EtsReadThreadInternalInfoId(DWORD threadId, EtsThreadInternalInfo* out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%lu", static_cast<unsigned long>(threadId));
    // A thread id has an entry in this folder only while it is a thread of this process.
    if (!out || access(path, F_OK) != 0) return FALSE;
    memset(out, 0, sizeof *out);
    out->word[0] = threadId;
    out->word[4] = threadId;
    return TRUE;
}

}  // extern "C"

void KEvLogSetBufferSize(uint32_t bytes) {
    Log& log = TheLog();
    std::lock_guard<std::mutex> g(log.lock);
    // Comes before the early return, so that a later call still empties the buffer. Records handed
    // out before are then overwritten by new ones.
    log.used = 0;
    if (log.words || bytes < 4) return;
    // Rounded down to whole words: 10 bytes give 2 words. If the allocation fails, words stays
    // null and the next call tries again.
    log.words = static_cast<uint32_t*>(malloc(bytes / 4 * 4));
    log.capacity = log.words ? bytes / 4 : 0;
}

void KEvLogSetLogging(bool on) { TheLog().logging.store(on, std::memory_order_release); }
uint32_t KEvLogSubsystemMask() { return TheLog().subsystemMask.load(); }
void KEvLogSetSubsystemMask(uint32_t mask) { TheLog().subsystemMask.store(mask); }

int32_t KEvLogAppend(uint32_t type, uint32_t count, const uint32_t* words) {
    if (count && !words) return 0;
    return Store(type, count, [&](uint32_t* d) {
        if (count) memcpy(d, words, count * 4u);
    });
}

int32_t KEvLogAppendBytes(uint32_t type, uint32_t byteCount, const void* bytes) {
    if (byteCount && !bytes) return 0;
    // The sum is made in 64 bits so that a byteCount near 2^32 does not wrap.
    uint32_t count = static_cast<uint32_t>((static_cast<uint64_t>(byteCount) + 3) / 4);
    return Store(type, count, [&](uint32_t* d) {
        if (!count) return;
        // Cleared before the copy, which may fill only part of the last word: 5 bytes take 2
        // words, the fifth byte lands in the second, and its other three stay zero.
        d[count - 1] = 0;
        memcpy(d, bytes, byteCount);
    });
}

const KEvLogRecord* KEvLogNext(const KEvLogRecord* record) {
    Log& log = TheLog();
    std::lock_guard<std::mutex> g(log.lock);
    if (!log.words) return nullptr;
    uint32_t at = 0;
    if (record) {
        const uint32_t* r = reinterpret_cast<const uint32_t*>(record);
        // Tested before record->count is read, so a pointer outside the used words gives null.
        if (r < log.words || r >= log.words + log.used) return nullptr;
        // Steps over the four header words, the data and the length word: from word 0 with count 2
        // to word 7.
        at = static_cast<uint32_t>(r - log.words) + 5 + record->count;
    }
    if (at >= log.used) return nullptr;
    return reinterpret_cast<const KEvLogRecord*>(log.words + at);
}

uint32_t KEvLogBufferSize() {
    Log& log = TheLog();
    std::lock_guard<std::mutex> g(log.lock);
    return log.capacity * 4;
}

// Pointers from KEvLogNext dangle after this. Logging keeps its setting, but appends store nothing
// until a buffer is set again.
void KEvLogFreeBuffer() {
    Log& log = TheLog();
    std::lock_guard<std::mutex> g(log.lock);
    free(log.words);
    log.words = nullptr;
    log.capacity = log.used = 0;
}

bool KEvLogLogging() { return TheLog().logging.load(); }
