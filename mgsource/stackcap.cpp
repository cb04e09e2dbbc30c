// Call-stack capture by the frame-pointer chain (the engine is built with
// frame pointers), and the item lists that name the addresses found. Every
// word is read only when it lies on the calling thread's own stack, so a
// broken chain ends the walk instead of faulting.
#include "mgsource/stackcap.h"

#include <cstring>
#include <new>

#include "platform/debug.h"

namespace {

// Nothing below this address is ever read.
constexpr uintptr_t kLowestReadable = 0x256;

// Fills at most capacity entries and answers how many: the return address
// (when given) is the first candidate, then the return address of every
// frame up the chain; the first skip candidates are dropped.
__attribute__((no_sanitize_address)) int32_t Walk(uint32_t* frames, int32_t capacity, uintptr_t fp,
                                                  uint32_t returnAddress, int32_t skip) {
    if (!frames || capacity <= 0) return 0;
    uintptr_t low = 0, high = 0;
    if (!PlatformStackBounds(&low, &high)) return 0;
    if (low < kLowestReadable) low = kLowestReadable;
    int32_t stored = 0;
    int32_t seen = 0;
    auto take = [&](uint32_t a) {
        if (seen++ >= skip) frames[stored++] = a;
    };
    if (returnAddress) take(returnAddress);
    while (stored < capacity) {
        if (fp < low || fp >= high || high - fp < 8 || (fp & 3)) break;
        const volatile uint32_t* words = reinterpret_cast<const volatile uint32_t*>(fp);
        uint32_t next = words[0];
        uint32_t ret = words[1];
        take(ret);
        if (next <= fp) break;  // frames lie ever closer to the stack's top
        fp = next;
    }
    return stored;
}

}  // namespace

// ---- StringOutput ----

__attribute__((noinline)) void StringOutput::Capture(int32_t skip) {
    count_ = Walk(Frames(), Capacity(), reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), 0, skip);
}

void StringOutput::CaptureFrom(uint32_t framePointer, uint32_t returnAddress, int32_t skip) {
    count_ = Walk(Frames(), Capacity(), framePointer, returnAddress, skip);
}

void StringOutput::MakeItemList(ItemList** out) {
    if (!out) return;
    DefaultItemList* list = new (std::nothrow) DefaultItemList(Frames(), count_, Capacity());
    if (list && !list->Valid()) {
        delete list;
        list = nullptr;
    }
    *out = list;
}

// ---- ItemList ----

ItemList::ItemList(const uint32_t* addresses, int32_t count, int32_t capacity)
    : count_(0), capacity_(capacity > 0 ? capacity : 0), addresses_(nullptr), mode_(0) {
    if (capacity_ == 0) return;
    addresses_ = new (std::nothrow) uint32_t[capacity_];
    if (!addresses_) return;
    if (count > capacity_) count = capacity_;
    if (count > 0 && addresses) {
        memcpy(addresses_, addresses, sizeof(uint32_t) * static_cast<size_t>(count));
        count_ = count;
    }
}

ItemList::~ItemList() { delete[] addresses_; }

void ItemList::GetItems(ItemEntries** out) {
    if (!out) return;
    *out = nullptr;
    ItemEntries* items = new (std::nothrow) ItemEntries();
    if (!items) return;
    if (count_ > 0) {
        items->entries = new (std::nothrow) ItemEntry[count_];
        if (!items->entries) {
            delete items;
            return;
        }
        items->capacity = count_;
    }
    for (int32_t i = 0; i < count_; ++i) {
        char name[kItemNameSize + 1] = {};
        uint32_t offset = 0;
        if (!Resolve(addresses_[i], name, kItemNameSize, &offset)) continue;
        ItemEntry& e = items->entries[items->count++];
        e.address = addresses_[i];
        size_t n = strnlen(name, kItemNameSize - 1);
        memcpy(e.name, name, n);
        memset(e.name + n, 0, kItemNameSize - n);
        e.offset = offset;
    }
    *out = items;
}

bool DefaultItemList::Resolve(uint32_t address, char* name, int32_t size, uint32_t* offset) {
    (void)address;
    if (name && size > 0) {
        static const char kUnknown[] = "<unknown>";
        size_t n = strnlen(kUnknown, static_cast<size_t>(size) - 1);
        memcpy(name, kUnknown, n);
        name[n] = 0;
    }
    if (offset) *offset = 0;
    return true;
}
