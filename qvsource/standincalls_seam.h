// For tests only: the stand-ins' calls as recorded (oldest first; at most
// the newest kStandInKept), and a way to start afresh.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t kStandInKept = 1024;

struct StandInRecord {
    std::string name;
    uint32_t args[7];
};

std::vector<StandInRecord> StandInCalls();
// The names only, in order.
std::vector<std::string> StandInNames();
void StandInClear();
