// The device manager against a real driver: an i386 library (tests/libs/
// testdrv.c) in a "QVSB" driver file in the engine's folder, loaded through
// DevOpen, called synchronously and asynchronously, prodded, killed and
// closed, from one thread and from several.
#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/devmgr.h"
#include "mgsource/devtick.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/occur.h"
#include "mgsource/resource.h"
#include "mgsource/timedate.h"
#include "platform/win32.h"
#include "tests/drvfile.h"
#include "tests/testsupport.h"

namespace {

// The test driver's parameter block: the common head, then its own fields.
struct DrvBlock {
    DevParamBlock pb;
    uint16_t prods;  // prods until done; 0: done at once
    uint16_t final;  // the result when done
    uint32_t flags;  // kQuiet: the prod that finishes it answers 0; kHold: see below
};
static_assert(offsetof(DrvBlock, prods) == 24 && offsetof(DrvBlock, final) == 26 && offsetof(DrvBlock, flags) == 28);
constexpr uint32_t kQuiet = 1;
// The request routine sets kHeld and keeps the caller inside until kHold
// is cleared.
constexpr uint32_t kHold = 2, kHeld = 4;

// The head is left full of stale bytes: every call must fill it (the
// driver answers 0x7EEE to a head it did not expect).
DrvBlock Block(uint16_t prods, uint16_t final, uint32_t flags = 0) {
    DrvBlock b;
    memset(&b, 0xA5, sizeof b);
    b.prods = prods;
    b.final = final;
    b.flags = flags;
    return b;
}

std::string DriverCode(int variant = 0) {
    return ReadHostFile(std::string(TESTDRV_DIR) + "/testdrv" + std::to_string(variant) + ".so");
}

struct PName {
    uint8_t s[256];
    explicit PName(const char* text) { CToPStr(text, s); }
};

int LoadedObjects() {
    int n = 0;
    dl_iterate_phdr(
        [](dl_phdr_info*, size_t, void* count) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &n);
    return n;
}

uint32_t OpenCount(DevHandle dev) {
    return *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>((*dev)->code) + kDrvrOpenCountOffset);
}

uint32_t Arg(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A completion occurrence with a handler armed on this thread.
struct Completion {
    Occurrence occ = AllocOccur();
    OccurHdlr hdlr = AllocOccurHdlr(occ, OnFire, Arg(this));
    int fired = 0;
    Completion() { OnOccurrence(hdlr, 0); }
    ~Completion() {
        DeallocOccurHdlr(hdlr);
        DeallocOccur(occ);
    }
    int Fired() {
        OccurServiceCurThread();
        return fired;
    }
    static void OnFire(uint32_t arg) { ++reinterpret_cast<Completion*>(static_cast<uintptr_t>(arg))->fired; }
};

class DevMgrTest : public BoardFolderTest {
  protected:
    void SetUp() override {
        BoardFolderTest::SetUp();
        static const bool occurrences = OccurInit() == noErr;
        ASSERT_TRUE(occurrences);
        ASSERT_EQ(FMInit(), noErr);
        ASSERT_EQ(RInit(), noErr);
        base_ = LoadedObjects();
        ASSERT_EQ(DevInit(), noErr);
    }
    void TearDown() override {
        DevShutdown();
        EXPECT_EQ(LoadedObjects(), base_);  // no driver code left loaded
        RExit();
        FMExit();
        BoardFolderTest::TearDown();
    }
    // "useAsyncDeviceCalls" is read when the tick thread starts.
    void SetAsyncCalls(bool on) {
        PutPrefs(on ? "useAsyncDeviceCalls=true\n" : "");
        EXPECT_EQ(DevStartTickThread(), noErr);
        DevStopTickThread();
        EXPECT_EQ(DevAsyncDeviceCalls(), on ? 1 : 0);
    }
    struct AsyncCalls {
        explicit AsyncCalls(DevMgrTest* t) : t_(t) { t_->SetAsyncCalls(true); }
        ~AsyncCalls() { t_->SetAsyncCalls(false); }
        DevMgrTest* t_;
    };

    static std::string BoardPath(const std::string& name) { return "C:\\tb-rt\\system\\" + name; }
    std::string DriverPath(const std::string& name) {
        std::filesystem::create_directories(root_ + "/tb-rt/system");
        return root_ + "/tb-rt/system/" + name;
    }
    void Install(const std::string& name, int variant = 0) {
        DriverPath(name);
        ASSERT_TRUE(WriteDriverFile(BoardPath(name), "QVSB", name, DriverCode(variant)));
    }
    DevHandle Open(const char* name, uint16_t unit, int32_t* err = nullptr) {
        return DevOpen(PName(name).s, unit, err);
    }
    int32_t Request(DevHandle dev, uint16_t prods, uint16_t final) {
        DrvBlock b = Block(prods, final);
        return DevReadWrite(dev, &b.pb, 0, 0, 0);
    }

    int base_ = 0;
};

// A synchronous request finished by a prod that answers 0 is still taken
// off the chain: its block dies with this frame, and the next reap would
// walk into it (under ASan: stack-use-after-return).
__attribute__((noinline)) int32_t QuietRequest(DevHandle dev) {
    DrvBlock b = Block(2, 9, kQuiet);
    return DevReadWrite(dev, &b.pb, 0, 0, 0);
}

TEST_F(DevMgrTest, SynchronousRequestsThenClose) {
    Install("testdrv");
    int32_t err = -1;
    DevHandle dev = Open("testdrv", 1, &err);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(err, noErr);
    EXPECT_TRUE(PStrEqual((*dev)->name, PName("testdrv").s));
    EXPECT_EQ((*dev)->unit, 1);
    EXPECT_EQ((*dev)->openWord, 0x4001);  // as the driver's open left it
    EXPECT_EQ(OpenCount(dev), 1u);
    EXPECT_EQ(LoadedObjects(), base_ + 1);

    typedef int32_t (*Call)(DevHandle, DevParamBlock*, int32_t, int32_t, Occurrence);
    struct Case {
        const char* what;
        Call call;
        int32_t which;
        uint32_t command;
        uint16_t prods;
        uint32_t flags;
        uint16_t final;
        int32_t result;
    } cases[] = {
        {"read, done at once", DevReadWrite, 0, 2, 0, 0, 7, 7},
        {"write, done by the third prod", DevReadWrite, 1, 3, 3, 0, 8, 8},
        {"control, done by a quiet prod", DevCtrlStat, 1, 4, 2, kQuiet, 9, 9},
        {"status, negative result", DevCtrlStat, 0, 5, 1, 0, 0xFFF0, -16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DrvBlock b = Block(c.prods, c.final, c.flags);
        EXPECT_EQ(c.call(dev, &b.pb, c.which, 0, 0), c.result);
        EXPECT_EQ(b.pb.command, c.command);
        EXPECT_EQ(b.pb.unit, 1);
        EXPECT_EQ(b.pb.result, c.final);
        EXPECT_EQ(b.pb.link, nullptr);
        EXPECT_EQ((*dev)->pending, nullptr);
    }

    EXPECT_EQ(QuietRequest(dev), 9);
    EXPECT_EQ((*dev)->pending, nullptr);
    ProdDriver(dev);
    EXPECT_EQ(Request(dev, 0, 3), 3);
    EXPECT_EQ((*dev)->inFlight, 0);

    uint32_t window = 99;
    EXPECT_EQ(GetQVAppWindHandle(&window), 1026);
    EXPECT_EQ(window, 0u);

    EXPECT_EQ(DevClose(dev), noErr);
    EXPECT_EQ(LoadedObjects(), base_);
    EXPECT_EQ(DevClose(dev), dvNotOpen);
}

TEST_F(DevMgrTest, AsynchronousRequestsCompleteWhenReaped) {
    Install("testdrv");
    DevHandle dev = Open("testdrv", 1);
    ASSERT_NE(dev, nullptr);
    {
        // With the switch off an asynchronous call waits like a synchronous one.
        Completion done;
        DrvBlock b = Block(3, 42);
        EXPECT_EQ(DevReadWrite(dev, &b.pb, 0, 1, done.occ), 42);
        EXPECT_EQ((*dev)->pending, nullptr);
        EXPECT_EQ(done.Fired(), 1);
    }
    AsyncCalls on(this);
    {
        Completion done;
        DrvBlock b = Block(2, 40);
        EXPECT_EQ(DevReadWrite(dev, &b.pb, 1, 1, done.occ), 1);
        EXPECT_EQ((*dev)->pending, &b.pb);
        ProdDriver(dev);
        EXPECT_EQ(b.pb.result, 1);
        EXPECT_EQ(done.Fired(), 0);
        ProdDriver(dev);
        EXPECT_EQ(b.pb.result, 40);
        EXPECT_EQ((*dev)->pending, nullptr);
        EXPECT_EQ(done.Fired(), 1);
    }
    {
        // Finished by a quiet prod, it waits for the next call to reap it;
        // the one still in progress keeps its place.
        Completion quiet, slow;
        DrvBlock q = Block(1, 41, kQuiet);
        DrvBlock s = Block(5, 43);
        EXPECT_EQ(DevCtrlStat(dev, &s.pb, 0, 1, slow.occ), 1);
        EXPECT_EQ(DevCtrlStat(dev, &q.pb, 0, 1, quiet.occ), 1);
        ProdDriver(dev);
        EXPECT_EQ(q.pb.result, 41);
        EXPECT_EQ((*dev)->pending, &q.pb);
        EXPECT_EQ(quiet.Fired(), 0);
        EXPECT_EQ(Request(dev, 0, 5), 5);
        EXPECT_EQ((*dev)->pending, &s.pb);
        EXPECT_EQ(s.pb.link, nullptr);
        EXPECT_EQ(quiet.Fired(), 1);
        EXPECT_EQ(slow.Fired(), 0);

        // A killed request leaves the chain without its completion.
        EXPECT_EQ(DevKillIO(dev, &s.pb), noErr);
        EXPECT_EQ((*dev)->pending, nullptr);
        for (int i = 0; i < 6; ++i) ProdDriver(dev);
        EXPECT_EQ(s.pb.result, 1);  // the driver dropped it
        EXPECT_EQ(slow.Fired(), 0);
    }
    EXPECT_EQ(DevClose(dev), noErr);
}

TEST_F(DevMgrTest, CloseKillsPendingRequests) {
    Install("testdrv");
    DevHandle dev = Open("testdrv", 1);
    ASSERT_NE(dev, nullptr);
    AsyncCalls on(this);
    Completion c1, c2;
    DrvBlock b1 = Block(10, 1), b2 = Block(10, 2);
    EXPECT_EQ(DevReadWrite(dev, &b1.pb, 0, 1, c1.occ), 1);
    EXPECT_EQ(DevReadWrite(dev, &b2.pb, 0, 1, c2.occ), 1);
    EXPECT_EQ(DevClose(dev), noErr);
    EXPECT_EQ(LoadedObjects(), base_);
    EXPECT_EQ(b1.pb.link, nullptr);
    EXPECT_EQ(b2.pb.link, nullptr);
    EXPECT_EQ(c1.Fired() + c2.Fired(), 0);
}

TEST_F(DevMgrTest, DevicesAreFoundByNameAndUnitAndShareCode) {
    Install("alpha");
    Install("beta");
    struct Key {
        const char* name;
        const char* again;
        uint16_t unit;
    } keys[] = {{"beta", "BETA", 3}, {"alpha", "Alpha", 2}, {"beta", "beta", 1}, {"alpha", "ALPHA", 7},
                {"beta", "Beta", 2}};
    std::vector<DevHandle> devs;
    for (const Key& k : keys) {
        devs.push_back(Open(k.name, k.unit));
        ASSERT_NE(devs.back(), nullptr) << k.name << " " << k.unit;
    }
    EXPECT_EQ(LoadedObjects(), base_ + 2);  // one code per driver name
    EXPECT_EQ(OpenCount(devs[0]), 3u);
    EXPECT_EQ(OpenCount(devs[1]), 2u);
    EXPECT_EQ((*devs[0])->code, (*devs[2])->code);
    for (size_t i = 0; i < devs.size(); ++i)
        EXPECT_EQ(Open(keys[i].again, keys[i].unit), devs[i]) << keys[i].again << " " << keys[i].unit;

    // A further unit does not read the driver file again.
    std::filesystem::remove(DriverPath("alpha"));
    int32_t err = -1;
    DevHandle more = Open("alpha", 9, &err);
    ASSERT_NE(more, nullptr) << err;
    EXPECT_EQ(OpenCount(more), 3u);

    // One close for both opens of a device; the code stays while a unit uses it.
    EXPECT_EQ(DevClose(devs[1]), noErr);
    EXPECT_EQ(DevClose(devs[1]), dvNotOpen);
    EXPECT_EQ(DevClose(devs[3]), noErr);
    EXPECT_EQ(OpenCount(more), 1u);
    EXPECT_EQ(Request(more, 2, 6), 6);
    EXPECT_EQ(DevClose(more), noErr);
    EXPECT_EQ(LoadedObjects(), base_ + 1);
}

TEST_F(DevMgrTest, FailedOpenUnloadsCodeAndFailedCloseAnswers37) {
    Install("testdrv");
    int32_t err = -1;
    EXPECT_EQ(Open("testdrv", 0xBAD, &err), nullptr);
    EXPECT_EQ(err, dvOpenErr);
    EXPECT_EQ(LoadedObjects(), base_);

    DevHandle dev = Open("testdrv", 1);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(Open("testdrv", 0xBAD, &err), nullptr);
    EXPECT_EQ(err, dvOpenErr);
    EXPECT_EQ(OpenCount(dev), 1u);  // the shared code stays
    EXPECT_EQ(Request(dev, 1, 4), 4);

    DevHandle bad = Open("testdrv", 77), wide = Open("testdrv", 78);
    ASSERT_NE(bad, nullptr);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(DevClose(bad), dvOpenErr);
    EXPECT_EQ(DevClose(bad), dvNotOpen);  // closed all the same
    EXPECT_EQ(DevClose(wide), noErr);     // only the low 16 bits of the answer count
    EXPECT_EQ(OpenCount(dev), 1u);
    EXPECT_EQ(DevClose(dev), noErr);
}

TEST_F(DevMgrTest, LoadFailuresAnswer37AndLeaveNothing) {
    std::string lib = DriverCode(0);
    struct Case {
        const char* what;
        const char* fileType;  // null: no file
        const char* rsrcName;
        std::string code;
        const char* message;  // null: none
    } cases[] = {
        {"no driver file", nullptr, "", "", "ROpenFile failed in LoadDRVR"},
        {"another file type", "QVSX", "drv", lib, "file type mismatch in LoadDRVR"},
        {"no resource of that name", "QVSB", "other", lib, "resource not found in LoadDRVR"},
        {"code that does not load", "QVSB", "drv", "\x7f" "ELF but not really", "PrepExternalCode error in LoadDRVR"},
        {"no driver magic", "QVSB", "drv", DriverCode(2), "magic ID mismatch in LoadDRVR"},
        {"initialisation fails", "QVSB", "drv", DriverCode(1), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(DriverPath("drv"));
        if (c.fileType) {
            ASSERT_TRUE(WriteDriverFile(BoardPath("drv"), c.fileType, c.rsrcName, c.code));
        }
        ReportRecorder rec;
        int32_t memory = MemAllocatedTotal();
        int32_t err = -1;
        EXPECT_EQ(Open("drv", 1, &err), nullptr);
        EXPECT_EQ(err, dvOpenErr);
        if (c.message) {
            EXPECT_TRUE(rec.Saw(c.message));
        }
        EXPECT_EQ(rec.Reports(), 0);
        EXPECT_EQ(LoadedObjects(), base_);
        EXPECT_EQ(MemAllocatedTotal(), memory);
    }
}

TEST_F(DevMgrTest, CallsOnDevicesNotOpen) {
    Install("testdrv");
    DevHandle dev = Open("testdrv", 1);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(DevReadWrite(dev, nullptr, 0, 0, 0), dvBadPB);
    EXPECT_EQ(DevCtrlStat(dev, nullptr, 0, 0, 0), dvBadPB);
    EXPECT_EQ(DevKillIO(dev, nullptr), dvBadPB);
    EXPECT_EQ(DevClose(dev), noErr);

    // A closed device, and then no device table at all.
    for (bool table : {true, false}) {
        SCOPED_TRACE(table ? "closed device" : "no device table");
        if (!table) DevShutdown();
        DrvBlock b = Block(0, 5);
        b.pb.result = 0;
        EXPECT_EQ(DevReadWrite(dev, &b.pb, 0, 0, 0), dvNotOpen);
        EXPECT_EQ(b.pb.result, dvNotOpen);
        b.pb.result = 0;
        EXPECT_EQ(DevCtrlStat(dev, &b.pb, 1, 1, 0), dvNotOpen);
        EXPECT_EQ(b.pb.result, dvNotOpen);
        EXPECT_EQ(DevKillIO(dev, &b.pb), dvNotOpen);
        EXPECT_EQ(DevClose(dev), dvNotOpen);
        ProdDriver(dev);
    }
    EXPECT_EQ(DevReadWrite(dev, nullptr, 0, 0, 0), dvNotOpen);  // without a table, before the block is looked at
    int32_t err = -1;
    EXPECT_EQ(Open("testdrv", 1, &err), nullptr);
    EXPECT_EQ(err, mFullErr);
    ASSERT_EQ(DevInit(), noErr);
}

TEST_F(DevMgrTest, ShutdownClosesEveryDevice) {
    Install("alpha");
    Install("beta");
    Completion done;
    DevShutdown();
    int32_t memory = MemAllocatedTotal();
    ASSERT_EQ(DevInit(), noErr);
    DevHandle a1 = Open("alpha", 1), a2 = Open("alpha", 2), b1 = Open("beta", 1);
    ASSERT_TRUE(a1 && a2 && b1);
    {
        AsyncCalls on(this);
        DrvBlock b = Block(10, 1);
        EXPECT_EQ(DevReadWrite(b1, &b.pb, 0, 1, done.occ), 1);
        DevShutdown();
        EXPECT_EQ(b.pb.link, nullptr);
    }
    EXPECT_EQ(done.Fired(), 0);
    EXPECT_EQ(LoadedObjects(), base_);
    EXPECT_EQ(MemAllocatedTotal(), memory);
    int32_t err = -1;
    EXPECT_EQ(Open("alpha", 1, &err), nullptr);
    EXPECT_EQ(err, mFullErr);
    ASSERT_EQ(DevInit(), noErr);
}

// Out of memory at each allocation of an open in turn: the open fails with
// 2 (or 37 when the driver could not be loaded) and leaves no memory, no
// code and no count behind.
TEST_F(DevMgrTest, OpenOutOfMemoryLeavesNothingBehind) {
    Install("testdrv");
    ReportRecorder rec;
    DevHandle devs[2] = {nullptr, nullptr};
    for (uint16_t unit : {1, 2}) {  // the second shares the code and grows the table
        DevHandle& dev = devs[unit - 1];
        for (int allowed = 0; !dev; ++allowed) {
            ASSERT_LT(allowed, 500);
            SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
            int32_t memory = MemAllocatedTotal();
            int32_t err = -1;
            {
                NoMemory fail(allowed);
                dev = Open("testdrv", unit, &err);
            }
            if (dev) break;
            EXPECT_TRUE(err == mFullErr || err == dvOpenErr) << err;
            EXPECT_EQ(MemAllocatedTotal(), memory);
            EXPECT_EQ(LoadedObjects(), base_ + (unit == 1 ? 0 : 1));
            if (unit == 2) {
                EXPECT_EQ(OpenCount(devs[0]), 1u);
            }
        }
    }
    EXPECT_EQ(OpenCount(devs[0]), 2u);
    EXPECT_EQ(Request(devs[1], 1, 3), 3);
    EXPECT_EQ(Open("testdrv", 1), devs[0]);
    EXPECT_EQ(Open("testdrv", 2), devs[1]);
}

bool Await(const std::function<bool()>& done) {
    uint32_t deadline = MilliSecs() + 30000;
    while (!done())
        if (MillisecCmp(MilliSecs(), deadline) > 0) return false;
        else std::this_thread::yield();
    return true;
}

TEST_F(DevMgrTest, CloseWaitsForCallsInside) {
    Install("testdrv");
    {
        // A call inside the driver, on no chain: the closer waits for it.
        DevHandle dev = Open("testdrv", 1);
        ASSERT_NE(dev, nullptr);
        DrvBlock b = Block(0, 76, kHold);
        std::atomic<int32_t> result{0};
        std::atomic<bool> closed{false};
        std::thread caller([&] { result = DevReadWrite(dev, &b.pb, 0, 0, 0); });
        ASSERT_TRUE(Await([&] { return (__atomic_load_n(&b.flags, __ATOMIC_SEQ_CST) & kHeld) != 0; }));
        std::thread closer([&] {
            EXPECT_EQ(DevClose(dev), noErr);
            closed = true;
        });
        Sleep(30);
        EXPECT_FALSE(closed);
        __atomic_fetch_and(&b.flags, ~kHold, __ATOMIC_SEQ_CST);
        caller.join();
        closer.join();
        EXPECT_EQ(result, 76);
        EXPECT_EQ(LoadedObjects(), base_);
    }
    {
        // A synchronous request waiting on the chain: the closer's kill
        // waits for it.
        DevHandle dev = Open("testdrv", 1);
        ASSERT_NE(dev, nullptr);
        DrvBlock b = Block(60000, 77);
        std::atomic<int32_t> result{0};
        std::thread caller([&] { result = DevReadWrite(dev, &b.pb, 0, 0, 0); });
        Await([&] { return __atomic_load_n(&b.prods, __ATOMIC_RELAXED) != 60000; });
        EXPECT_EQ(DevClose(dev), noErr);
        caller.join();
        EXPECT_EQ(result, 77);
        EXPECT_EQ(LoadedObjects(), base_);
    }
}

TEST_F(DevMgrTest, ConcurrentCallersAndProdder) {
    Install("testdrv");
    DevHandle dev = Open("testdrv", 1);
    ASSERT_NE(dev, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread prodder([&] {
        while (!stop) ProdDriver(dev);
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                uint16_t final = static_cast<uint16_t>(100 + t * 1000 + i);
                DrvBlock b = Block(static_cast<uint16_t>(i % 4), final, i % 3 == 0 ? kQuiet : 0);
                if (DevCtrlStat(dev, &b.pb, t & 1, 0, 0) != final || b.pb.link) ++wrong;
            }
        });
    for (auto& c : callers) c.join();
    stop = true;
    prodder.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ((*dev)->pending, nullptr);
    EXPECT_EQ((*dev)->inFlight, 0);
    EXPECT_EQ(DevClose(dev), noErr);
}

}  // namespace
