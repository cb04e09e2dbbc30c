// For tests only: operator new (both forms) fails as if malloc had, once
// the counter a test installs here has run out; each allocation takes one
// from it. Null lets every allocation through again.
#pragma once
#include <atomic>

void SinksSetNewBudget(std::atomic<int>* left);
