// Link names: every distinct name that a link record or a VI record holds,
// interned once (names are equal when they compare equal ignoring case) in
// a table of 751 buckets, each a chain kept in ascending PStrCaseCmp order.
// The bucket heads are the first object of the linker's 'NAME' heap.
#pragma once
#include "mgsource/mgtypes.h"

constexpr int32_t kLinkNameBuckets = 751;

struct LinkName {
    LinkName* next;     // next name of the same bucket
    uint32_t useCount;  // link records and VI records that hold the name
    uint8_t* name;      // its own copy of the short string, its bucket (i16) behind it

    // Replaces the stored spelling by another spelling of the same name (a
    // case change): 0, or mgArgErr (nothing changed) for any other name.
    MgErr SetName(ConstPStr spelling);
};
static_assert(sizeof(LinkName) == 12);
static_assert(offsetof(LinkName, next) == 0 && offsetof(LinkName, useCount) == 4 && offsetof(LinkName, name) == 8);

// The bucket of a name: PStrHash ignoring case, modulo 751.
int16_t LinkNameHash(ConstPStr name);
// The bucket and (into *out) the name object, made with a use count of 0
// when the table has none; *out is null (reported) when it cannot be made.
int16_t LinkNameLookup(ConstPStr name, LinkName** out);
// The name object when the table holds one, else null; nothing is made.
LinkName* LinkNameFind(ConstPStr name);
// A holder takes a use, and gives it back; the name goes with its last use.
void LinkNameHold(LinkName* n);
void LinkNameDrop(LinkName* n);
// Takes a name whose use count is 0 out of the table and frees it (a
// count other than 0 is an internal inconsistency).
void LinkNameRelease(LinkName* n);
int16_t LinkNameBucket(const LinkName* n);

// The table's bucket heads, valid until the 'NAME' heap next grows.
LinkName** LinkNameHeads();
// Frees every name object of the table and empties its buckets.
void LinkNameFreeAll();

// One use of a looked-up name, held for an operation and given back when
// it ends (so that a name nothing else took is released).
class HeldLinkName {
  public:
    explicit HeldLinkName(ConstPStr name);
    explicit HeldLinkName(LinkName* n);
    ~HeldLinkName();
    HeldLinkName(const HeldLinkName&) = delete;
    HeldLinkName& operator=(const HeldLinkName&) = delete;
    LinkName* get() const { return name_; }
    int16_t bucket() const { return bucket_; }
    explicit operator bool() const { return name_ != nullptr; }

  private:
    LinkName* name_ = nullptr;
    int16_t bucket_ = 0;
};
