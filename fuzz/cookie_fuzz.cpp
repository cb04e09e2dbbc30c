// Cookie jars against a model: the input picks the information size, the
// starting salt and a sequence of operations, and feeds cookies that are
// live, stale, corrupted or plain arbitrary 32-bit values, as VIs and
// remote clients may. Every answer must match the model of live cookies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "mgsource/cookie.h"
#include "fuzz/fuzzsupport.h"
#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/threads.h"

// Runs one jar and a plain model through the same operations and compares every result. The first
// bytes of the input set up the jar, then each operation byte selects creation, disposal, a new
// information value, lookups or a listing. A change reaches the model only after the jar's answer
// has been checked against the model's earlier state. When the operations end, the live cookies,
// the oldest issued ones and a full listing are checked before the jar is disposed.
const char* const kFuzzModel = "cookie";

namespace {


// Reaching this cap turns creation into a no-op; the other operations carry on.
constexpr size_t kMaxLive = 3000;
constexpr int kMaxOps = 1500;
constexpr int kMaxListings = 16;

// live and liveList must hold the same cookies, while issued also keeps disposed ones so that
// stale values can be tried again.
struct Model {
    int32_t infoSize;
    std::map<uint32_t, std::vector<uint8_t>> live;  // cookie -> information
    std::vector<uint32_t> liveList;                 // the same cookies, for picking
    std::vector<uint32_t> issued;

    // The cookie must not be live already, or liveList would hold it twice; both callers check
    // this first.
    void Add(uint32_t c, const std::vector<uint8_t>& info) {
        live[c] = info;
        liveList.push_back(c);
        issued.push_back(c);
    }
    // The last element fills the gap, so liveList keeps no order.
    void Remove(uint32_t c) {
        live.erase(c);
        for (size_t i = 0; i < liveList.size(); ++i) {
            if (liveList[i] == c) {
                liveList[i] = liveList.back();
                liveList.pop_back();
                break;
            }
        }
    }
};

std::vector<uint8_t> InfoFrom(FuzzInput& in, int32_t n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (auto& b : v) b = in.Byte();
    return v;
}

// Every lookup answers for this cookie as the model says.
void CheckCookie(CookieJar jar, const Model& m, uint32_t c) {
    auto it = m.live.find(c);
    bool live = it != m.live.end();
    Expect(!!MCIsACookie(jar, c) == live, "MCIsACookie");
    Expect(MCCookieIndex(jar, c) == (live ? static_cast<int32_t>(c & kCookieIndexMask) : -1), "MCCookieIndex");
    // One byte more than the information, so an overrun shows in the 0xEE at the end, even when
    // the size is 0.
    std::vector<uint8_t> out(static_cast<size_t>(m.infoSize) + 1, 0xEE);
    Expect(MCGetCookieInfo(jar, c, out.data()) == (live ? 0 : 1), "MCGetCookieInfo result");
    if (live) Expect(memcmp(out.data(), it->second.data(), it->second.size()) == 0, "MCGetCookieInfo data");
    Expect(out.back() == 0xEE, "MCGetCookieInfo wrote past the information");
    // Starts non-null, so a failed call passes only if it clears the pointer itself.
    void* p = &out;
    Expect(MCGetCookieInfoPtr(jar, c, &p) == (live ? 0 : 1), "MCGetCookieInfoPtr result");
    if (live) {
        Expect(p && memcmp(p, it->second.data(), it->second.size()) == 0, "MCGetCookieInfoPtr data");
    } else {
        Expect(p == nullptr, "MCGetCookieInfoPtr null");
    }
}

// Modes 3 and 4 give an arbitrary value, as do the others when their list is empty. The result may
// be live or not in any mode but 0, so callers look it up in the model.
uint32_t PickCookie(FuzzInput& in, const Model& m) {
    uint8_t mode = in.Byte() % 5;
    if (mode == 0 && !m.liveList.empty()) return m.liveList[in.U16() % m.liveList.size()];
    if (mode == 1 && !m.issued.empty()) return m.issued[in.U16() % m.issued.size()];
    if (mode == 2 && !m.live.empty()) {
        // A live cookie with a few bits changed: another salt, page or slot.
        return m.live.begin()->first ^ (1u << (in.Byte() % 32));
    }
    return in.U32();
}

void CheckListing(CookieJar jar, const Model& m) {
    UHandle list = nullptr;
    Expect(MCGetCookieList(jar, &list) == noErr, "MCGetCookieList");
    const uint32_t* w = reinterpret_cast<const uint32_t*>(*list);
    Expect(w[0] == m.live.size(), "listing count");
    Expect(AZGetHandleSize(list) == static_cast<int32_t>(4 + 4 * m.live.size()), "listing size");
    // The listing runs in order of index bits, not of whole cookie values, so the cookies are
    // keyed again by index. Three live cookies make 16 bytes: the count 3, then three cookies.
    std::map<uint32_t, uint32_t> byIndex;
    for (auto& kv : m.live) byIndex[kv.first & kCookieIndexMask] = kv.first;
    size_t k = 1;
    for (auto& kv : byIndex) Expect(w[k++] == kv.second, "listing order");
    AZDisposeHandle(list);
    // MCJarSize adds to the count it is given: from 3, with five live cookies, it must reach 8.
    int32_t count = 3;
    Expect(MCJarSize(jar, &count) == 0 && count == static_cast<int32_t>(3 + m.live.size()), "MCJarSize");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine(OnFatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Model m;
    m.infoSize = in.Byte() % 17;
    CookieJar jar = MCNewBigJar(m.infoSize);
    if (!jar) Fail("MCNewBigJar");
    // Keeps 12 bits; an input of 0x1000 masks to 0, which is replaced by 1 because an issued
    // cookie's salt bits must not be zero.
    uint32_t salt = in.U16() & 0xFFF;
    (*jar)->salt = salt ? salt : 1;
    int listings = 0;
    for (int op = 0; op < kMaxOps && in.More(); ++op) {
        switch (in.Byte() % 9) {
            case 0: {
                // Leaves the switch before any information bytes are read.
                if (m.live.size() >= kMaxLive) break;
                std::vector<uint8_t> info = InfoFrom(in, m.infoSize);
                uint32_t c = MCNewCookie(jar, info.data());
                Expect(c != 0 && (c >> kCookieSaltShift) != 0, "MCNewCookie");
                Expect(m.live.count(c) == 0, "cookie issued twice");
                m.Add(c, info);
                break;
            }
            case 1: {
                // Many at once, to cross page boundaries.
                size_t n = in.Byte() * 8u;
                // A cookie made with null information must read back as zeros.
                std::vector<uint8_t> zero(static_cast<size_t>(m.infoSize), 0);
                for (size_t i = 0; i < n && m.live.size() < kMaxLive; ++i) {
                    uint32_t c = MCNewCookie(jar, nullptr);
                    Expect(c != 0 && m.live.count(c) == 0, "MCNewCookie in bulk");
                    m.Add(c, zero);
                }
                break;
            }
            case 2: {
                uint32_t c = PickCookie(in, m);
                auto it = m.live.find(c);
                std::vector<uint8_t> out(static_cast<size_t>(m.infoSize), 0);
                int32_t r = MCDisposeCookie(jar, c, out.data());
                Expect(r == (it != m.live.end() ? 0 : 1), "MCDisposeCookie");
                // The information is compared before Remove, which erases the entry that the
                // iterator points to.
                if (it != m.live.end()) {
                    Expect(out == it->second, "MCDisposeCookie information");
                    m.Remove(c);
                }
                break;
            }
            case 3: {
                uint32_t c = PickCookie(in, m);
                // Read even for a dead cookie, where the set must fail and the model stays
                // unchanged.
                std::vector<uint8_t> info = InfoFrom(in, m.infoSize);
                auto it = m.live.find(c);
                Expect(MCSetCookieInfo(jar, c, info.data()) == (it != m.live.end() ? 0 : 1), "MCSetCookieInfo");
                if (it != m.live.end()) it->second = info;
                break;
            }
            case 4:
            case 5:
            case 6:
                CheckCookie(jar, m, PickCookie(in, m));
                break;
            case 7:
                if (listings++ < kMaxListings) CheckListing(jar, m);
                break;
            case 8: {
                // Many arbitrary values in one go.
                for (int i = 0; i < 32; ++i) CheckCookie(jar, m, in.U32());
                break;
            }
        }
    }
    for (auto& kv : m.live) CheckCookie(jar, m, kv.first);
    // Includes cookies disposed long ago, which must still be refused after their slots may have
    // been used again.
    for (size_t i = 0; i < m.issued.size() && i < 256; ++i) CheckCookie(jar, m, m.issued[i]);
    CheckListing(jar, m);
    MCDisposeJar(jar);
    return 0;
}
