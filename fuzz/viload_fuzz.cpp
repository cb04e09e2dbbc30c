// VI files from outside: the input is a resource file, opened as an image
// in memory, and the VI its first "RSID" resource names (else "x.vi") is
// loaded without its code (load flag 0x2000) against a fresh linker. A VI
// that loads is listed and then closed; after each input nothing may be
// left: no VI listed, no public, no link name, the tables whole
// (LinkCheck). A first byte of 0xA5 makes the rest a saved tag list, read
// into a VI tag list and cleared.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "platform/lowregion.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/loader/LinkerName.h"
#include "qvsource/loader/initlink.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/load.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/tag.h"

const char* const kFuzzModel = "viload";

namespace {

constexpr uint8_t kTagsMark = 0xA5;

void Tags(const uint8_t* data, size_t size) {
    VITagList l;
    const uint8_t* cur = data;
    int32_t left = static_cast<int32_t>(size);
    MgErr err = l.ReadSaved(&cur, &left, 0);
    Expect(err == noErr || err == 3 || err == mFullErr, "ReadSaved error");
    Expect(left >= 0 && cur + left == data + size, "ReadSaved cursor");
    l.Clear();
}

void Load(const uint8_t* data, size_t size) {
    UHandle image = AZNewHandle(static_cast<int32_t>(size));
    Expect(image != nullptr, "no image");
    memcpy(*image, data, size);
    RsrcRefnum r = 0;
    ResType type = 0, creator = 0;
    if (ROpenFileEx(nullptr, kRsrcReadOnly, &r, &type, &creator, image, kRsrcImageResource) != noErr) {
        AZDisposeHandle(image);
        return;
    }
    uint8_t name[256] = {4, 'x', '.', 'v', 'i'};
    UHandle rsid = nullptr;
    if (RGetInd(r, MemTag("RSID"), 1, &rsid) == noErr && rsid) {
        int32_t id;
        ResType t;
        uint8_t n[256];
        if (RGetInfo(rsid, &id, &t, n) == noErr && n[0]) memcpy(name, n, n[0] + 1u);
    }
    VIHandle vi = nullptr;
    int32_t v = LoadInstrument(FEmptyPath(nullptr), kLoadWithoutCode, name, r, &vi, 0);
    Expect((v == 0) == (vi == nullptr), "verdict and VI disagree");
    if (vi) {
        Expect(v == kFileFoundAtPath, "verdict of a loaded VI");
        Expect((*vi)->rsrcFile == 0, "the file stayed open");
        Expect((*vi)->code == nullptr, "code loaded");
        if ((*vi)->kind != 0 && (*vi)->kind != kVIKindLinkless) Expect(IsLoadedVI(vi), "not listed");
        if (IsLoadedVI(vi))
            CloseInstrument(vi, 0);
        else
            DisposeInstrument(vi, 1);
    }
    Expect(LoadedVIListHead() == nullptr, "a VI left listed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        // Data spaces are blocks of the low region, as on the board.
        Expect(LowRegionInit(), "no low region");
        FuzzStartEngine(OnFatal);
        // What a TD from the file asks for is bounded as the board's memory is.
        MemSetAllocator(&kBoardAllocator);
        Expect(RInit() == noErr, "RInit");
        InitQvVariants();
        LinkerPreAlloc(1);
        return true;
    }();
    (void)started;
    if (size > 0 && data[0] == kTagsMark) {
        Tags(data + 1, size - 1);
        return 0;
    }
    Expect(LinkerInit() == noErr, "LinkerInit");
    Load(data, size);
    const char* broken = nullptr;
    if (LinkCheck(&broken)) Fail(broken);
    const LinkTableHeader* t = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable());
    if (t->freeCount != t->capacity - 1) {
        for (int32_t i = 1; i < t->capacity; ++i) {
            const LinkRecord* rec = LinkRec(i);
            if (rec->flags == 0 || rec->flags == kLinkFreeFlags) continue;
            const uint8_t* n = rec->name ? rec->name->name : nullptr;
            fprintf(stderr, "record %ld: flags 0x%lx class %s name %.*s\n", static_cast<long>(i),
                    static_cast<unsigned long>(rec->flags), LinkClassCode(LinkRecClass(rec)) ? "" : "?", n ? n[0] : 0,
                    n ? reinterpret_cast<const char*>(n + 1) : "");
        }
        Fail("records left");
    }
    for (int32_t b = 0; b < kLinkNameBuckets; ++b) Expect(LinkNameHeads()[b] == nullptr, "names left");
    LinkerExit();
    return 0;
}
