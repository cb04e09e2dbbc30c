// Named reference objects: obtain, lookup and the name copy through the
// callback slots 356-359; the list and its records under concurrent first
// obtains, under mixed traffic of 16 threads replayed on a model, and under
// two releases of one record; failed allocations; disposal at exit; and
// named refnums in the flattened form against an independent decoder.
#include "qvsource/data/refobj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/cbslots.h"
#include "mgsource/memory.h"
#include "qvsource/data/datahooks.h"
#include "qvsource/data/dataops.h"
#include "qvsource/data/flatten.h"
#include "qvsource/data/refobj_seam.h"
#include "qvsource/exec/gencodecallbacks.h"
// GCC 12 at -O3 sees a read from (and a write into) the empty label vector
// inside tdbuild's Make.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "tests/tdbuild.h"
#include "tests/testsupport.h"

using namespace tdb;

namespace {

// The slots as compiled code calls them.
template <class F>
F Slot(int32_t n) {
    return reinterpret_cast<F>(const_cast<void*>(gGenCodeCallbacks[n]));
}
const auto GetDataPtr = Slot<const uint8_t* (*)(const void*)>(356);
const auto GetValue = Slot<int32_t (*)(const void*)>(357);
const auto CopyName = Slot<MgErr (*)(const void*, LStrHandle*, int32_t)>(358);
const auto Obtain = Slot<MgErr (*)(const uint8_t*, void*, const TD*)>(359);

// A counted name as compiled code passes it.
std::vector<uint8_t> Counted(const std::string& s) {
    std::vector<uint8_t> v(4 + s.size());
    int32_t n = static_cast<int32_t>(s.size());
    memcpy(v.data(), &n, 4);
    memcpy(v.data() + 4, s.data(), s.size());
    return v;
}

const B kRef14 = RefStr(14, "Instr");
const B kRef15 = RefStr(15, "IVI");
const B kRef3 = Ref(3);

RefObj* Get(const std::string& name, const B& td) {
    uint32_t r = 0;
    EXPECT_EQ(Obtain(Counted(name).data(), &r, P(td)), noErr) << name;
    return reinterpret_cast<RefObj*>(r);
}
uint32_t Refnum(const RefObj* r) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r)); }
std::string NameOf(uint32_t refnum) {
    const uint8_t* p = GetDataPtr(&refnum);
    if (!p) return "<none>";
    int32_t n;
    memcpy(&n, p, 4);
    return std::string(reinterpret_cast<const char*>(p + 4), static_cast<size_t>(n));
}

// Each test starts and ends without a list and with the default hooks.
class RefObjTest : public ::testing::Test {
  protected:
    void SetUp() override { RefObjListDispose(); }
    void TearDown() override {
        RefObjListDispose();
        RefObjSetVisaDisposeSession(nullptr);
        RefObjSetSectionHook(nullptr);
    }
};

TEST_F(RefObjTest, SlotsHoldTheComponentsRoutines) {
    for (int32_t i = 0; i < kRefObjSlotCount; ++i)
        EXPECT_EQ(gGenCodeCallbacks[kRefObjSlots[i].slot], kRefObjSlots[i].routine) << kRefObjSlots[i].slot;
    EXPECT_EQ(gDataHooks.refObjObtain, &refobj::Obtain);
}

// One record per name (ignoring case) and type; the type from the refnum
// kind behind named wrappers; lookups of what is not listed give 0.
TEST_F(RefObjTest, ObtainAndLookUpThroughTheSlots) {
    EXPECT_EQ(RefObjListCount(), 0);
    RefObj* abc = Get("abc", kRef14);
    EXPECT_EQ(Get("ABC", kRef14), abc);
    EXPECT_EQ(CountedLockGet(&abc->openCount), 3);
    EXPECT_EQ(abc->type, kRefObjTypeResource);
    EXPECT_EQ(Get("aBc", Named("r.ctl", kRef14)), abc);
    RefObj* other = Get("abc", kRef15);
    EXPECT_NE(other, abc);
    EXPECT_EQ(other->type, kRefObjTypeOther);
    EXPECT_EQ(Get("abc", I32()), other);
    EXPECT_EQ(CountedLockGet(&abc->dupCount), 0);
    EXPECT_EQ(abc->data, nullptr);
    EXPECT_EQ(abc->baseRefnum, 0u);
    EXPECT_EQ(abc->dupList, nullptr);

    // A null name is the empty name.
    uint32_t empty = 0, alsoEmpty = 0;
    EXPECT_EQ(Obtain(nullptr, &empty, P(kRef3)), noErr);
    EXPECT_EQ(Obtain(Counted("").data(), &alsoEmpty, P(kRef3)), noErr);
    EXPECT_EQ(empty, alsoEmpty);
    EXPECT_EQ(RefObjListCount(), 3);
    EXPECT_EQ(RefObjListGet(0), reinterpret_cast<RefObj*>(empty));  // sorted: "" first

    uint32_t r = Refnum(abc);
    EXPECT_EQ(GetValue(&r), 3);
    EXPECT_EQ(NameOf(r), "abc");  // the case of its creation
    EXPECT_EQ(NameOf(empty), "");
    RefObjRelease(abc);
    EXPECT_EQ(GetValue(&r), 0);
    EXPECT_EQ(GetDataPtr(&r), nullptr);
    EXPECT_FALSE(RefObjIsValid(abc));
    EXPECT_TRUE(RefObjIsValid(other));
    RefObjRelease(abc);  // no longer listed: nothing
    EXPECT_EQ(RefObjListCount(), 2);
    uint32_t zero = 0;
    EXPECT_EQ(GetValue(&zero), 0);
    EXPECT_EQ(GetValue(nullptr), 0);
    EXPECT_EQ(GetDataPtr(nullptr), nullptr);

    // -1 into a null handle with an empty name leaves it null.
    LStrHandle h = nullptr;
    EXPECT_EQ(CopyName(&empty, &h, -1), noErr);
    EXPECT_EQ(h, nullptr);

    // Bad arguments change nothing.
    std::vector<uint8_t> negative = Counted("x");
    negative[3] = 0x80;
    uint32_t out = 0x55;
    EXPECT_EQ(Obtain(negative.data(), &out, P(kRef3)), mgArgErr);
    EXPECT_EQ(Obtain(Counted("x").data(), &out, nullptr), mgArgErr);
    EXPECT_EQ(Obtain(Counted("x").data(), nullptr, P(kRef3)), mgArgErr);
    EXPECT_EQ(out, 0x55u);
    EXPECT_EQ(RefObjListCount(), 2);
}

// 358 into every kind of destination, for a record named "instr" and for a
// refnum that names nothing.
TEST_F(RefObjTest, CopyNameIntoHandles) {
    uint32_t named = Refnum(Get("instr", kRef14)), none = 0x10;
    struct Case {
        const char* what;
        uint32_t refnum;
        int32_t blockSize;  // the destination's handle (0: null)
        int32_t countWord;
        int32_t capacity;
        MgErr result;
        int32_t size;  // of the handle afterwards (0: null)
        std::string text;
    };
    const Case cases[] = {
        {"null handle", named, 0, 0, -1, noErr, 9, "instr"},
        {"shorter", named, 6, 2, -1, noErr, 9, "instr"},
        {"equal", named, 9, 5, -1, noErr, 9, "instr"},
        {"longer", named, 20, 16, -1, noErr, 9, "instr"},
        {"equal size, lying count word", named, 9, 1000, -1, noErr, 9, "instr"},
        {"larger size, count word of the name", named, 12, 5, -1, noErr, 9, "instr"},
        {"names nothing, into a handle", none, 9, 5, -1, noErr, 4, ""},
        {"names nothing, into null", none, 0, 0, -1, noErr, 0, ""},
        {"bounded, room for more", named, 12, 0, 8, noErr, 12, "instr"},
        {"bounded, cut", named, 7, 0, 3, noErr, 7, "ins"},
        {"bounded, handle of another capacity", named, 9, 0, 8, mgArgErr, 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LStrHandle h = nullptr;
        if (c.blockSize) {
            h = reinterpret_cast<LStrHandle>(DSNewHClr(c.blockSize));
            (*h)->cnt = c.countWord;
        }
        EXPECT_EQ(CopyName(&c.refnum, &h, c.capacity), c.result);
        if (!c.size) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), c.size);
        if (c.result == noErr) {
            EXPECT_EQ(TestLStrText(h), c.text);
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    // A padded bounded string fills its capacity; a null destination is 1.
    LStrHandle padded = reinterpret_cast<LStrHandle>(DSNewHClr(12));
    EXPECT_EQ(CopyName(&named, &padded, static_cast<int32_t>(0x80000008u)), noErr);
    EXPECT_EQ(TestLStrText(padded), std::string("instr\0\0\0", 8));
    DSDisposeHandle(reinterpret_cast<UHandle>(padded));
    EXPECT_EQ(CopyName(&named, nullptr, -1), mgArgErr);
    EXPECT_EQ(CopyName(&named, nullptr, 8), mgArgErr);
}

TEST_F(RefObjTest, ListIndexAndCountedLocks) {
    ReportRecorder rec;
    EXPECT_EQ(RefObjListGet(0), nullptr);  // no list
    RefObjListDispose();                   // no list: nothing
    RefObj* a = Get("a", kRef3);
    RefObj* b = Get("b", kRef3);
    EXPECT_EQ(RefObjListGet(0), a);
    EXPECT_EQ(RefObjListGet(1), b);
    EXPECT_EQ(RefObjListGet(-1), nullptr);
    EXPECT_EQ(RefObjListGet(2), nullptr);
    EXPECT_EQ(rec.Reports(), 3);
    for (const std::string& t : rec.ReportTexts()) EXPECT_NE(t.find("refobj"), std::string::npos) << t;

    // The registry's lock: the list reads within it do not wait for it, and
    // another thread's obtain goes on once it is released.
    ASSERT_EQ(RefObjListLock(), noErr);
    EXPECT_EQ(RefObjListCount(), 2);
    EXPECT_EQ(RefObjListGet(1), b);
    RefObj* c = nullptr;
    std::thread other([&] { c = Get("c", kRef3); });
    RefObjListUnlock();
    other.join();
    EXPECT_EQ(RefObjListGet(2), c);
    RefObjListUnlock();  // not held: nothing
    RefObjListDispose();
    ASSERT_EQ(RefObjListLock(), noErr);  // makes the list
    EXPECT_EQ(RefObjListCount(), 0);
    RefObjListUnlock();

    a = Get("a", kRef3);
    EXPECT_EQ(CountedLockInc(&a->dupCount), 1);
    EXPECT_EQ(CountedLockInc(&a->dupCount), 2);
    EXPECT_EQ(CountedLockDec(&a->dupCount), 1);
    EXPECT_EQ(CountedLockDec(&a->dupCount), 0);
    EXPECT_EQ(CountedLockDec(&a->dupCount), 0);  // only while positive
    EXPECT_EQ(CountedLockGet(&a->dupCount), 0);
}

// 16 threads obtain one name in mixed case at once, on a list that does not
// exist yet: one list with one mutex (the losers free theirs), one record.
TEST_F(RefObjTest, ConcurrentFirstObtain) {
    constexpr int kThreads = 16, kRounds = 1000;
    int oneList;  // the blocks of a list holding one record
    {
        CountedMemory cm;
        Get("session", kRef14);
        oneList = cm.Live();
        RefObjListDispose();
        ASSERT_EQ(cm.Live(), 0);
    }
    CountedMemory cm;
    std::barrier sync(kThreads + 1);
    std::vector<uint32_t> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string name = "session";
            for (size_t i = 0; i < name.size(); ++i)
                if (t >> (i % 4) & 1) name[i] = static_cast<char>(toupper(name[i]));
            std::vector<uint8_t> counted = Counted(name);
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();
                got[t] = 0;
                Obtain(counted.data(), &got[t], P(kRef14));
                sync.arrive_and_wait();
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        SCOPED_TRACE(round);
        ASSERT_EQ(RefObjListCount(), 1);
        RefObj* r = RefObjListGet(0);
        for (uint32_t g : got) ASSERT_EQ(g, Refnum(r));
        ASSERT_EQ(CountedLockGet(&r->openCount), kThreads + 1);
        ASSERT_EQ(cm.Live(), oneList);
        RefObjListDispose();
        ASSERT_EQ(cm.Live(), 0);
    }
    for (auto& t : threads) t.join();
}

// Every section under the list mutex stamps the order it ran in.
std::atomic<uint64_t> gClock{0};
thread_local uint64_t tStamp = 0;
void StampSection() { tStamp = gClock.fetch_add(1, std::memory_order_relaxed); }

// 16 threads obtain, release, validate and copy names of a pool of 200;
// their results, replayed in section order on a model of the list, agree,
// and the list ends sorted, unique and with the model's counts.
TEST_F(RefObjTest, ThreadsReplayedOnAModel) {
    constexpr int kThreads = 16, kOps = 3000, kPool = 200;
    enum Op { kObtain, kRelease, kValid, kCopy };
    struct Entry {
        uint64_t stamp;
        Op op;
        std::string name;  // obtain: as given; copy: as copied
        int32_t type;
        uint32_t refnum;
        int32_t result;  // valid: the answer
    };
    RefObjSetSectionHook(StampSection);
    std::vector<std::vector<Entry>> logs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1000 + t);
            std::vector<uint32_t> mine;
            LStrHandle copy = nullptr;
            for (int i = 0; i < kOps; ++i) {
                int pick = static_cast<int>(rng() % 10);
                Entry e{};
                if (mine.empty() || pick < 4) {
                    e.op = kObtain;
                    e.name = "name" + std::to_string(rng() % kPool);
                    for (char& c : e.name)
                        if (rng() & 1) c = static_cast<char>(toupper(c));
                    bool resource = rng() & 1;
                    e.type = resource ? kRefObjTypeResource : kRefObjTypeOther;
                    EXPECT_EQ(Obtain(Counted(e.name).data(), &e.refnum, P(resource ? kRef14 : kRef15)), noErr);
                    mine.push_back(e.refnum);
                } else {
                    e.refnum = mine[rng() % mine.size()];
                    if (pick < 5) {
                        e.op = kRelease;
                        RefObjRelease(reinterpret_cast<RefObj*>(e.refnum));
                        mine.erase(std::find(mine.begin(), mine.end(), e.refnum));
                    } else if (pick < 8) {
                        e.op = kValid;
                        e.result = RefObjIsValid(reinterpret_cast<RefObj*>(e.refnum));
                    } else {
                        e.op = kCopy;
                        EXPECT_EQ(CopyName(&e.refnum, &copy, -1), noErr);
                        e.name = TestLStrText(copy);
                    }
                }
                e.stamp = tStamp;
                logs[t].push_back(e);
            }
            if (copy) DSDisposeHandle(reinterpret_cast<UHandle>(copy));
        });
    }
    for (auto& t : threads) t.join();
    RefObjSetSectionHook(nullptr);

    std::vector<Entry> all;
    for (auto& l : logs) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.stamp < b.stamp; });
    for (size_t i = 1; i < all.size(); ++i) ASSERT_NE(all[i].stamp, all[i - 1].stamp);
    struct Rec {
        std::string name;  // as created
        int32_t type;
        int32_t opens;
    };
    auto Lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(tolower(c));
        return s;
    };
    std::map<uint32_t, Rec> live;
    std::map<std::pair<std::string, int32_t>, uint32_t> byKey;
    for (const Entry& e : all) {
        SCOPED_TRACE(e.stamp);
        auto it = live.find(e.refnum);
        switch (e.op) {
            case kObtain: {
                auto key = std::make_pair(Lower(e.name), e.type);
                auto k = byKey.find(key);
                if (k != byKey.end()) {
                    ASSERT_EQ(e.refnum, k->second);
                    ++live[e.refnum].opens;
                } else {
                    ASSERT_EQ(it, live.end()) << "a new record at a live address";
                    live[e.refnum] = {e.name, e.type, 2};
                    byKey[key] = e.refnum;
                }
                break;
            }
            case kRelease:
                if (it != live.end()) {
                    byKey.erase(std::make_pair(Lower(it->second.name), it->second.type));
                    live.erase(it);
                }
                break;
            case kValid: ASSERT_EQ(e.result, it != live.end() ? 1 : 0); break;
            case kCopy: ASSERT_EQ(e.name, it != live.end() ? it->second.name : ""); break;
        }
    }
    ASSERT_EQ(RefObjListCount(), static_cast<int32_t>(live.size()));
    for (int32_t i = 0; i < RefObjListCount(); ++i) {
        RefObj* r = RefObjListGet(i);
        if (i > 0) {
            RefObj* prev = RefObjListGet(i - 1);
            EXPECT_LT(RefObjCompare(&prev, &r), 0) << i;
        }
        auto it = live.find(Refnum(r));
        ASSERT_NE(it, live.end());
        EXPECT_EQ(NameOf(Refnum(r)), it->second.name);
        EXPECT_EQ(r->type, it->second.type);
        EXPECT_EQ(CountedLockGet(&r->openCount), it->second.opens);
    }
}

// Disposal with session data runs the registry's routine, which clears the
// data word; the tests count the records it is called for.
std::atomic<int> gSessionsDisposed{0};
int32_t CountSession(RefObj* r) {
    ++gSessionsDisposed;
    r->data = nullptr;
    return 0;
}
int gSession = 0;  // what the records' data words point at

// Two threads release one record at once: it is disposed once.
TEST_F(RefObjTest, TwoThreadsReleaseOneRecord) {
    constexpr int kRounds = 10000;
    RefObjSetVisaDisposeSession(CountSession);
    gSessionsDisposed = 0;
    std::barrier sync(3);
    RefObj* shared = nullptr;
    auto releaser = [&] {
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            RefObjRelease(shared);
            sync.arrive_and_wait();
        }
    };
    std::thread a(releaser), b(releaser);
    for (int round = 0; round < kRounds; ++round) {
        shared = Get("shared", kRef14);
        shared->data = &gSession;
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        ASSERT_EQ(gSessionsDisposed, round + 1);
        ASSERT_EQ(RefObjListCount(), 0);
    }
    a.join();
    b.join();
}

// The Nth allocation of an obtain fails: 2, the list as it was, nothing
// left behind. Obtaining a listed name allocates nothing.
TEST_F(RefObjTest, FailedAllocations) {
    std::vector<uint8_t> name = Counted("GPIB0::1::INSTR");
    int failures = 0;
    for (int n = 0;; ++n) {  // the first obtain, which makes the list
        CountedMemory cm(n);
        uint32_t r = 0;
        MgErr err = Obtain(name.data(), &r, P(kRef14));
        ASSERT_EQ(RefObjListCount(), err ? 0 : 1);
        RefObjListDispose();
        ASSERT_EQ(cm.Live(), 0) << n;
        if (!err) break;
        ASSERT_EQ(err, mFullErr);
        ASSERT_EQ(r, 0u);
        ++failures;
    }
    EXPECT_GE(failures, 6);  // list, its handle and mutex, record, two locks, name
    RefObj* listed = Get("listed", kRef3);
    for (int n = 0;; ++n) {  // a new name in a list that exists
        CountedMemory cm(n);
        uint32_t r = 0;
        MgErr err = Obtain(name.data(), &r, P(kRef14));
        if (!err) {
            ASSERT_EQ(RefObjListCount(), 2);
            RefObjRelease(reinterpret_cast<RefObj*>(r));
            ASSERT_EQ(cm.Live(), 0);
            break;
        }
        ASSERT_EQ(err, mFullErr);
        ASSERT_EQ(RefObjListCount(), 1);
        ASSERT_EQ(RefObjListGet(0), listed);
        ASSERT_EQ(cm.Live(), 0) << n;
    }
    CountedMemory none(0);
    EXPECT_EQ(Get("LISTED", kRef3), listed);
    EXPECT_EQ(CountedLockGet(&listed->openCount), 3);
}

// At exit every record goes, the registry's routine once per record with a
// session; a record listed twice is reported and disposed once.
TEST_F(RefObjTest, DisposalAtExit) {
    ReportRecorder rec;
    RefObjSetVisaDisposeSession(CountSession);
    gSessionsDisposed = 0;
    RefObj* a = Get("a", kRef14);
    RefObj* b = Get("b", kRef14);
    Get("c", kRef15);
    a->data = &gSession;
    b->data = &gSession;
    b->dupList = AZNewHClr(8);  // disposed with its record
    ASSERT_EQ(HObjListInsert(RefObjListHandle(), Refnum(b), 0), noErr);
    RefObjListDispose();
    EXPECT_EQ(gSessionsDisposed, 2);
    EXPECT_TRUE(rec.Saw("refObjList has been mangled"));
    EXPECT_EQ(RefObjListCount(), 0);
    EXPECT_EQ(RefObjListHandle(), nullptr);
    // Without the registry's routine the data word is only cleared.
    RefObjSetVisaDisposeSession(nullptr);
    Get("d", kRef14)->data = &gSession;
    RefObjListDispose();
    EXPECT_EQ(gSessionsDisposed, 2);
}

std::string Hex(const std::vector<uint8_t>& v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// A cluster of named refnums flattens to each name's count and bytes, as an
// independent decoder reads them; reading the bytes back finds the same
// records; a count past the data is an overrun and makes no record.
TEST_F(RefObjTest, NamedRefnumsFlattenAsTheirNames) {
    B td = Clu({kRef14, I32(), Named("r.ctl", kRef15), kRef15, Ref(3)});
    struct Value {
        uint32_t resource, number, driver, none, plain;
    } __attribute__((packed)) v{Refnum(Get("GPIB0::5::INSTR", kRef14)), 0xFFFFFFFE, Refnum(Get("dmm", kRef15)), 0,
                                0x01020304};
    ASSERT_EQ(DataSize(P(td)), static_cast<int32_t>(sizeof v));
    std::vector<uint8_t> flat(static_cast<size_t>(FlatSizeEx(P(td), &v, 0)));
    ASSERT_EQ(FlattenDataEx(flat.data(), P(td), &v, 0), flat.data() + flat.size());
    if (HavePython()) {
        int status = 0;
        std::string out = RunCommand(std::string("python3 ") + NAMEDFLAT_PY + " " + Hex(td) + " " + Hex(flat), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out,
                  "named 14 " + Hex(std::vector<uint8_t>{'G', 'P', 'I', 'B', '0', ':', ':', '5', ':', ':', 'I', 'N',
                                                         'S', 'T', 'R'}) +
                      "\n"
                      "i32 -2\n"
                      "named 15 646d6d\n"
                      "named 15 -\n"
                      "refnum 3 01020304\n"
                      "end " +
                      std::to_string(flat.size()) + "\n");
    }

    // Read back: the same records, each opened once more; the refnum that
    // named nothing now names the record of the empty name.
    Value back{};
    ASSERT_EQ(UnFlatten(flat.data(), 0, P(td), &back, static_cast<int32_t>(flat.size()), 0),
              static_cast<int32_t>(flat.size()));
    EXPECT_EQ(back.resource, v.resource);
    EXPECT_EQ(back.driver, v.driver);
    EXPECT_EQ(back.number, v.number);
    EXPECT_EQ(back.plain, v.plain);
    EXPECT_EQ(NameOf(back.none), "");
    EXPECT_EQ(CountedLockGet(&reinterpret_cast<RefObj*>(v.driver)->openCount), 3);
    ByteSource src{flat};
    Value read{};
    ASSERT_EQ(UnFlattenReadData(P(td), &read, ReadByteSource, &src, 0), noErr);
    EXPECT_EQ(memcmp(&read, &back, sizeof read), 0);
    EXPECT_EQ(CountedLockGet(&reinterpret_cast<RefObj*>(v.driver)->openCount), 4);

    // A name's count that runs past the bytes.
    const std::vector<uint8_t> cut = {0, 0, 0, 10, 'a', 'b', 'c'};
    int32_t before = RefObjListCount();
    uint32_t r = 0;
    EXPECT_EQ(UnFlatten(cut.data(), 0, P(kRef14), &r, static_cast<int32_t>(cut.size()), 0),
              static_cast<int32_t>(cut.size()) + 1);
    ByteSource cutSrc{cut};
    EXPECT_NE(UnFlattenReadData(P(kRef14), &r, ReadByteSource, &cutSrc, 0), noErr);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(RefObjListCount(), before);
}

}  // namespace
