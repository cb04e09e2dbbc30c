// Binding a VI's compiled code block: the header and trailer words filled
// in, and every callback field and every block-relative word of the code
// patched through the relocation table. The block is file input: every
// offset in it is checked against the block's size before it is used.
#pragma once
#include "qvsource/exec/execlayout.h"

extern "C" {

// Binds the block of the code handle (a FakeHandle, or an application-zone
// handle) to the data space's VI: header +24 and the trailer get the VI,
// the trailer the callback table and the type list, +12 the block's
// address; for an executable VI the relocation table is applied, and any
// error in it marks the VI not executable (0x90000). Wrong tags and a wrong
// back offset are only printed; a header, trailer or record past the block
// is an error of the table.
void BindCodeBlock(UHandle code, VIDataSpace* ds);
// Clears the block's self word.
void UnbindCodeBlock(UHandle code);
// Applies the relocation table at table (inside the block) to the block of
// size bytes: 1 when any record was in error (each reported with
// CompilerErrorAlert and not applied), else 0.
int32_t PatchCodeBlock(const void* table, uint8_t* block, int32_t size);
// The value formatted with the format (one integer directive), inside
// "Compiler error.  Report this problem to Tobrin Tech Support.\n\n%p", as
// an alert unless alerts are suppressed.
void CompilerErrorAlert(const char* format, int32_t value);

}  // extern "C"
