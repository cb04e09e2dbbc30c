// Call-stack capture: the return addresses of the calling thread, found by
// walking the frame-pointer chain with checked reads, and the item lists
// that turn them into printable entries. StringOutput and the stack of every
// QVExcept (ExceptDetailOutput) are declared with the output sinks; the
// failure log's stack is FailureLogText.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/outputs.h"

// The stack listed in a failure-log record.
class FailureLogText : public FixedStringOutput<15> {};

// One printable entry of a stack listing.
constexpr int32_t kItemNameSize = 50;
#pragma pack(push, 1)
struct ItemEntry {
    uint32_t address;
    char name[kItemNameSize];
    uint32_t offset;
};
#pragma pack(pop)
static_assert(sizeof(ItemEntry) == 58);
static_assert(offsetof(ItemEntry, address) == 0 && offsetof(ItemEntry, name) == 4 && offsetof(ItemEntry, offset) == 54);

// The entries of a listing; the owner deletes it.
struct ItemEntries {
    int32_t count;
    int32_t capacity;
    ItemEntry* entries;
    ItemEntries() : count(0), capacity(0), entries(nullptr) {}
    ~ItemEntries() { delete[] entries; }
    ItemEntries(const ItemEntries&) = delete;
    ItemEntries& operator=(const ItemEntries&) = delete;
};

class ItemListBase {
  public:
    virtual ~ItemListBase() {}
    virtual void SetMode(uint32_t mode) = 0;
    virtual void GetItems(ItemEntries** out) = 0;
};

// Addresses to be named. The constructor keeps at most capacity of them;
// GetItems makes an entry of every address that Resolve names (null when
// out of memory).
class ItemList : public ItemListBase {
  public:
    ItemList(const uint32_t* addresses, int32_t count, int32_t capacity);
    ~ItemList() override;
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    void GetItems(ItemEntries** out) override;
    // Name (NUL-ended within size) and offset of an address; false when it
    // cannot be named.
    virtual bool Resolve(uint32_t address, char* name, int32_t size, uint32_t* offset) = 0;

    int32_t Count() const { return count_; }
    // False when the address array could not be had (the list is empty).
    bool Valid() const { return capacity_ == 0 || addresses_ != nullptr; }

  protected:
    int32_t count_;
    int32_t capacity_;
    uint32_t* addresses_;
    uint32_t mode_;
};

// Names every address "<unknown>" with offset 0: the engine has no symbols.
class DefaultItemList : public ItemList {
  public:
    DefaultItemList(const uint32_t* addresses, int32_t count, int32_t capacity)
        : ItemList(addresses, count, capacity) {}
    void SetMode(uint32_t mode) override { mode_ = mode; }
    bool Resolve(uint32_t address, char* name, int32_t size, uint32_t* offset) override;
};
