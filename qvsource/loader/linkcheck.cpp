// LinkCheck (see linker.h): the rules the linker's tables keep between
// operations, checked from scratch: the header and the free records; the
// record chains (acyclic, each in its name's bucket, publics first, only
// waiting references); the bound and owned lists (each reference once);
// name use counts against their holders (records and loaded VIs); the name
// chains (sorted, unique); and the objects of both heaps (each live and
// held by exactly one record, none left over).
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "qvsource/loader/linker.h"
#include "qvsource/loader/linkerint.h"
#include "qvsource/loader/loaderhooks.h"
#include "qvsource/loader/objlist.h"

namespace {

// OHForEachObject's callback gets no context argument, so ObjectsOf lends its vector through this
// pointer for the length of one walk. Two walks must not overlap.
std::vector<uint32_t>* gObjects;

int32_t NoteObject(ObjHeap, uint32_t offset) {
    gObjects->push_back(offset);
    return 0;
}

std::vector<uint32_t> ObjectsOf(ObjHeap heap) {
    std::vector<uint32_t> out;
    gObjects = &out;
    OHForEachObject(heap, NoteObject);
    gObjects = nullptr;
    return out;
}

// The checks build on each other: Header sets the capacity that bounds every later index, and
// Chains fills the counts that Records reads.
struct Checker {
    const char* why = nullptr;
    int32_t capacity = 0;

    // Keeps the first reason, and returns false so that a check can fail and leave in one
    // statement.
    bool Fail(const char* w) {
        if (!why) why = w;
        return false;
    }
    // Record 0 is the header and index 0 ends the lists, so usable indexes run from 1 to capacity
    // - 1.
    bool Valid(int32_t i) const { return i > 0 && i < capacity; }

    bool Header() {
        UHandle t = LinkRecordTable();
        const LinkTableHeader* h = reinterpret_cast<const LinkTableHeader*>(*t);
        capacity = h->capacity;
        if (h->flags != kLinkHeaderFlags || memcmp(h->mark, " LINKER ", 8) != 0) return Fail("header record");
        // The handle may be larger than the capacity asks for; the loop below then wants the flags
        // of the surplus records to be zero.
        if (AZGetHandleSize(t) < capacity * static_cast<int32_t>(sizeof(LinkRecord))) return Fail("table size and capacity");
        for (int32_t i = capacity; i < AZGetHandleSize(t) / static_cast<int32_t>(sizeof(LinkRecord)); ++i)
            if (LinkRec(i)->flags) return Fail("a record past the capacity");
        int32_t free = 0;
        for (int32_t i = 1; i < capacity; ++i) {
            const LinkRecord* r = LinkRec(i);
            // A record is either free, with words 1 to 11 all zero, or of a known class with
            // exactly one of the public and reference bits. Comparing the two bit tests for
            // equality catches both set as well as neither set.
            if (r->flags == kLinkFreeFlags) {
                ++free;
                const uint32_t* w = reinterpret_cast<const uint32_t*>(r);
                for (int k = 1; k < 12; ++k)
                    if (w[k]) return Fail("a free record with words set");
            } else if (LinkRecClass(r) >= kLinkClassCount ||
                       ((r->flags & kLinkPublic) != 0) == ((r->flags & kLinkReference) != 0)) {
                return Fail("a record neither free, public nor reference");
            }
        }
        if (free != h->freeCount) return Fail("free count");
        // The hint is 0 exactly when no record is free; otherwise it must name a record that is
        // free.
        if (free == 0 ? h->hint != 0 : (!Valid(h->hint) || LinkRec(h->hint)->flags != kLinkFreeFlags))
            return Fail("hint");
        return true;
    }

    // Follows each bucket's chain and counts in inChain how often a record was met. Records later
    // uses this to tell waiting references and publics from bound references, which stand in no
    // chain.
    bool Chains(std::vector<int32_t>& inChain) {
        const int32_t* buckets = LinkRecordBuckets();
        for (int16_t b = 0; b < kLinkNameBuckets; ++b) {
            bool refs = false;
            int32_t steps = 0, last = 0, lastPublic = 0;
            // The step sets last before it moves i on, so last ends as the chain's final record,
            // or 0 for an empty chain.
            for (int32_t i = buckets[b]; i; last = i, i = LinkRec(i)->chain) {
                // The index is tested before the record is read, and the step limit bounds the
                // walk whatever the links hold.
                if (!Valid(i) || ++steps > capacity) return Fail("a chain leaves the table or loops");
                const LinkRecord* r = LinkRec(i);
                if (r->flags == kLinkFreeFlags || !r->name) return Fail("a free record in a chain");
                // A count that was not zero means the record was met before, in this chain or in
                // an earlier bucket's.
                if (inChain[i]++) return Fail("a record in two chains");
                if (LinkNameBucket(r->name) != b) return Fail("a record in another name's bucket");
                if (LinkRecIsRef(r)) {
                    refs = true;
                    // A bound reference uses its chain field for the index of its public, so
                    // following it from here would leave the chain.
                    if (!(r->flags & kLinkUnresolved)) return Fail("a bound reference in a chain");
                } else if (refs) {
                    return Fail("a public behind a reference in a chain");
                } else {
                    lastPublic = i;
                }
            }
            // For a chain of publics 5 and 9 and waiting reference 12 the noted tail must be 12
            // and the last public 9. Both are 0 when the bucket is empty.
            if (LinkBucketTail(b) != last || LinkBucketLastPublic(b) != lastPublic)
                return Fail("a chain's noted tail or last public");
        }
        return true;
    }

    // A list threaded through `field` from head: each member once, all
    // satisfying ok; their count.
    template <class Ok>
    bool Walk(int32_t head, int32_t LinkRecord::*field, std::vector<int32_t>& seen, Ok ok, const char* what) {
        // The caller passes the same seen vector for every public, so a reference that stands in
        // two publics' lists fails at the second one.
        int32_t steps = 0;
        for (int32_t i = head; i; i = LinkRec(i)->*field) {
            if (!Valid(i) || ++steps > capacity) return Fail(what);
            if (seen[i]++ || !ok(i)) return Fail(what);
        }
        return true;
    }

    bool Records(const std::vector<int32_t>& inChain) {
        // The first pass walks the lists of each public and counts their members; the second asks
        // of each reference whether it was counted where its state says it should be. On a public,
        // bound and owned are list heads; on a reference they link to the next member.
        std::vector<int32_t> inBound(capacity), inOwned(capacity);
        for (int32_t i = 1; i < capacity; ++i) {
            const LinkRecord* r = LinkRec(i);
            if (!LinkRecIsPublic(r)) continue;
            if (!inChain[i]) return Fail("a public in no chain");
            const LinkClassRow* row = LinkClassAt(LinkRecClass(r));
            // A public must have a clone list exactly when its class row carries kLinkKeepsClones.
            if (((row->flags & kLinkKeepsClones) != 0) != (r->list != 0)) return Fail("a clone list on a public of another class than VIDS");
            if (!Walk(r->bound, &LinkRecord::bound, inBound,
                      [&](int32_t k) { return LinkRecIsRef(LinkRec(k)) && LinkRec(k)->chain == i; }, "bound list"))
                return false;
            if (!Walk(r->owned, &LinkRecord::owned, inOwned,
                      [&](int32_t k) { return LinkRecIsRef(LinkRec(k)) && LinkOwnerOf(k) == i; }, "owned list"))
                return false;
        }
        for (int32_t i = 1; i < capacity; ++i) {
            const LinkRecord* r = LinkRec(i);
            if (!LinkRecIsRef(r)) continue;
            if (!r->list) return Fail("a reference without places");
            if (inOwned[i] != 1) return Fail("a reference not in its owner's list");
            if (r->flags & kLinkUnresolved) {
                if (!inChain[i] || inBound[i]) return Fail("a waiting reference out of its chain");
            } else {
                int32_t p = r->chain;
                // The count of 1 shows that the reference is in some bound list, and the test made
                // during that walk ties the list to the public named by its chain field.
                if (!Valid(p) || !LinkRecIsPublic(LinkRec(p)) || inBound[i] != 1) return Fail("a bound reference not in its public's list");
                // Names are compared by pointer, which is enough because Names lets no name stand
                // twice in a bucket.
                if (LinkRec(p)->name != r->name || !LinkClassesMatch(LinkRecClass(r), LinkRecClass(LinkRec(p))))
                    return Fail("a reference bound to a public of another name or class");
            }
        }
        return true;
    }

    bool Names() {
        // Counts the holders of each name afresh. A name used by one public, two references and
        // one loaded VI must have a use count of 4.
        std::map<const LinkName*, uint32_t> holders;
        for (int32_t i = 1; i < capacity; ++i)
            if (LinkRec(i)->flags != kLinkFreeFlags) ++holders[LinkRec(i)->name];
        int32_t steps = 0;
        for (VIHandle vi = LoadedVIListHead(); vi; vi = (*vi)->nextLoaded) {
            // No capacity limits this list, so a length past 100000 is taken as a loop.
            if (++steps > 100000) return Fail("the loaded-VI list loops");
            if ((*vi)->linkName) ++holders[static_cast<const LinkName*>((*vi)->linkName)];
        }
        size_t named = 0;
        LinkName** heads = LinkNameHeads();
        for (int16_t b = 0; b < kLinkNameBuckets; ++b) {
            const LinkName* prev = nullptr;
            for (const LinkName* n = heads[b]; n; prev = n, n = n->next) {
                if (LinkNameBucket(n) != b) return Fail("a name in another bucket");
                // Names must rise strictly, so equal neighbours fail too. This also ends a looping
                // chain, as a loop has to step back or stay somewhere.
                if (prev && PStrCaseCmp(prev->name, n->name) >= 0) return Fail("a name chain out of order or doubled");
                // A name without holders may stay in the table as long as its use count is 0.
                auto it = holders.find(n);
                uint32_t held = it == holders.end() ? 0 : it->second;
                if (n->useCount != held) return Fail("a use count other than its holders");
                if (held) ++named;
            }
        }
        // named counts the held names that were found in the buckets. Fewer than holders means
        // that some record or VI points to a name outside the table; a record with a null name
        // shows up here too.
        if (named != holders.size()) return Fail("a record holds a name the table has not");
        return true;
    }

    // Each object of the heap held by exactly one word of `words`, except
    // `skip`; every word names a live object.
    bool Objects(ObjHeap heap, const std::vector<uint32_t>& words, uint32_t skip, const char* what) {
        // Compares both ways: an object counted 0 times is left over and one counted twice is
        // shared, while a word that matches no live object is dead. The skipped object is not
        // entered as live, so a word naming it fails as well.
        std::multiset<uint32_t> held(words.begin(), words.end());
        std::set<uint32_t> live;
        for (uint32_t o : ObjectsOf(heap)) {
            if (o == skip) continue;
            live.insert(o);
            if (held.count(o) != 1) return Fail(what);
        }
        for (uint32_t w : words)
            if (!live.count(w)) return Fail(what);
        return true;
    }

    bool Heaps() {
        std::vector<uint32_t> lists, types;
        for (int32_t i = 1; i < capacity; ++i) {
            const LinkRecord* r = LinkRec(i);
            if (r->list) lists.push_back(r->list);
            if (r->type) types.push_back(r->type);
        }
        if (!Objects(LinkListHeap(), lists, 0, "an offset or clone list that is dead, shared or left over")) return false;
        // The heap's first object is held by no record's type word, so it is passed as the one to
        // skip.
        if (!Objects(LinkNameHeap(), types, (*LinkNameHeap())->firstObject, "a type cell that is dead, shared or left over"))
            return false;
        for (int32_t i = 1; i < capacity; ++i) {
            // On a public the list field holds a clone list, so the test for doubled places is
            // made on references alone.
            const ObjListHead* l = LinkRecIsRef(LinkRec(i)) ? LinkRecList(LinkRec(i)) : nullptr;
            if (!l) continue;
            // A set drops duplicates: the places 16, 40, 16 with count 3 leave a set of 2, which
            // gives the double away.
            std::set<uint32_t> places(l->items, l->items + l->count);
            if (l->count < 0 || places.size() != static_cast<size_t>(l->count)) return Fail("a place twice in a list");
        }
        return true;
    }
};

}  // namespace

int32_t LinkCheck(const char** why) {
    Checker c;
    // With no record table Header is not run and no reason is set, which is how the branch below
    // knows to answer "no linker".
    bool ok = LinkRecordTable() && c.Header();
    if (ok) {
        std::vector<int32_t> inChain(c.capacity);
        // The order is needed, and && stops at the first failure: Records and the later checks
        // follow indexes that Header and Chains must have passed first.
        ok = c.Chains(inChain) && c.Records(inChain) && c.Names() && c.Heaps();
    } else if (!c.why) {
        c.why = "no linker";
    }
    // Null when every rule held, so a caller can pass the same variable again without clearing it.
    if (why) *why = c.why;
    return ok ? 0 : 1;
}
