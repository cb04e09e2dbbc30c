// Cookie jars: salts and slot reuse, stale and foreign cookies, pages
// beyond the first, listings, out of memory and concurrent use.
#include "mgsource/cookie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/threads.h"
#include "tests/testsupport.h"

namespace {

uint32_t SaltOf(uint32_t c) { return c >> kCookieSaltShift; }
uint32_t IndexOf(uint32_t c) { return c & kCookieIndexMask; }
uint32_t NextSalt(uint32_t s) { return s == 0xFFF ? 1 : s + 1; }

// Allocations succeed while the budget lasts (-1: always); live counts
// allocations not yet freed, so that a failed call can be shown to leak
// nothing.
std::atomic<int> gBudget{-1};
std::atomic<int> gLive{0};
bool Spend() {
    int b = gBudget.load();
    while (b >= 0) {
        if (b == 0) return false;
        if (gBudget.compare_exchange_weak(b, b - 1)) return true;
    }
    return true;
}
void* CountingAlloc(size_t n) {
    if (!Spend()) return nullptr;
    void* p = malloc(n);
    if (p) ++gLive;
    return p;
}
void* CountingRealloc(void* p, size_t n) { return Spend() ? realloc(p, n) : nullptr; }
void CountingFree(void* p) {
    if (p) --gLive;
    free(p);
}
const MemAllocator kCounting = {CountingAlloc, CountingRealloc, CountingFree};

class CookieTest : public testing::Test {
  protected:
    void TearDown() override {
        MemSetAllocator(nullptr);
        gBudget = -1;
        for (CookieJar j : jars_) MCDisposeJar(j);
    }
    CookieJar Jar(int32_t infoSize = 4) {
        CookieJar j = MCNewBigJar(infoSize);
        if (j) jars_.push_back(j);
        return j;
    }
    std::vector<CookieJar> jars_;
};

TEST_F(CookieTest, NewJarLayoutAndFirstCookies) {
    CookieJar jar = Jar();
    ASSERT_NE(jar, nullptr);
    CookieJarRec* j = *jar;
    EXPECT_NE(j->mutex, nullptr);
    EXPECT_STREQ(j->mutex->name, "JarRights");
    EXPECT_EQ(j->pageCount, 1);
    EXPECT_EQ(j->infoSize, 4);
    EXPECT_EQ(j->slotSize, 12);
    EXPECT_EQ(j->freeHead, 0);
    uint32_t salt = j->salt;
    EXPECT_GE(salt, 1u);
    EXPECT_LE(salt, 0xFFFu);

    uint32_t a = 0x1111, b = 0x2222;
    uint32_t c1 = MCNewCookie(jar, &a);
    uint32_t c2 = MCNewCookie(jar, &b);
    EXPECT_EQ(SaltOf(c1), salt);
    EXPECT_EQ(IndexOf(c1), 0u);
    EXPECT_EQ(SaltOf(c2), NextSalt(salt));
    EXPECT_EQ(IndexOf(c2), 1u);
    uint32_t out = 0;
    EXPECT_EQ(MCGetCookieInfo(jar, c2, &out), 0);
    EXPECT_EQ(out, b);
    EXPECT_EQ(MCCookieIndex(jar, c2), 1);

    // The salt runs 0xFFF, then 1: never 0.
    j->salt = 0xFFF;
    EXPECT_EQ(SaltOf(MCNewCookie(jar, &a)), 0xFFFu);
    EXPECT_EQ(SaltOf(MCNewCookie(jar, &a)), 1u);

    CookieJar plain = MCNewJar();
    ASSERT_NE(plain, nullptr);
    jars_.push_back(plain);
    EXPECT_EQ((*plain)->infoSize, 4);
}

TEST_F(CookieTest, DeadAndForeignCookiesAreRejectedEverywhere) {
    CookieJar jar = Jar();
    uint32_t v = 7;
    uint32_t live = MCNewCookie(jar, &v);
    uint32_t gone = MCNewCookie(jar, &v);
    ASSERT_EQ(MCDisposeCookie(jar, gone, nullptr), 0);
    uint32_t liveSalt = SaltOf(live);
    const uint32_t bad[] = {
        0,
        IndexOf(live),                                     // salt 0
        (NextSalt(NextSalt(liveSalt)) << 20) | IndexOf(live),  // another salt
        gone,                                              // freed slot
        (liveSalt << 20) | 1024,                           // page not allocated
        (liveSalt << 20) | 0xFFFFF,                        // last possible slot
        0xFFFFFFFF,
        (liveSalt << 20) | 5,  // never used slot of page 0
    };
    for (uint32_t c : bad) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(MCIsACookie(jar, c));
        EXPECT_EQ(MCCookieIndex(jar, c), -1);
        uint32_t out = 99;
        EXPECT_EQ(MCGetCookieInfo(jar, c, &out), 1);
        void* p = &out;
        EXPECT_EQ(MCGetCookieInfoPtr(jar, c, &p), 1);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(MCSetCookieInfo(jar, c, &v), 1);
        EXPECT_EQ(MCDisposeCookie(jar, c, &out), 1);
    }
    // Null jars answer the same way.
    EXPECT_FALSE(MCIsACookie(nullptr, live));
    EXPECT_EQ(MCCookieIndex(nullptr, live), -1);
    EXPECT_EQ(MCNewCookie(nullptr, &v), 0u);
    EXPECT_EQ(MCDisposeCookie(nullptr, live, nullptr), 1);
    EXPECT_EQ(MCDisposeJar(nullptr), noErr);
    // The live cookie is untouched by all of that.
    uint32_t out = 0;
    EXPECT_EQ(MCGetCookieInfo(jar, live, &out), 0);
    EXPECT_EQ(out, 7u);
}

TEST_F(CookieTest, DisposeReusesSlotWithNewSaltAndClearsInfo) {
    CookieJar jar = Jar(10);
    ASSERT_EQ((*jar)->slotSize, 20);
    uint8_t info[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint32_t c = MCNewCookie(jar, info);
    void* p = nullptr;
    ASSERT_EQ(MCGetCookieInfoPtr(jar, c, &p), 0);
    EXPECT_EQ(memcmp(p, info, 10), 0);

    uint8_t other[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(MCSetCookieInfo(jar, c, other), 0);
    uint8_t out[10] = {};
    EXPECT_EQ(MCGetCookieInfo(jar, c, out), 0);
    EXPECT_EQ(memcmp(out, other, 10), 0);

    memset(out, 0, sizeof out);
    EXPECT_EQ(MCDisposeCookie(jar, c, out), 0);
    EXPECT_EQ(memcmp(out, other, 10), 0);
    EXPECT_FALSE(MCIsACookie(jar, c));
    EXPECT_EQ(MCDisposeCookie(jar, c, nullptr), 1);

    // A cookie made without information reads as zeros, not as the slot's
    // previous occupant.
    uint32_t again = MCNewCookie(jar, nullptr);
    EXPECT_EQ(IndexOf(again), IndexOf(c));
    EXPECT_NE(SaltOf(again), SaltOf(c));
    EXPECT_EQ(MCGetCookieInfo(jar, again, out), 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
    EXPECT_FALSE(MCIsACookie(jar, c));
}

TEST_F(CookieTest, ThousandsOfCookiesAcrossPagesWithStaleRejection) {
    CookieJar jar = Jar();
    std::vector<uint32_t> cookies;
    for (uint32_t i = 0; i < 3000; ++i) {
        uint32_t c = MCNewCookie(jar, &i);
        ASSERT_NE(c, 0u);
        ASSERT_EQ(IndexOf(c), i);
        cookies.push_back(c);
    }
    EXPECT_EQ(IndexOf(cookies[1024]), 1024u);  // the 1025th opens page 1
    EXPECT_EQ((*jar)->pageCount, 3);

    std::vector<uint32_t> stale;
    for (uint32_t i = 0; i < 3000; i += 3) {
        uint32_t out = 0;
        ASSERT_EQ(MCDisposeCookie(jar, cookies[i], &out), 0);
        EXPECT_EQ(out, i);
        stale.push_back(cookies[i]);
    }
    // Freed slots come back last-in first-out, each with a new salt.
    for (size_t k = 0; k < stale.size(); ++k) {
        uint32_t old = stale[stale.size() - 1 - k];
        uint32_t c = MCNewCookie(jar, &k);
        ASSERT_EQ(IndexOf(c), IndexOf(old));
        EXPECT_NE(SaltOf(c), SaltOf(old));
        cookies[IndexOf(c)] = c;
    }
    for (uint32_t old : stale) EXPECT_FALSE(MCIsACookie(jar, old));
    EXPECT_EQ(IndexOf(MCNewCookie(jar, nullptr)), 3000u);  // free list back on the fresh slots

    int32_t count = 5;
    EXPECT_EQ(MCJarSize(jar, &count), 0);
    EXPECT_EQ(count, 5 + 3001);

    UHandle list = nullptr;
    ASSERT_EQ(MCGetCookieList(jar, &list), noErr);
    ASSERT_EQ(AZGetHandleSize(list), 4 + 4 * 3001);
    auto* words = reinterpret_cast<uint32_t*>(*list);
    ASSERT_EQ(words[0], 3001u);
    for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(words[1 + i], cookies[i]);
    AZDisposeHandle(list);
}

TEST_F(CookieTest, ListsAndSizesOfEmptyAndNullJars) {
    CookieJar jar = Jar();
    UHandle list = nullptr;
    ASSERT_EQ(MCGetCookieList(jar, &list), noErr);
    ASSERT_EQ(AZGetHandleSize(list), 4);
    EXPECT_EQ(*reinterpret_cast<int32_t*>(*list), 0);
    // An existing handle is resized in place of a new one.
    uint32_t v = 1;
    uint32_t c = MCNewCookie(jar, &v);
    UHandle same = list;
    ASSERT_EQ(MCGetCookieList(jar, &list), noErr);
    EXPECT_EQ(list, same);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(*list)[1], c);
    ASSERT_EQ(MCGetCookieList(nullptr, &list), noErr);
    EXPECT_EQ(AZGetHandleSize(list), 4);
    EXPECT_EQ(*reinterpret_cast<int32_t*>(*list), 0);
    AZDisposeHandle(list);
    EXPECT_EQ(MCGetCookieList(jar, nullptr), mgArgErr);

    int32_t count = 5;
    EXPECT_EQ(MCJarSize(nullptr, &count), 1);
    EXPECT_EQ(count, 0);
}

TEST_F(CookieTest, OutOfMemoryLeavesNothingBehind) {
    // Every allocation step of a new jar can fail; none leaks.
    MemSetAllocator(&kCounting);
    bool made = false;
    for (int budget = 0; budget < 8; ++budget) {
        SCOPED_TRACE(budget);
        int live = gLive;
        gBudget = budget;
        CookieJar j = MCNewBigJar(4);
        gBudget = -1;
        if (j) {
            EXPECT_GE(budget, 1);
            made = true;
            MCDisposeJar(j);
        }
        EXPECT_EQ(gLive, live);
    }
    MemSetAllocator(nullptr);
    EXPECT_TRUE(made);
    MemClearFull();

    // A page that cannot be had: no cookie, and the jar is as it was.
    CookieJar jar = Jar();
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_NE(MCNewCookie(jar, &i), 0u);
    CookieJarRec before = **jar;
    gBudget = 0;
    MemSetAllocator(&kCounting);
    uint32_t v = 5;
    EXPECT_EQ(MCNewCookie(jar, &v), 0u);
    MemSetAllocator(nullptr);
    gBudget = -1;
    MemClearFull();
    EXPECT_EQ((*jar)->pageCount, before.pageCount);
    EXPECT_EQ((*jar)->freeHead, before.freeHead);
    EXPECT_EQ((*jar)->salt, before.salt);
    uint32_t c = MCNewCookie(jar, &v);
    EXPECT_EQ(IndexOf(c), 1024u);
    EXPECT_EQ(SaltOf(c), before.salt);
    EXPECT_EQ((*jar)->pageCount, 2);
}

// Threads create, check and dispose their own cookies while another thread
// keeps probing stale ones; every live cookie keeps its own information.
TEST_F(CookieTest, ConcurrentUse) {
    CookieJar jar = Jar();
    std::atomic<int> errors{0};
    std::atomic<bool> done{false};
    std::vector<uint32_t> stale;
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t c = MCNewCookie(jar, &i);
        MCDisposeCookie(jar, c, nullptr);
        stale.push_back(c);
    }
    auto worker = [&](uint32_t id) {
        std::vector<uint32_t> mine;
        for (uint32_t round = 0; round < 3000; ++round) {
            uint32_t info = id << 16 | round;
            uint32_t c = MCNewCookie(jar, &info);
            if (c == 0) ++errors;
            mine.push_back(c);
            uint32_t out = 0;
            if (MCGetCookieInfo(jar, c, &out) != 0 || out != info) ++errors;
            if (mine.size() > 20) {
                uint32_t old = mine.front();
                mine.erase(mine.begin());
                if (MCDisposeCookie(jar, old, nullptr) != 0) ++errors;
            }
        }
        for (uint32_t c : mine)
            if (MCDisposeCookie(jar, c, nullptr) != 0) ++errors;
    };
    std::thread prober([&] {
        while (!done) {
            for (uint32_t c : stale) {
                uint32_t out;
                // A stale cookie may only come back when its salt has come
                // round again; with these few cookies it must not.
                if (MCGetCookieInfo(jar, c, &out) == 0 && out < 64) ++errors;
            }
        }
    });
    std::vector<std::thread> threads;
    for (uint32_t id = 1; id <= 4; ++id) threads.emplace_back(worker, id);
    for (auto& t : threads) t.join();
    done = true;
    prober.join();
    EXPECT_EQ(errors, 0);
    int32_t count = 0;
    MCJarSize(jar, &count);
    EXPECT_EQ(count, 0);
}

}  // namespace
