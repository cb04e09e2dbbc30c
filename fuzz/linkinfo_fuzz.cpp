// Link-information streams from outside, read by LinkLoadInfo against a
// small loaded world: four callee VIs "a.vi" to "d.vi" with their data-space
// publics (data spaces from real type maps, the VIDS class methods as they
// are), and a caller data space that owns the stream. The input is the
// stream; when its last byte is 0xC5, the nine bytes before it choose which
// callees are reentrant (bits 0-3 of the first) and what the load methods
// of the other classes answer (eight answers by the name's hash; bit 7 of
// an answer makes the public first). After each input the tables must hold
// together (LinkCheck), and removing every public must empty them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "platform/lowregion.h"
#include "qvsource/loader/initlink_seam.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linksup.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/objlist.h"
#include "tests/linkvi.h"

const char* const kFuzzModel = "linkinfo";

namespace {

constexpr uint8_t kControlMark = 0xC5;
constexpr int kControlBytes = 9;
constexpr int32_t kCalleeSlots = 4;
constexpr int32_t kOwnerSlots = 8;

uint8_t gAnswers[8];
uint32_t gNextObject;

uint8_t* Name(const char* s) {
    static uint8_t buf[256];
    buf[0] = static_cast<uint8_t>(strlen(s));
    memcpy(buf + 1, s, buf[0]);
    return buf;
}

template <uint32_t kRow>
int32_t FuzzLoad(ConstPStr name, Path, Path, uint32_t, const TD* td, int32_t) {
    uint8_t a = gAnswers[PStrHash(name, 1) % 8];
    if (a & 0x80) LinkAddRef(gNextObject++, name, td, LinkClassCode(kRow), 0);
    static const int32_t kAnswers[] = {0, 1, 2, 5, 6, 7, 0, 1};
    return kAnswers[a & 7];
}

// The loads' objects are stand-ins: no class's own methods may patch,
// unpatch or tear them down.
void NoPatch(int32_t, int32_t, int32_t) {}
void NoUnpatch(int32_t, int32_t) {}

template <uint32_t... kRows>
void InstallLoads(std::integer_sequence<uint32_t, kRows...>) {
    ((kRows == kLinkVIDS ? void() : LinkSetClassMethods(kRows, NoPatch, FuzzLoad<kRows>, NoUnpatch)), ...);
}

int32_t FirstPublic() {
    int32_t cap = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable())->capacity;
    for (int32_t i = 1; i < cap; ++i)
        if (LinkRecIsPublic(LinkRec(i))) return i;
    return 0;
}

// Clones whose slot was written over (two owners sharing one data space)
// are the requester's to dispose, as the VI server disposes its own.
void DisposeListedClones() {
    int32_t cap = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable())->capacity;
    for (int32_t i = 1; i < cap; ++i) {
        const LinkRecord* r = LinkRec(i);
        if (!LinkRecIsPublic(r) || LinkRecClass(r) != kLinkVIDS) continue;
        while (const ObjListHead* l = LinkRecList(LinkRec(i))) {
            if (l->count == 0) break;
            DisposeClonedDataSpace(reinterpret_cast<DSHandle>(l->items[l->count - 1]), i);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        // Data spaces are blocks of the low region, as on the board.
        Expect(LowRegionInit(), "no low region");
        FuzzStartEngine(OnFatal);
        LinkerPreAlloc(1);
        return true;
    }();
    (void)started;
    size_t streamSize = size;
    uint8_t reentrant = 0;
    memset(gAnswers, 0, sizeof gAnswers);
    if (size > kControlBytes && data[size - 1] == kControlMark) {
        streamSize = size - 1 - kControlBytes;
        reentrant = data[streamSize];
        memcpy(gAnswers, data + streamSize + 1, 8);
    }
    gNextObject = 0x1000;
    Expect(LinkerInit() == noErr, "LinkerInit");
    InstallLoads(std::make_integer_sequence<uint32_t, kLinkClassCount>{});
    LinkSetIdleTearDown([](int32_t, uint32_t) {});

    VIHandle callees[4];
    const char* names[] = {"a.vi", "b.vi", "c.vi", "d.vi"};
    for (int i = 0; i < 4; ++i) {
        callees[i] = linkvi::MakeVI(names[i], kCalleeSlots, 0, (reentrant >> i) & 1);
        Expect(callees[i] != nullptr, "no callee");
        Expect(LinkAddRef(reinterpret_cast<uint32_t>((*callees[i])->dataSpace), Name(names[i]), nullptr,
                          MemTag("VIDS"), 0) == 0,
               "callee public");
    }
    VIHandle owner = linkvi::MakeVI("owner.vi", kOwnerSlots, 0, false);
    Expect(owner != nullptr, "no owner");
    VIHandle list = nullptr;
    for (VIHandle vi : {owner, callees[3], callees[2], callees[1], callees[0]}) {
        (*vi)->nextLoaded = list;
        list = vi;
    }
    LoaderHooksSetLoadedVIs(list);

    UHandle h = AZNewHandle(static_cast<int32_t>(streamSize));
    Expect(h != nullptr, "no handle");
    if (streamSize) memcpy(*h, data, streamSize);
    int32_t why = -1;
    LinkLoadInfo(reinterpret_cast<uint32_t>((*owner)->dataSpace), h, nullptr, &why);
    AZDisposeHandle(h);
    Expect(why != kLinkInfoMemory, "out of memory");

    const char* broken = nullptr;
    if (LinkCheck(&broken)) Fail(broken);
    DisposeListedClones();
    for (int32_t pub; (pub = FirstPublic());) LinkUnlinkPublic(pub, LinkNameBucket(LinkRec(pub)->name));
    const LinkTableHeader* t = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable());
    Expect(t->freeCount == t->capacity - 1, "records left after every public went");
    if (LinkCheck(&broken)) Fail(broken);

    LoaderHooksSetLoadedVIs(nullptr);
    linkvi::DisposeVI(owner);
    for (VIHandle vi : callees) linkvi::DisposeVI(vi);
    for (int32_t b = 0; b < kLinkNameBuckets; ++b) Expect(LinkNameHeads()[b] == nullptr, "names left");
    LinkerExit();
    return 0;
}
