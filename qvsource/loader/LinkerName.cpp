// Link names (see LinkerName.h). A name object and its string are pointer
// blocks of the application zone, so that records and VI records hold them
// by address; only the bucket heads live in the 'NAME' heap, whose first
// object they are.
#include "qvsource/loader/LinkerName.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "qvsource/loader/initlink.h"

namespace {
constexpr char kSrc[] = "linkperm";

uint8_t* CopyName(ConstPStr name) {
    uint8_t* s = AZNewPtr(name[0] + 1);
    if (s) memcpy(s, name, static_cast<size_t>(name[0]) + 1);
    return s;
}

uint8_t gEmpty[1] = {0};
ConstPStr OrEmpty(ConstPStr s) { return s ? s : gEmpty; }
}  // namespace

MgErr LinkName::SetName(ConstPStr spelling) {
    spelling = OrEmpty(spelling);
    if (spelling[0] != name[0] || PStrCaseCmp(spelling, name) != 0) return mgArgErr;
    memcpy(name + 1, spelling + 1, spelling[0]);
    return noErr;
}

int16_t LinkNameHash(ConstPStr name) {
    return static_cast<int16_t>(PStrHash(OrEmpty(name), 1) % kLinkNameBuckets);
}

LinkName** LinkNameHeads() {
    ObjHeap heap = LinkNameHeap();
    return reinterpret_cast<LinkName**>(reinterpret_cast<uint8_t*>(*heap) + (*heap)->firstObject);
}

LinkName* LinkNameFind(ConstPStr name) {
    name = OrEmpty(name);
    for (LinkName* n = LinkNameHeads()[LinkNameHash(name)]; n; n = n->next) {
        int32_t c = PStrCaseCmp(n->name, name);
        if (c == 0) return n;
        if (c > 0) break;
    }
    return nullptr;
}

int16_t LinkNameLookup(ConstPStr name, LinkName** out) {
    name = OrEmpty(name);
    int16_t bucket = LinkNameHash(name);
    LinkName** link = &LinkNameHeads()[bucket];
    while (*link && PStrCaseCmp((*link)->name, name) < 0) link = &(*link)->next;
    if (*link && PStrCaseCmp((*link)->name, name) == 0) {
        *out = *link;
        return bucket;
    }
    LinkName* n = reinterpret_cast<LinkName*>(AZNewPtr(sizeof(LinkName)));
    uint8_t* s = n ? CopyName(name) : nullptr;
    if (!s) {
        // Memory: the caller sees no name and answers its memory result.
        if (n) AZDisposePtr(n);
        *out = nullptr;
        return bucket;
    }
    n->name = s;
    n->useCount = 0;
    // The pointer blocks were had without touching the heap, so link still
    // points into the table.
    n->next = *link;
    *link = n;
    *out = n;
    return bucket;
}

int16_t LinkNameBucket(const LinkName* n) { return LinkNameHash(n->name); }

void LinkNameHold(LinkName* n) { ++n->useCount; }

void LinkNameDrop(LinkName* n) {
    if (n->useCount > 0) --n->useCount;
    if (n->useCount == 0) LinkNameRelease(n);
}

void LinkNameRelease(LinkName* n) {
    if (n->useCount != 0) {
        DBAssert(kSrc, __LINE__, "LinkNameRelease: name still in use", kEmptyCtx);
        return;
    }
    LinkName** link = &LinkNameHeads()[LinkNameBucket(n)];
    while (*link && *link != n) link = &(*link)->next;
    if (*link) *link = n->next;
    AZDisposePtr(n->name);
    AZDisposePtr(n);
}

void LinkNameFreeAll() {
    LinkName** heads = LinkNameHeads();
    for (int32_t b = 0; b < kLinkNameBuckets; ++b) {
        for (LinkName* n = heads[b]; n;) {
            LinkName* next = n->next;
            AZDisposePtr(n->name);
            AZDisposePtr(n);
            n = next;
        }
        heads[b] = nullptr;
    }
}

HeldLinkName::HeldLinkName(ConstPStr name) {
    bucket_ = LinkNameLookup(name, &name_);
    if (name_) LinkNameHold(name_);
}

HeldLinkName::HeldLinkName(LinkName* n) : name_(n) {
    if (n) {
        bucket_ = LinkNameBucket(n);
        LinkNameHold(n);
    }
}

HeldLinkName::~HeldLinkName() {
    if (name_) LinkNameDrop(name_);
}
