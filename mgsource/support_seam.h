// For tests only: the random generator's three seeds.
#pragma once
#include <cstdint>

void RandomSetSeeds(const int32_t seeds[3]);
void RandomGetSeeds(int32_t seeds[3]);
