// What the execution engine calls in the remote-panel and front-panel
// update code.
#pragma once

// Disposes the front-panel update queues still waiting to be drained
// (engine shutdown).
void FPDisposePendingUpdateQueues();
// Deletes the finished asynchronous requests of the remote-panel
// connections (the purge of running data spaces after a reset).
void RFPPurgeFinishedRequests();
