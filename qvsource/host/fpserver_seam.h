// Test seam of the remote front-panel server's stand-in: a test stands for
// a host that watches VIs and answers alerts. Null removes the fake.
#pragma once
#include "mgsource/mgtypes.h"

struct FPServerFake {
    int32_t (*findWatchedCaller)(uint32_t dataSpace, void** connection, uint32_t* word);
    // form: 1 one-button, 2 two-button Boolean, 3 two-button 32-bit (message
    // and buttons are short strings then; else the message is a long string)
    MgErr (*sendAlert)(int32_t form, void* connection, const void* message, ConstPStr button1, ConstPStr button2,
                       uint32_t request, void** reply, uint32_t word);
};
void FPServerSetFake(const FPServerFake* fake);
