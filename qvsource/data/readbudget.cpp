// The budget of one read from outside (readbudget.h).
#include "qvsource/data/readbudget.h"

#include "qvsource/data/flatten.h"

namespace {
thread_local int32_t tReads = 0;    // scopes open on this thread
thread_local int64_t tCharged = 0;  // charged since the outermost opened
}  // namespace

ReadBudgetScope::ReadBudgetScope() {
    if (tReads++ == 0) tCharged = 0;
}

ReadBudgetScope::~ReadBudgetScope() { --tReads; }

bool ReadBudgetCharge(int64_t count, int64_t each) {
    if (count <= 0 || each <= 0) return true;
    int64_t used = tReads ? tCharged : 0;
    if (count > (kFlatMaxValueBytes - used) / each) return false;
    if (tReads) tCharged = used + count * each;
    return true;
}
