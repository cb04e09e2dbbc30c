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
#include "qvsource/data/dataops.h"
#include "qvsource/exec/dssetup.h"
#include "qvsource/loader/initlink_seam.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linksup.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/objlist.h"
#include "tests/tdbuild.h"

const char* const kFuzzModel = "linkinfo";

namespace {

constexpr uint8_t kControlMark = 0xC5;
constexpr int kControlBytes = 9;
constexpr int32_t kCalleeSlots = 4;
constexpr int32_t kOwnerSlots = 8;

uint8_t gAnswers[8];
uint32_t gNextObject;

struct World {
    VIHandle vi = nullptr;
    UHandle map = nullptr;
};

tdb::B MapOf(int32_t slots) {
    using namespace tdb;
    std::vector<B> elems{Opaque(kDataSpaceHeaderSize, 4)};
    for (int32_t k = 0; k < slots; ++k) elems.push_back(U32());
    for (B e : {Str(), I32()}) {
        e[3] |= kTDDefaultFlag | kTDEmptyDefaultFlag;
        elems.push_back(e);
    }
    return Clu(elems);
}

uint8_t* Name(const char* s) {
    static uint8_t buf[256];
    buf[0] = static_cast<uint8_t>(strlen(s));
    memcpy(buf + 1, s, buf[0]);
    return buf;
}

World MakeVI(const char* name, int32_t slots, bool reentrant) {
    World w;
    tdb::B map = MapOf(slots);
    w.map = DSNewHandle(static_cast<int32_t>(map.size()));
    Expect(w.map != nullptr, "no map");
    memcpy(*w.map, map.data(), map.size());
    DSHandle ds = reinterpret_cast<DSHandle>(NewDataSpaceFromFlat(&w.map, nullptr, 0));
    Expect(ds != nullptr, "no data space");
    w.vi = reinterpret_cast<VIHandle>(AZNewHClr(kInstrumentSize));
    (*w.vi)->dataSpace = ds;
    (*w.vi)->dsTypeMap = w.map;
    (*w.vi)->flags = reentrant ? kVIReentrant : 0;
    (*w.vi)->kind = 2;
    (*w.vi)->code = AZNewHandle(4);
    (*ds)->vi = w.vi;
    InitVIDataSpace(ds);
    LinkName* n = nullptr;
    LinkNameLookup(Name(name), &n);
    Expect(n != nullptr, "no name");
    LinkNameHold(n);
    (*w.vi)->linkName = n;
    return w;
}

void DisposeVI(World& w) {
    DisposeVIDataSpace((*w.vi)->dataSpace, 0);
    LinkNameDrop(static_cast<LinkName*>((*w.vi)->linkName));
    AZDisposeHandle((*w.vi)->code);
    AZDisposeHandle(reinterpret_cast<UHandle>(w.vi));
    DSDisposeHandle(w.map);
}

template <uint32_t kRow>
int32_t FuzzLoad(ConstPStr name, Path, Path, uint32_t, const TD* td, int32_t) {
    uint8_t a = gAnswers[PStrHash(name, 1) % 8];
    if (a & 0x80) LinkAddRef(gNextObject++, name, td, LinkClassCode(kRow), 0);
    static const int32_t kAnswers[] = {0, 1, 2, 5, 6, 7, 0, 1};
    return kAnswers[a & 7];
}

template <uint32_t... kRows>
void InstallLoads(std::integer_sequence<uint32_t, kRows...>) {
    ((kRows == kLinkVIDS ? void() : LinkSetClassMethods(kRows, nullptr, FuzzLoad<kRows>, nullptr)), ...);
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

    World callees[4];
    const char* names[] = {"a.vi", "b.vi", "c.vi", "d.vi"};
    for (int i = 0; i < 4; ++i) {
        callees[i] = MakeVI(names[i], kCalleeSlots, (reentrant >> i) & 1);
        Expect(LinkAddRef(reinterpret_cast<uint32_t>((*callees[i].vi)->dataSpace), Name(names[i]), nullptr,
                          MemTag("VIDS"), 0) == 0,
               "callee public");
    }
    World owner = MakeVI("owner.vi", kOwnerSlots, false);
    VIHandle list = nullptr;
    for (World* w : {&owner, &callees[3], &callees[2], &callees[1], &callees[0]}) {
        (*w->vi)->nextLoaded = list;
        list = w->vi;
    }
    LoaderHooksSetLoadedVIs(list);

    UHandle h = AZNewHandle(static_cast<int32_t>(streamSize));
    Expect(h != nullptr, "no handle");
    if (streamSize) memcpy(*h, data, streamSize);
    int32_t why = -1;
    LinkLoadInfo(reinterpret_cast<uint32_t>((*owner.vi)->dataSpace), h, nullptr, &why);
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
    DisposeVI(owner);
    for (World& w : callees) DisposeVI(w);
    for (int32_t b = 0; b < kLinkNameBuckets; ++b) Expect(LinkNameHeads()[b] == nullptr, "names left");
    LinkerExit();
    return 0;
}
