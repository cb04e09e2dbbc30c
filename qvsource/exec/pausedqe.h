// The paused-QE list of a data space (the hilite list): which of its QEs
// stand at a breakpoint or in single-step, most recent first. The table is
// allocated on first use with one entry of three words per QE index
// (0 .. clump count + 2); entry 0 holds the first listed index, entry i
// {next listed index, node index, spare}; index 0 ends the list.
//
// No lock of its own: the caller holds the data space's rights mutex.
#pragma once
#include "qvsource/exec/execlayout.h"

// The words of one entry.
constexpr int32_t kPauseEntryWords = 3;
constexpr int32_t kPauseNext = 0;
constexpr int32_t kPauseNode = 1;

extern "C" {

// The QE's entry, the table allocated on first use; null without a QE, for
// an index outside its data space, or without memory.
uint32_t* GetQEPauseRec(QElement* qe);
// Lists the QE first and returns its entry. A QE already listed stays where
// it is (a non-fatal check reports it) and its entry is returned. Null
// without memory: nothing is listed.
uint32_t* PushPausedQE(VIDataSpace* ds, QElement* qe);
// The index of the first listed QE, unlinked; 0 when none.
uint32_t PopPausedQE(VIDataSpace* ds);
// The QE's entry after unlinking it; null when it was not listed.
uint32_t* RemovePausedQE(VIDataSpace* ds, QElement* qe);
// 1 when there is no table or nothing is listed.
Bool32 DSNoQEPaused(VIDataSpace* ds);
void DisposePausedTable(VIDataSpace* ds);

}  // extern "C"
