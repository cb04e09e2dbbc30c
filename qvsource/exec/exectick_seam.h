// Test access to the time-slice tick's rotating counter.
#pragma once
#include <cstdint>

uint32_t ExecTickCounter();
void ExecSetTickCounter(uint32_t counter);
