// The memory that one read of data from outside may make without bytes to
// back it: the preallocated parts of the elements an array reader makes
// and of the default values a variant reader makes (fixed capacities of
// strings and arrays). FlatTDRefused bounds each TD's default value alone;
// one budget of the same size covers a whole read and every read nested in
// it on the same thread (variants in the data, attribute values), so that
// a few bytes cannot multiply a bound that holds for each TD.
#pragma once
#include <cstdint>

// While one lives the thread is reading; the outermost starts the budget,
// nested ones share it.
class ReadBudgetScope {
  public:
    ReadBudgetScope();
    ~ReadBudgetScope();
    ReadBudgetScope(const ReadBudgetScope&) = delete;
    ReadBudgetScope& operator=(const ReadBudgetScope&) = delete;
};

// Charges count x each bytes to the current read; false, with nothing
// charged, when the read's total would pass kFlatMaxValueBytes (outside a
// read each charge stands alone against it).
bool ReadBudgetCharge(int64_t count, int64_t each);
