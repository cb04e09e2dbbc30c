// The set-up and tear-down of a data space: SetupCodeDataSpace (slot 441)
// lays out a compiled VI's data space from its procedure header: the node,
// signal, byte and clump tables, the dcos with their transfer records and
// locks, the parameter table, tables D and E and the seven lists;
// SetupDefaultDataSpace does it for a proxy caller, whose data space type
// is {header, parameter table, connector values}; TeardownCodeDataSpace
// (slot 442) frees the dcos' locks.
//
// Everything set-up reads comes from the VI's file. Both set-ups first
// check all of it against the data space's handle (computed in 64 bits):
// every table, record, slot and the five value copies of every dco lie in
// the handle past its 312-byte header, every TD offset converts, list
// entries name dcos (list 6: connectors), copy kinds are below 16, the
// dcos' code offsets lie in the code block, transfer-record types are
// clusters of at least two elements, dcos have a table (not at 0), and a
// proxy caller's type holds its connectors and its aliases name
// terminals. The clump QEs and the parameter table, which are changed
// atomically, must be 4-aligned. A data space that fails is refused: 74,
// nothing written, the set-up byte clear and the VI not executable. A lock
// that cannot be made undoes the others: 2.
#pragma once
#include "qvsource/exec/execlayout.h"

// A data space whose layout does not hold together.
constexpr MgErr kDSRefused = 74;

extern "C" {

MgErr SetupCodeDataSpace(VIDataSpace* ds);
MgErr SetupDefaultDataSpace(VIDataSpace* ds);
MgErr TeardownCodeDataSpace(VIDataSpace* ds);

}  // extern "C"
