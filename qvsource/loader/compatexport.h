// The compatibility export table: 1730 routine addresses in a fixed order,
// through which code resources and external libraries compiled against
// the older interface reach the engine's managers by slot number. The
// table is made from one list (slot, routine, component); every slot the
// list does not name holds CompatStub. It also holds the port space that
// its port-I/O slots (866-869) read and write.
#pragma once
#include <cstdint>

constexpr int32_t kCompatSlots = 1730;

extern "C" {
// What every slot without a routine holds: a report, 0.
int32_t CompatStub(void);
// The port-I/O slots over a simulated 64 KB port space (the board's own
// ports are not the process's to touch).
int32_t CompatInp(uint16_t port) __asm__("_inp");
uint16_t CompatInpw(uint16_t port) __asm__("_inpw");
int32_t CompatOutp(uint16_t port, int32_t value) __asm__("_outp");
uint16_t CompatOutpw(uint16_t port, uint16_t value) __asm__("_outpw");
}

// The table, made on first use (InitGenCodeCallbacks publishes it).
void* CompatExportTable();
// The name of the routine the slot holds: "CompatStub" for the slots the
// list does not name, null outside the table.
const char* CompatSlotRoutine(int32_t slot);
