// For tests only: RQVDisconnectAtExit answers 1 (stay up) for the next
// `times` calls.
#pragma once
#include <cstdint>

void HostProtoStayUp(int32_t times);
