// The element store of queues and notifiers: a double-ended sequence of
// variants held by value in one DS block used as a ring. Every element is
// the store's own deep copy; elements go in and come out by copy.
//
// Copies and growth raise QVExcept (2 when out of memory, else the copy's
// error) and then leave the store exactly as it was: each copy is made
// before anything stored is touched. The queue or notifier that owns the
// store holds its lock around every call.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/qvvariant.h"

// Two variants exchange their contents (type, data, attributes) without
// copying; the counts stay.
void SwapContents(QvVariant& a, QvVariant& b);

class VariantDeque {
  public:
    VariantDeque() = default;
    VariantDeque(const VariantDeque&) = delete;
    VariantDeque& operator=(const VariantDeque&) = delete;
    ~VariantDeque();

    int32_t Size() const { return count_; }
    // Index 0 is the front. The store must not be empty.
    QvVariant& Front() { return At(0); }
    QvVariant& Back() { return At(count_ - 1); }
    QvVariant& At(int32_t i) { return slots_[(head_ + i) % capacity_]; }

    // A copy of the front element; unless peek, the element is then
    // destroyed and removed. An empty store is a failed check and gives
    // an empty variant.
    QvVariant TakeFront(Bool32 peek);
    // *out becomes null; when the store is not empty, a new variant (free
    // it with Destroy and the free flag) holding a copy of the front, and
    // unless peek the front is destroyed and removed.
    void TakeFrontNew(QvVariant** out, Bool32 peek);
    // Peeks at everything, which in a notifier's store is at most one
    // element: *out becomes a counted array (NewQvVariantArray; free it with
    // Destroy and flags 3) holding a copy of the front, or null when empty.
    void TakeFrontShared(QvVariant** out);
    // Every element is destroyed and removed; a copy of v is the only one.
    void ReplaceAll(QvVariant v);
    // A notifier's put: the front element, when there is one, is destroyed
    // and a copy of v stored at the front in its place.
    void PushFront(const QvVariant& v);
    // PushFront's slow path, for a store with no room left.
    void PushFrontNewBlock(const QvVariant& v);

    // The ordinary operations of a double-ended sequence: a copy of v as
    // the new back or the new front; removal destroys the element (the
    // store must not be empty).
    void PushBack(const QvVariant& v);
    void Prepend(const QvVariant& v);
    void PopFront();
    void PopBack();
    // Destroys and removes every element; the block stays.
    void Clear();

    // Room for n elements; raises QVExcept(2) when it cannot be had, the
    // store unchanged.
    void Reserve(int32_t n);
    // The contents of v (left empty) as the new back, the new front, or
    // the only element. They cannot fail once Reserve has made room for
    // one more element (for ReplaceAllTaking, for one), so a caller can
    // make its copy and the room first, and store only once nothing else
    // can fail.
    void PushBackTaking(QvVariant& v);
    void PrependTaking(QvVariant& v);
    void ReplaceAllTaking(QvVariant& v);

  private:
    int32_t SlotIndex(int32_t i) const { return (head_ + i) % capacity_; }

    QvVariant* slots_ = nullptr;  // capacity_ slots, count_ of them live from head_ on
    int32_t capacity_ = 0;
    int32_t head_ = 0;
    int32_t count_ = 0;
};
