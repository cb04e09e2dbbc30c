// The notifier's unit and one-element store (notifierunit.h).
#include "qvsource/exec/notifierunit.h"

#include "qvsource/data/variantdeque.h"

namespace {

MechRec* NewNotifierUnit() { return new NotifierUnit(); }

void ReserveOne(MechRec* unit) { unit->store->Reserve(1); }

// The stored notification, if any, is destroyed; the word is not kept here
// (the unit's last put holds the number).
void Replace(MechRec* unit, QvVariant& copy, uint32_t) { unit->store->ReplaceAllTaking(copy); }

}  // namespace

const MechStoreOps kNotifierStoreOps = {NewNotifierUnit, ReserveOne, Replace};
