// Event logging as libraries and compiled code use it: start-up from the
// configuration, switching on and off, the records written in between and
// their order, enumeration after the switch-off with its wrap to the first
// record, the thread table, the time mark of the tick, and the logging
// SetThreadPriority.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/cpuinfo.h"
#include "mgsource/evlog.h"
#include "platform/kevlog.h"
#include "platform/kobject.h"
#include "tests/testsupport.h"

namespace {

// One record as the walk hands it out. ReadAll fills it, so count equals data.size(), and data is
// counted in 32-bit words, not bytes.
struct Record {
    uint32_t type = 0, time = 0, thread = 0, count = 0;
    std::vector<uint32_t> data;
};

// Every record from the first, then the 0 that ends the walk.
std::vector<Record> ReadAll() {
    std::vector<Record> out;
    // Has to hold the longest record: when the capacity is too small the call still returns 1 and
    // tells the full count without copying, and the assign below trusts that count.
    uint32_t buf[kEvThreadTableSize / 4 + 4];
    int32_t restart = 1;
    for (;;) {
        Record r;
        // Returns 0 at the end of the walk but also while logging is on, so a test switches
        // logging off before it calls ReadAll; otherwise the result is empty.
        if (!EventLoggingEnumLogEntry(restart, sizeof buf / 4, &r.type, &r.time, &r.thread, &r.count, buf)) break;
        // Only the first call restarts. Left at 1, each call would give the first record again and
        // the loop would not end.
        restart = 0;
        r.data.assign(buf, buf + r.count);
        out.push_back(r);
    }
    return out;
}

// Time marks come from the tick, at moments a test can't choose, so comparisons of whole record
// lists drop them first.
std::vector<Record> WithoutTimeMarks(const std::vector<Record>& all) {
    std::vector<Record> out;
    for (auto& r : all)
        if (r.type != kEvTimeMark) out.push_back(r);
    return out;
}

// For records whose first two words are a time, high word first: data {1, 5} gives 0x100000005.
// The record must have at least two words.
uint64_t Ts(const Record& r) { return static_cast<uint64_t>(r.data[0]) << 32 | r.data[1]; }

// Joined the same way as Ts, so a test can bracket a record's time between two calls.
uint64_t Now() {
    uint32_t hi = 0, lo = 0;
    EventLoggingGetTimestamp(&hi, &lo);
    return static_cast<uint64_t>(hi) << 32 | lo;
}

// Same order as the parameters of Start, which pairs keys and values by index.
const char* const kKeys[] = {"RTTarget.EventLogging.EnableAll", "RTTarget.EventLogging.BufferSize",
                             "RTTarget.EventLogging.SubsysFlags", "RTTarget.EventLogging.RealtimeFlags",
                             "RTTarget.EventLogging.Enable"};

class EventLogTest : public BoardFolderTest {
  protected:
    // A null argument leaves its key out of the preferences, which is how a test gets the
    // behaviour for a missing key; "5" for subsys becomes the line
    // RTTarget.EventLogging.SubsysFlags=5.
    void Start(const char* enableAll, const char* bufferSize, const char* subsys, const char* realtime,
               const char* enable) {
        const char* values[] = {enableAll, bufferSize, subsys, realtime, enable};
        std::string lines;
        for (int i = 0; i < 5; ++i)
            if (values[i]) lines += std::string(kKeys[i]) + "=" + values[i] + "\n";
        PutPrefs(lines);
        KEvLogFreeBuffer();  // the first set-up allocates the buffer again
        // A failed ASSERT only leaves Start; the calling test still goes on.
        ASSERT_EQ(EventLoggingInit(), noErr);
    }
    void TearDown() override {
        EventLoggingShutdown();
        BoardFolderTest::TearDown();
    }
};

// A thread with a name that lives until the test lets it go.
class NamedThread {
  public:
    explicit NamedThread(const char* name) {
        // Captures the pointer, not the text, so the name must outlive the call; the tests pass
        // literals.
        t_ = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            // Stored after the name is set. The constructor waits for a non-zero id, so once it
            // returns the thread already carries its name.
            id_ = GetCurrentThreadId();
            // The id is stored without the lock, but the notify happens under it. It therefore
            // comes either before the constructor checks the id or after it has begun to wait, and
            // the wake-up can't be lost.
            std::unique_lock<std::mutex> g(mu_);
            cv_.notify_all();
            cv_.wait(g, [this] { return done_; });
        });
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [this] { return id_ != 0; });
    }
    // Lets the thread return and joins it; destroying a std::thread that is still joinable would
    // end the process.
    ~NamedThread() {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    DWORD Id() const { return id_; }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<DWORD> id_{0};
    std::thread t_;
};

struct TableEntry {
    uint32_t id, word;
    std::string name;
    size_t bytes;  // the entry's size in the table
};

// Splits a thread table into entries: three header words (id, a second word, name length in
// bytes), then the name, zero-padded to a whole word.
std::vector<TableEntry> ParseTable(const Record& r) {
    std::vector<TableEntry> out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r.data.data());
    size_t n = r.data.size() * 4, at = 0;
    while (at + 12 <= n) {
        uint32_t head[3];
        memcpy(head, p + at, 12);
        // Rounds up to a multiple of 4: length 4 stays 4 and the entry takes 16 bytes, length 5
        // becomes 8 and the entry takes 20.
        size_t rounded = (head[2] + 3) & ~3u;
        // An entry that claims more than is left stops the walk short of n, so the check after the
        // loop fails.
        if (at + 12 + rounded > n) break;
        TableEntry e{head[0], head[1], std::string(reinterpret_cast<const char*>(p + at + 12), head[2]),
                     12 + rounded};
        for (size_t i = head[2]; i < rounded; ++i) EXPECT_EQ(p[at + 12 + i], 0) << "padding of " << e.name;
        out.push_back(e);
        at += 12 + rounded;
    }
    EXPECT_EQ(at, n) << "the table fills its record exactly";
    return out;
}

// Uses no fixture, so nothing here calls EventLoggingInit. Outputs must keep the values they had,
// which is why they start at 7, 9 and 5 instead of 0.
TEST(EventLogOutside, EverythingIsSafeBeforeStartUp) {
    EventLoggingEnable(1);
    EXPECT_EQ(gEventLoggingEnabled, 0);
    uint32_t a = 7, b = 9;
    EventLoggingGetFlags(&a, &b);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 9u);
    EventLoggingSetFlags(1, 1);
    EventLoggingClearLog();
    uint32_t type = 5;
    EXPECT_EQ(EventLoggingEnumLogEntry(1, 0, &type, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(EventLoggingLogUserEvent(1, 2), 0);
    EXPECT_EQ(EventLoggingLogCode100(1), 0);
}

TEST_F(EventLogTest, ConfigurationSetsUpTheKernelLog) {
    Start("true", nullptr, "5", "9", nullptr);
    EXPECT_EQ(KEvLogBufferSize(), 262144u);  // BufferSize missing
    EXPECT_EQ(gEventLoggingEnabled, 0);      // Enable missing
    EXPECT_FALSE(KEvLogLogging());
    uint32_t subsys = 0, realtime = 0;
    EventLoggingGetFlags(&subsys, &realtime);
    EXPECT_EQ(subsys, 5u);
    EXPECT_EQ(realtime, 9u);
    EventLoggingSetFlags(0x10, 0x20);
    EventLoggingGetFlags(&subsys, nullptr);
    EventLoggingGetFlags(nullptr, &realtime);
    EXPECT_EQ(subsys, 0x10u);
    EXPECT_EQ(realtime, 0x20u);
    EXPECT_EQ(EventLoggingLogUserEvent(1, 2), 0);  // off: nothing is written
    EventLoggingEnable(1);
    EXPECT_EQ(EventLoggingLogUserEvent(1, 2), 1);
    EventLoggingEnable(0);
    // The switch-off just above has written its own records, so the empty result shows that
    // clearing removes those too.
    EventLoggingClearLog();
    EXPECT_TRUE(ReadAll().empty());
}

TEST_F(EventLogTest, WithoutEnableAllNothingIsStored) {
    Start(nullptr, "4096", nullptr, nullptr, "true");  // Enable alone is not honoured
    EXPECT_EQ(gEventLoggingEnabled, 0);
    EXPECT_EQ(KEvLogBufferSize(), 0u);
    // The switch works even without a buffer; only the storing of records fails.
    EventLoggingEnable(1);
    EXPECT_EQ(gEventLoggingEnabled, 1);
    EXPECT_TRUE(KEvLogLogging());
    EXPECT_EQ(EventLoggingLogUserEvent(1, 2), 0);  // no buffer
    EventLoggingEnable(0);
    EXPECT_TRUE(ReadAll().empty());
}

TEST_F(EventLogTest, RecordsInOrderThenEnumerationWraps) {
    Start("true", "65536", nullptr, nullptr, "true");
    ASSERT_EQ(gEventLoggingEnabled, 1);
    EXPECT_EQ(EventLoggingEnumLogEntry(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);  // on

    EventLoggingEnable(1);  // already on: no record
    EXPECT_EQ(EventLoggingLogUserEvent(0x1234, 7), 1);
    // Six bytes take two words, the last filled up with zeros: "abcd" and "ef\0\0", as checked
    // below.
    EXPECT_EQ(EventLoggingLogUserBuffer(0x1235, 6, "abcdef"), 1);
    const uint32_t five[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(EventLoggingLogUserBuffer(0x1236, 20, five), 1);
    EXPECT_EQ(EventLoggingLogCode100(11), 1);
    EXPECT_EQ(EventLoggingLogCode102(12), 1);

    // The priority wrapper: a real thread, then the two failing calls.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    // The thread blocks on the event, so it is still alive when its priority is set and read back.
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID e) -> DWORD WINAPI { return WaitForSingleObject(e, INFINITE); },
                            stop, 0, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(SetThreadPriority(t, 2));
    EXPECT_EQ(GetThreadPriority(t), 2);
    EXPECT_FALSE(SetThreadPriority(stop, 0x7FFFFFFF));  // fails, asks for what it "has": nothing
    // Fails too, yet leaves a record with the requested 16 (recs[6]), while the call on the event
    // leaves none.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 16));
    SetEvent(stop);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(stop);

    // Both threads must be alive at the switch-off, which writes the thread table. The lengths 4
    // and 5 cover a name that fills its word and one that needs padding.
    NamedThread four("abcd"), five_("abcde");
    uint64_t beforeOff = Now();
    EventLoggingEnable(0);
    uint64_t afterOff = Now();
    EventLoggingEnable(0);  // already off: nothing, no second table

    auto all = ReadAll();
    auto recs = WithoutTimeMarks(all);
    std::vector<uint32_t> types;
    for (auto& r : recs) types.push_back(r.type);
    // Logging that starts on through the configuration writes no on record, so the list opens with
    // the first user event. The switch-off adds two records, the off record and then the table.
    EXPECT_EQ(types, (std::vector<uint32_t>{0x1234, 0x1235, 0x1236, kEvCode100, kEvCode102, kEvPriorityChange,
                                            kEvPriorityChange, kEvLoggingOff, kEvThreadTable}));
    ASSERT_EQ(recs.size(), 9u);
    EXPECT_EQ(recs[0].data, (std::vector<uint32_t>{7}));
    uint32_t ef = 0;
    memcpy(&ef, "ef\0\0", 4);
    uint32_t abcd;
    memcpy(&abcd, "abcd", 4);
    EXPECT_EQ(recs[1].data, (std::vector<uint32_t>{abcd, ef}));
    EXPECT_EQ(recs[3].data, (std::vector<uint32_t>{11}));
    EXPECT_EQ(recs[4].data, (std::vector<uint32_t>{12}));
    EXPECT_EQ(recs[5].data, (std::vector<uint32_t>{tid, 0, 2}));
    EXPECT_EQ(recs[6].data, (std::vector<uint32_t>{GetCurrentThreadId(), 0, 16}));
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(recs[i].thread, GetCurrentThreadId());
    EXPECT_GE(Ts(recs[7]), beforeOff);
    EXPECT_LE(Ts(recs[7]), afterOff);

    auto table = ParseTable(recs[8]);
    bool sawFour = false, sawFive = false, sawSelf = false;
    for (auto& e : table) {
        EXPECT_EQ(e.word, e.id);
        if (e.id == four.Id()) {
            sawFour = true;
            EXPECT_EQ(e.name, "abcd");
            EXPECT_EQ(e.bytes, 16u);  // 4 words, no terminator
        }
        if (e.id == five_.Id()) {
            sawFive = true;
            EXPECT_EQ(e.name, "abcde");
            EXPECT_EQ(e.bytes, 20u);
        }
        if (e.id == GetCurrentThreadId()) sawSelf = true;
    }
    EXPECT_TRUE(sawFour && sawFive && sawSelf);

    // Capacity below the count: the count is told, no data copied.
    uint32_t type = 0, count = 0, data[4] = {0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5};
    int32_t restart = 1;
    // Stops on 0x1235, so the next call without restart gives 0x1236 and its five words, one more
    // than the capacity of 4.
    while (EventLoggingEnumLogEntry(restart, 0, &type, nullptr, nullptr, nullptr, nullptr) && type != 0x1235)
        restart = 0;
    ASSERT_EQ(EventLoggingEnumLogEntry(0, 4, &type, nullptr, nullptr, &count, data), 1);
    EXPECT_EQ(type, 0x1236u);
    EXPECT_EQ(count, 5u);
    for (uint32_t w : data) EXPECT_EQ(w, 0xA5A5A5A5u);

    // After the last record 0, then the first record again.
    restart = 1;
    // Counts time marks as well, so it is compared with all, not recs.
    size_t n = 0;
    while (EventLoggingEnumLogEntry(restart, 0, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        restart = 0;
        ++n;
    }
    EXPECT_EQ(n, all.size());
    ASSERT_EQ(EventLoggingEnumLogEntry(0, 0, &type, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(type, all[0].type);

    // Switching on again writes the on record with the time before it.
    uint64_t beforeOn = Now();
    EventLoggingEnable(1);
    EventLoggingEnable(0);
    auto again = WithoutTimeMarks(ReadAll());
    // Switching on again keeps the old records: the 9 from before, then on, off and a new table
    // make 12.
    ASSERT_EQ(again.size(), 12u);
    EXPECT_EQ(again[9].type, kEvLoggingOn);
    EXPECT_GE(Ts(again[9]), beforeOn);
    EXPECT_LE(Ts(again[9]), Ts(again[10]));
    EXPECT_EQ(again[10].type, kEvLoggingOff);
    EXPECT_EQ(again[11].type, kEvThreadTable);
}

TEST_F(EventLogTest, AppendsFromManyThreadsAreAllKept) {
    Start("true", nullptr, nullptr, nullptr, "true");
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> writers;
    std::atomic<int> stored{0};
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t, &stored] {
            for (int i = 0; i < kEach; ++i)
                stored += EventLoggingLogUserEvent(0x100 + static_cast<uint32_t>(t), static_cast<uint32_t>(i));
        });
    for (auto& w : writers) w.join();
    EventLoggingEnable(0);
    EXPECT_EQ(stored.load(), kThreads * kEach);
    std::vector<uint32_t> next(kThreads, 0);
    for (auto& r : ReadAll()) {
        // Skips what the writers didn't log, such as the off record and the thread table.
        if (r.type < 0x100 || r.type >= 0x100 + kThreads) continue;
        uint32_t t = r.type - 0x100;
        ASSERT_EQ(r.data.size(), 1u);
        // The writer's number is in the type and its running index in the data, so a lost, doubled
        // or reordered record breaks the sequence.
        EXPECT_EQ(r.data[0], next[t]++);  // each writer's records whole and in its order
    }
    for (uint32_t n : next) EXPECT_EQ(n, static_cast<uint32_t>(kEach));
}

TEST_F(EventLogTest, PriorityWrapperWritesNothingWhileOff) {
    Start("true", nullptr, nullptr, nullptr, nullptr);
    int before = GetThreadPriority(GetCurrentThread());
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), 1));
    // Puts the old priority back, since later tests may run on this same thread.
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), before));
    EXPECT_TRUE(ReadAll().empty());
}

TEST_F(EventLogTest, TickWritesATimeMarkEveryThousandTicks) {
    Start("true", nullptr, nullptr, nullptr, nullptr);
    // A mark needs a thousand 1 ms ticks; a loaded machine may take longer,
    // so the log is switched on for a while and looked at until one came.
    std::vector<Record> marks;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (marks.empty() && std::chrono::steady_clock::now() < deadline) {
        EventLoggingEnable(1);
        // Longer than the thousand 1 ms ticks a mark needs, so one pass is normally enough.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EventLoggingEnable(0);
        for (auto& r : ReadAll())
            if (r.type == kEvTimeMark) marks.push_back(r);
    }
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks[0].count, 2u);
    EXPECT_LE(Ts(marks[0]), Now());
}

}  // namespace
