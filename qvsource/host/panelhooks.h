// What the execution engine and the application call in the remote-panel
// and front-panel update code.
#pragma once
#include <cstdint>

// Disposes the front-panel update queues still waiting to be drained
// (engine shutdown).
void FPDisposePendingUpdateQueues();
// Deletes the finished asynchronous requests of the remote-panel
// connections (the purge of running data spaces after a reset).
void RFPPurgeFinishedRequests();
// Main-thread request 12: processes the queued panel updates of a data
// space.
void FPDrainUpdateQueue(uint32_t queue, uint32_t dataSpace, int32_t flag);
// Timer 17: drains the deferred update queues.
void FPRunDeferredQueues();
// Recomputes a VI's window title; a placeholder on the board.
void RefreshVIWindowTitle(uint32_t vi);
