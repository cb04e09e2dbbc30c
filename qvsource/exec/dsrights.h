// The rights to a non-reentrant VI's data space: a caller QE waits for
// them (slot 419), becomes their owner, and the callee's code releases them
// at its end (slot 422), handing the data space to the next waiter. A
// callee that may run on its caller's thread runs there without being
// queued; one of another execution system (or, for "same as caller", of a
// higher priority) is queued on its own row.
#pragma once
#include "qvsource/exec/execlayout.h"

extern "C" {

// Callback slot 419: 1 when the caller may run the callee's code now on
// its own thread (the callee QE is its context's current QE), 0 when it
// must return to the kernel: it waits in the rights' waiters, the callee
// runs on another queue, or (armed: its run is being torn down) it was only
// queued again.
int32_t WaitForDSRights(QElement* caller, DSRights* rights);
// WaitForDSRights for a caller that is not armed, its home context set.
int32_t AcquireDSRights(QElement* caller, DSRights* rights);
// Callback slot 422: the caller QE to continue on this thread; 1 when the
// caller was queued at home and this thread takes other work; 0 when this
// thread goes on running the callee's code for the next owner.
QElement* ReleaseDSRights(DSRights* rights);

}  // extern "C"

// ReleaseDSRights' results other than a QE.
inline QElement* const kReleaseCallerQueued = reinterpret_cast<QElement*>(1);
inline QElement* const kReleaseNextOwnerHere = nullptr;
