// What the linker's own files share beyond linker.h: exact and matching
// public searches, type cells, and the walk over an owner's clones.
#pragma once
#include <functional>

#include "mgsource/diag.h"
#include "mgsource/sort.h"
#include "mgsource/threads.h"
#include "qvsource/loader/linker.h"

// The linker takes no lock: it runs on the main thread only, which debug
// builds check at the operations other parts call.
inline void LinkOnMainThread(const char* op) {
#ifndef NDEBUG
    if (!ThIsRootThread()) {
        DevAssertSite site("linker", __LINE__, kEmptyCtx, 0);
        DevAssert(&site, "%s: not on the main thread", op);
    }
#else
    (void)op;
#endif
}

// The public of exactly that class, or 0.
int32_t LinkFindPublicExact(int16_t bucket, uint32_t classIndex, const LinkName* name);
// The public a reference of that class binds to: one of its own class
// first, else one whose class matches (QVIN against QVPR and POLY); 0.
int32_t LinkFindTarget(int16_t bucket, uint32_t refClass, const LinkName* name);
// A copy of the TD in a new type cell, or 0 when out of memory.
uint32_t LinkNewTypeCell(const TD* type);
// Calls fn with the owner public's object word set to each of its clones
// in turn (a VIDS public's clone list), and restores the word. Only the
// first `limit` clones when limit is not negative: a clone made while the
// owner itself was patched got its links when it was made.
void LinkForEachClone(int32_t owner, const std::function<void()>& fn, int32_t limit = -1);
// The number of clones the owner public lists (0 for other publics).
int32_t LinkCloneCount(int32_t owner);
// The unpatch method on each clone of the reference's owner, then on the
// owner.
void LinkUnpatchWith(LinkUnpatchProc unpatch, int32_t ref, int32_t entry);
// Forgets the chains' tails and last publics (the record buckets were
// cleared), and the last public of a chain, 0 when it has none.
void LinkBucketTailsReset();
int32_t LinkBucketLastPublic(int16_t bucket);
int32_t LinkBucketTail(int16_t bucket);
// The owner public of a reference (0 when detached).
inline int32_t LinkOwnerOf(int32_t ref) { return static_cast<int32_t>(LinkRec(ref)->object); }
// Calls fn with each place of the reference: all (entry < 0), or the one
// entry. The list is read again for each place (a patch may move the heap).
template <class Fn>
void LinkForEachPlace(int32_t ref, int32_t entry, Fn fn) {
    const ObjListHead* l = LinkRecList(LinkRec(ref));
    if (!l) return;
    int32_t from = entry < 0 ? 0 : entry, to = entry < 0 ? l->count : entry + 1;
    if (to > l->count) return;
    for (int32_t k = from; k < to; ++k) fn(LinkRecList(LinkRec(ref))->items[k]);
}
