// Event-entry lookup for compiled code (callback slot 687).
#pragma once
#include <cstdint>

// A list record: its first word is the handle of the list {i32 count, then
// entries of six 32-bit words}.
struct EventListRecord {
    uint32_t** list;
};

extern "C" {

// The first word of the first entry whose fourth word is 0x40000001, or -1.
// The record and its list must exist and c must not be 0 (internal faults).
// a and b are not read.
int32_t FindEventEntry(uint32_t a, EventListRecord* record, uint32_t b, uint32_t c);

}  // extern "C"
