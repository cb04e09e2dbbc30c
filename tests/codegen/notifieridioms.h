// The notifier forms of the wait idiom: a wait on one notifier (slot 660)
// and a wait on several (661 once per notifier), as generated code makes
// them. Like the queue take (idioms.h): the relaunch record is set up first
// (651), the resume address is set before the call, the retry byte is read
// back from the chunk's stack, and on a parking answer the chunk returns 0
// touching nothing. Resumed, the code reads the record under 652 and 653,
// takes its value (+24) and, when the record's number (+36) is newer than
// the node's last-seen word, that number. A multi-wait parks only on the
// last call's retry 1; otherwise, and after a wake, it takes its
// registrations off every notifier (664). 654 disposes of the record.
//
// Every operand is a word of the data space in EBP. Changes EAX, ECX, EDX.
#pragma once
#include <cstdint>

#include "tests/codegen/idioms.h"
#include "tests/codegen/x86emit.h"

namespace codegen {

struct NotifierWait {
    int32_t refnum;    // the notifier's refnum
    int32_t record;    // the 40-byte relaunch record
    int32_t value;     // receives the notification's variant pointer (0: none)
    int32_t error;     // receives the error
    int32_t lastSeen;  // the node's last-seen number, kept across runs
    uint32_t key = 1;
    bool ignorePrevious = false;
    int32_t qeOffset = kTopLevelQE;
    ChunkReturn ret = ChunkReturn::ret;
};
void NotifierWaitIdiom(Emitter& e, const NotifierWait& w);

struct NotifierMultiWait {
    int32_t refnums;    // n refnum words
    uint32_t count;     // n, at least 1
    int32_t record;
    int32_t variants;   // the engine's gathering slot, 0 between waits
    int32_t collected;  // the count collected
    int32_t array;      // the notifications collected (a handle), or 0
    int32_t refnumsOut; // the refnums they came from (a handle), or 0
    int32_t scratch;    // the engine's scratch slot, 0 between waits
    int32_t value;      // after a wake: the record's variant pointer
    int32_t wokenBy;    // after a wake: the record's refnum (+20); else 0
    int32_t error;      // the last call's error
    int32_t lastSeen;
    uint32_t key = 1;
    bool ignorePrevious = false;
    int32_t qeOffset = kTopLevelQE;
    ChunkReturn ret = ChunkReturn::ret;
};
void NotifierMultiWaitIdiom(Emitter& e, const NotifierMultiWait& w);

}  // namespace codegen
