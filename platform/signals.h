// Process signals as the engine sees them: SIGINT and SIGTERM are a request
// to quit, which the engine turns into its own orderly quit on the main
// thread; a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) on the
// engine's main thread is an exception that reached the entry, which the
// engine reports before the main thread halts for good.
#pragma once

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

// Halts the calling thread for good: it sleeps and never returns.
[[noreturn]] void SignalsHaltThread();
