// Link names (see LinkerName.h). A name object with its string is a
// pointer block of the application zone, so that records and VI records
// hold it by address; only the bucket heads live in the 'NAME' heap, whose
// first object they are.
#include "qvsource/loader/LinkerName.h"

#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "qvsource/loader/initlink.h"

namespace {
constexpr char kSrc[] = "linkperm";

// A name object and its string in one block: the string follows the
// object, its bucket kept in the two bytes after it so that the hash is
// taken once per name, and the whole folded hash in the four after those,
// so that a lookup passes the other names of a chain (which often share a
// long prefix) without comparing their strings.
LinkName* NewNameObject(ConstPStr name, int16_t bucket, uint32_t hash) {
    LinkName* n = reinterpret_cast<LinkName*>(AZNewPtr(static_cast<int32_t>(sizeof(LinkName)) + name[0] + 7));
    if (!n) return nullptr;
    n->next = nullptr;
    n->useCount = 0;
    n->name = reinterpret_cast<uint8_t*>(n + 1);
    memcpy(n->name, name, static_cast<size_t>(name[0]) + 1);
    memcpy(n->name + name[0] + 1, &bucket, 2);
    memcpy(n->name + name[0] + 3, &hash, 4);
    return n;
}

uint32_t FoldedHash(const LinkName* n) {
    uint32_t h;
    memcpy(&h, n->name + n->name[0] + 3, 4);
    return h;
}

uint8_t gEmpty[1] = {0};
ConstPStr OrEmpty(ConstPStr s) { return s ? s : gEmpty; }

// PStrCaseCmp and PStrHash(name, 1) inline, for the lookups that every
// link makes: the same ASCII folding (ToLower for the order, ToUpper for
// the hash), so the same order and the same buckets.
inline int32_t Lower(int32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
inline int32_t Upper(int32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

int32_t CaseCmp(ConstPStr a, ConstPStr b) {
    int32_t na = a[0], nb = b[0], n = na < nb ? na : nb;
    int32_t i = 1;
    // Names of a chain often share a long prefix: equal words fold alike.
    for (; i + 3 <= n; i += 4) {
        uint32_t x, y;
        memcpy(&x, a + i, 4);
        memcpy(&y, b + i, 4);
        if (x != y) break;
    }
    for (; i <= n; ++i) {
        if (a[i] == b[i]) continue;  // equal bytes fold alike
        int32_t x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return x - y;
    }
    return na - nb;
}

uint32_t CaseHash(ConstPStr s) {
    uint32_t h = 0;
    for (int32_t i = 1; i <= s[0]; ++i) {
        h = (h << 4) + static_cast<uint32_t>(Upper(s[i]));
        uint32_t g = h & 0xF0000000u;
        if (g) h = (h & 0x0FFFFFFFu) ^ ((g >> 24) & 0xF0);
    }
    return h;
}
}  // namespace

MgErr LinkName::SetName(ConstPStr spelling) {
    spelling = OrEmpty(spelling);
    if (spelling[0] != name[0] || CaseCmp(spelling, name) != 0) return mgArgErr;
    memcpy(name + 1, spelling + 1, spelling[0]);
    return noErr;
}

int16_t LinkNameHash(ConstPStr name) {
    return static_cast<int16_t>(CaseHash(OrEmpty(name)) % kLinkNameBuckets);
}

LinkName** LinkNameHeads() {
    ObjHeap heap = LinkNameHeap();
    return reinterpret_cast<LinkName**>(reinterpret_cast<uint8_t*>(*heap) + (*heap)->firstObject);
}

namespace {
// The name of a chain equal to name ignoring case, else null. Names that
// fold alike have the same folded hash, so only those are compared.
LinkName* FindInChain(LinkName* n, ConstPStr name, uint32_t hash) {
    for (; n; n = n->next) {
        if (FoldedHash(n) != hash || n->name[0] != name[0]) continue;
        ConstPStr have = n->name;
        // The same spelling, the usual case, needs no folding.
        if (memcmp(have + 1, name + 1, name[0]) == 0 || CaseCmp(have, name) == 0) return n;
    }
    return nullptr;
}
}  // namespace

LinkName* LinkNameFind(ConstPStr name) {
    name = OrEmpty(name);
    uint32_t hash = CaseHash(name);
    return FindInChain(LinkNameHeads()[hash % kLinkNameBuckets], name, hash);
}

int16_t LinkNameLookup(ConstPStr name, LinkName** out) {
    name = OrEmpty(name);
    uint32_t hash = CaseHash(name);
    int16_t bucket = static_cast<int16_t>(hash % kLinkNameBuckets);
    LinkName** link = &LinkNameHeads()[bucket];
    if (LinkName* have = FindInChain(*link, name, hash)) {
        *out = have;
        return bucket;
    }
    // A new name goes in the chain's order.
    while (*link && CaseCmp((*link)->name, name) < 0) link = &(*link)->next;
    LinkName* n = NewNameObject(name, bucket, hash);
    if (!n) {
        // Memory: the caller sees no name and answers its memory result.
        *out = nullptr;
        return bucket;
    }
    // The pointer block was had without touching the heap, so link still
    // points into the table.
    n->next = *link;
    *link = n;
    *out = n;
    return bucket;
}

int16_t LinkNameBucket(const LinkName* n) {
    int16_t b;
    memcpy(&b, n->name + n->name[0] + 1, 2);
    return b;
}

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
    AZDisposePtr(n);
}

void LinkNameFreeAll() {
    LinkName** heads = LinkNameHeads();
    for (int32_t b = 0; b < kLinkNameBuckets; ++b) {
        for (LinkName* n = heads[b]; n;) {
            LinkName* next = n->next;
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
