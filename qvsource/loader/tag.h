// Tags: the installed tag list (names a library installs, which compiled
// code asks about from any thread) and a VI's own tags (named variant
// values with a flags word, read from the VI's "VITS" resource).
#pragma once
#include <cstddef>

#include "mgsource/genlist.h"
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

struct QvVariant;

// ---- the installed tag list ----

struct KpzTagListHeader {
    uint32_t count;
    uint32_t unused;
    uint32_t installed;  // 1 after each install
};
#pragma pack(push, 2)
struct KpzTagEntry {
    LStrHandle name;
    uint32_t word4;  // -1 on install
    uint32_t word8;  // -1 on install
    uint8_t flags[2];  // copied from the source
    uint8_t more[4];
};
#pragma pack(pop)
static_assert(sizeof(KpzTagListHeader) == 12);
static_assert(offsetof(KpzTagListHeader, installed) == 8);
static_assert(sizeof(KpzTagEntry) == 18);
static_assert(offsetof(KpzTagEntry, word4) == 4 && offsetof(KpzTagEntry, word8) == 8 &&
              offsetof(KpzTagEntry, flags) == 12 && offsetof(KpzTagEntry, more) == 14);

extern "C" {
// Replaces the installed list by the source's names and flag bytes (a null
// source empties it). 0; 2 out of memory; 1 for a source whose count its
// handle cannot hold.
MgErr InstallKpzTagList(UHandle source);
// Callback slot 588: 1 when the name equals an installed one ignoring case.
int32_t IsKpzTag(LStrHandle name);
}
// Engine exit: the names, the list and its mutex go.
void DisposeKpzTagList();

// ---- a VI's tags ----

// What Set throws when it cannot allocate (2) or copy a new value.
struct VITagError {
    MgErr err;
};

class VITagList {
  public:
    VITagList() = default;
    // 0, or the error of copying an existing entry's value (the old value
    // stays). Throws VITagError otherwise.
    MgErr Set(LStrHandle name, const uint32_t* flags, const QvVariant* value, QvVariant** oldValue);
    Bool32 SetFlags(LStrHandle name, uint32_t flags);
    MgErr Get(LStrHandle name, Bool32* found, uint32_t* flags, QvVariant** value) const;
    Bool32 Remove(LStrHandle name, uint32_t* flags, QvVariant** value);
    // Frees every entry and the list; the number freed.
    int32_t Clear();
    int32_t Count() const;
    // The saved form: count, then per tag its name length and name, its
    // data length and a flattened variant (big-endian). 0, or 3 for a
    // malformed or cut form (the tags read before stay), 2 out of memory.
    MgErr ReadSaved(const uint8_t** cursor, int32_t* remaining, uint32_t flags);
    GenericList list = nullptr;

  private:
    int32_t Find(LStrHandle name) const;
};
static_assert(sizeof(VITagList) == 4);

// The member tag store at the record's +208: a list of member records, each
// holding a VITagList.
int32_t SetFlagsInMembers(VIHandle vi, LStrHandle name, uint32_t flags);
// Clears and frees both stores of the record.
void DisposeVITags(VIHandle vi);
// Reads the VI's "VITS" resource from its open resource file into its tag
// list: 0 (also without the file or the resource), else the read's error.
MgErr LoadVITags(VIHandle vi);
// A count word of an older VI written in the wrong byte order, put right.
void FixOldTagCount(uint8_t* data, int32_t size);

inline VITagList* VITagsOf(Instrument* v) { return reinterpret_cast<VITagList*>(&v->tags); }
