// The element store of queues and notifiers (variantdeque.h).
//
// Elements enter as a deep copy made on the side; only once the copy and
// the room for it exist is the copy's contents swapped into a slot, so a
// failure on the way changes nothing stored. The swap moves the three
// owned fields and cannot fail.
#include "qvsource/data/variantdeque.h"

#include <new>
#include <utility>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/outputs.h"

void SwapContents(QvVariant& a, QvVariant& b) {
    std::swap(a.td, b.td);
    std::swap(a.data, b.data);
    std::swap(a.attributes, b.attributes);
}

namespace {

constexpr char kSrc[] = "VariantDeque";
constexpr int32_t kFirstCapacity = 4;
constexpr int32_t kMaxCapacity = INT32_MAX / static_cast<int32_t>(sizeof(QvVariant));

bool CheckNotEmpty(int32_t count, int32_t line, const char* what) {
    if (count > 0) return true;
    DBAssert(kSrc, line, what, kEmptyCtx);
    return false;
}

[[noreturn]] void Raise(MgErr err, const char* detail, int32_t line) { throw QVExcept(err, detail, kSrc, line); }

}  // namespace

VariantDeque::~VariantDeque() {
    Clear();
    if (slots_) DSDisposePtr(slots_);
}

void VariantDeque::Reserve(int32_t n) {
    if (n <= capacity_) return;
    if (n > kMaxCapacity) Raise(mFullErr, "element store too large", __LINE__);
    int32_t capacity = capacity_ ? capacity_ : kFirstCapacity;
    while (capacity < n) capacity = capacity > kMaxCapacity / 2 ? kMaxCapacity : capacity * 2;
    auto* block = reinterpret_cast<QvVariant*>(DSNewPtr(capacity * static_cast<int32_t>(sizeof(QvVariant))));
    if (!block) Raise(mFullErr, "growing the element store", __LINE__);
    for (int32_t i = 0; i < count_; ++i) {
        new (block + i) QvVariant();
        SwapContents(block[i], At(i));
        At(i).~QvVariant();
    }
    if (slots_) DSDisposePtr(slots_);
    slots_ = block;
    capacity_ = capacity;
    head_ = 0;
}

void VariantDeque::PushBack(const QvVariant& v) {
    QvVariant copy(v);
    Reserve(count_ + 1);
    PushBackTaking(copy);
}

void VariantDeque::Prepend(const QvVariant& v) {
    QvVariant copy(v);
    Reserve(count_ + 1);
    PrependTaking(copy);
}

void VariantDeque::PushBackTaking(QvVariant& v) {
    if (count_ >= capacity_) {
        DBAssert(kSrc, __LINE__, "PushBackTaking without room", kEmptyCtx);
        return;
    }
    QvVariant* slot = new (slots_ + SlotIndex(count_)) QvVariant();
    SwapContents(*slot, v);
    ++count_;
}

void VariantDeque::PrependTaking(QvVariant& v) {
    if (count_ >= capacity_) {
        DBAssert(kSrc, __LINE__, "PrependTaking without room", kEmptyCtx);
        return;
    }
    int32_t h = (head_ + capacity_ - 1) % capacity_;
    QvVariant* slot = new (slots_ + h) QvVariant();
    SwapContents(*slot, v);
    head_ = h;
    ++count_;
}

void VariantDeque::ReplaceAllTaking(QvVariant& v) {
    if (capacity_ < 1) {
        DBAssert(kSrc, __LINE__, "ReplaceAllTaking without room", kEmptyCtx);
        return;
    }
    Clear();
    QvVariant* slot = new (slots_) QvVariant();
    SwapContents(*slot, v);
    count_ = 1;
}

void VariantDeque::PopFront() {
    if (!CheckNotEmpty(count_, __LINE__, "PopFront of an empty store")) return;
    Front().~QvVariant();
    head_ = (head_ + 1) % capacity_;
    --count_;
}

void VariantDeque::PopBack() {
    if (!CheckNotEmpty(count_, __LINE__, "PopBack of an empty store")) return;
    Back().~QvVariant();
    --count_;
}

void VariantDeque::Clear() {
    while (count_ > 0) PopBack();
    head_ = 0;
}

// The copy is taken before the element leaves, so a failing copy loses
// nothing; every return names the one result, so that it is built in the
// caller's place and no second copy can fail after the removal.
QvVariant VariantDeque::TakeFront(Bool32 peek) {
    QvVariant result;
    if (!CheckNotEmpty(count_, __LINE__, "TakeFront of an empty store")) return result;
    MgErr err = result.AssignFrom(Front());
    if (err != noErr) Raise(err, "copying the front element", __LINE__);
    if (!peek) PopFront();
    return result;
}

void VariantDeque::TakeFrontNew(QvVariant** out, Bool32 peek) {
    *out = nullptr;
    if (count_ == 0) return;
    QvVariant* v = NewQvVariant();
    if (!v) Raise(mFullErr, "no variant for the front element", __LINE__);
    if (!peek) {
        // The element leaves the store: its contents move, no copy is made.
        SwapContents(*v, Front());
        *out = v;
        PopFront();
        return;
    }
    MgErr err = v->AssignFrom(Front());
    if (err != noErr) {
        DestroyQvVariant(v, kQvVariantFreeFlag);
        Raise(err, "copying the front element", __LINE__);
    }
    *out = v;
    if (!peek) PopFront();
}

void VariantDeque::TakeFrontShared(QvVariant** out) {
    *out = nullptr;
    if (count_ == 0) return;
    QvVariant* a = NewQvVariantArray(1);
    if (!a) Raise(mFullErr, "no array for the front element", __LINE__);
    MgErr err = a->AssignFrom(Front());
    if (err != noErr) {
        DestroyQvVariant(a, kQvVariantFreeFlag | kQvVariantArrayFlag);
        Raise(err, "copying the front element", __LINE__);
    }
    *out = a;
}

void VariantDeque::ReplaceAll(QvVariant v) {
    Reserve(1);
    ReplaceAllTaking(v);
}

void VariantDeque::PushFront(const QvVariant& v) {
    if (count_ == 0) {
        PushFrontNewBlock(v);
        return;
    }
    QvVariant copy(v);
    // The old front leaves with the copy's shell.
    SwapContents(Front(), copy);
}

void VariantDeque::PushFrontNewBlock(const QvVariant& v) {
    QvVariant copy(v);
    Reserve(1);
    if (count_ == 0) {
        head_ = (head_ + capacity_ - 1) % capacity_;
        new (slots_ + head_) QvVariant();
        count_ = 1;
    }
    SwapContents(Front(), copy);
}
