// Process signals as the engine sees them: SIGINT and SIGTERM are a request
// to quit, which the engine turns into its own orderly quit on the main
// thread; a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) on the
// engine's main thread is an exception that reached the entry, which the
// engine reports before the main thread halts for good.
#pragma once
#include <cstddef>

// Runs inside the signal handler, on whatever thread took the signal: it may
// only do what is safe there (atomic stores, InterruptSafeOccur).
typedef void (*SignalQuitProc)(void);

// Installs the quit handler for SIGINT and SIGTERM. The first such signal
// calls onQuit; a second one ends the process at once. False when the
// handlers cannot be installed.
bool SignalsInstallQuit(SignalQuitProc onQuit);
// Restores the previous handlers.
void SignalsRemoveQuit();
// How many quit signals have arrived since SignalsInstallQuit.
int SignalsQuitCount();

// Runs on the engine's main thread, inside the fault handler, with the
// signal number; the thread halts when it returns.
typedef void (*SignalFaultProc)(int signo);

// Installs the fault handler, naming the calling thread as the engine's main
// thread (it gets an alternate signal stack, so that a stack overflow is
// reported too). A fault on another thread goes to the handler that was in
// place before, or ends the process as the default action does. Components
// that let a thread survive a fault install their own handler afterwards
// and pass faults outside their frames on to this one.
bool SignalsInstallMainFault(SignalFaultProc onFault);
// Restores the previous handlers; on the main thread, also its previous
// alternate signal stack.
void SignalsRemoveMainFault();

// Fault frames: where a thread may survive a processor fault (reading a
// mapped file that shrank under its view), the work runs inside a frame of
// the calling thread, and a fault inside it ends the work instead of the
// process; so does a trap (int3, or the trap flag set), after which the
// trap flag is clear. Frames nest; a fault outside every frame goes on as
// before (to the main thread's handler, or to the handler that was in
// place), and a trap outside every frame to what was in place before.
// Runs fn(arg) in a frame: 0 when fn returned, else the signal number of the
// fault that ended it. fn must hold no lock and own no resource that a jump
// out of it would leak.
int SignalsRunInFrame(void (*fn)(void*), void* arg);
// Gives the calling thread an alternate signal stack unless it has one, so
// that a frame of the thread catches a stack overflow too; it goes when the
// thread ends. False when the thread has none and none could be made.
bool SignalsEnsureAltStack();
// Copies n bytes from src to dst in a frame; false when a fault ended it
// (dst then holds part of the bytes).
bool SignalsGuardedCopy(void* dst, const void* src, size_t n);

// Halts the calling thread for good: it sleeps and never returns.
[[noreturn]] void SignalsHaltThread();
