// Asynchronous requests: their completion on the main thread.
#pragma once
#include <cstdint>

void CompleteAsyncRequest(uint32_t request);
