// Quit signals and the main thread's fault handler over POSIX signals.
#include "platform/signals.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM};
// SIGTRAP (int3, the trap flag) is caught only inside a frame: elsewhere it
// belongs to a debugger or to whatever handled it before.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
// Room for the engine's report (formatting and printing) after a stack
// overflow of the main thread.
constexpr size_t kAltStackSize = 64 * 1024;

volatile sig_atomic_t gQuitCount = 0;
SignalQuitProc gOnQuit = nullptr;
struct sigaction gOldQuit[2];
bool gQuitInstalled = false;

SignalFaultProc gOnFault = nullptr;
pthread_t gMainThread;
struct sigaction gOldFault[kFaultSignalCount];
bool gFaultInstalled = false;  // the fault handler is in place
bool gFramesInUse = false;     // a fault frame needed it: it stays in place
std::mutex gFaultLock;         // guards installing and removing it

// A fault frame of a thread; the innermost is the thread's current one.
// Its fields are read again after the jump back, so none may live in a
// register that the jump would restore.
struct FaultFrame {
    sigjmp_buf env;
    FaultFrame* volatile prev;
    volatile int signo;
};
// Read by the signal handler, which the compiler does not see: every store
// must reach memory, however dead it looks around the protected call.
thread_local FaultFrame* volatile tFrame = nullptr;
void* gAltStack = nullptr;
stack_t gOldAltStack;
bool gAltStackSet = false;

void OnQuitSignal(int signo) {
    int n = __atomic_add_fetch(&gQuitCount, 1, __ATOMIC_SEQ_CST);
    if (n > 1) {
        // The orderly quit did not come in time for the user: end now, as the
        // signal's default action would.
        signal(signo, SIG_DFL);
        sigset_t self;
        sigemptyset(&self);
        sigaddset(&self, signo);
        pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
        raise(signo);
        _exit(128 + signo);
    }
    SignalQuitProc proc = __atomic_load_n(&gOnQuit, __ATOMIC_ACQUIRE);
    if (proc) proc();
}

int FaultIndex(int signo) {
    for (int i = 0; i < kFaultSignalCount; ++i)
        if (kFaultSignals[i] == signo) return i;
    return -1;
}

void OnFaultSignal(int signo, siginfo_t* info, void* context) {
    FaultFrame* frame = tFrame;
    if (frame) {
        // The jump leaves the handler without its return, which would
        // unblock the signal: the thread must be able to take the next one.
        // It keeps the handler's flags, which the kernel entered with DF and
        // TF clear: a routine that set the trap flag does not trap on.
        frame->signo = signo;
        sigset_t self;
        sigemptyset(&self);
        sigaddset(&self, signo);
        pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
        siglongjmp(frame->env, 1);
    }
    SignalFaultProc proc = __atomic_load_n(&gOnFault, __ATOMIC_ACQUIRE);
    if (proc && signo != SIGTRAP && pthread_equal(pthread_self(), gMainThread)) {
        proc(signo);
        SignalsHaltThread();
    }
    // Not ours: hand it to what was there before, or let the default action
    // end the process when the faulting instruction runs again.
    int i = FaultIndex(signo);
    const struct sigaction* old = i >= 0 ? &gOldFault[i] : nullptr;
    if (old && (old->sa_flags & SA_SIGINFO) && old->sa_sigaction) {
        old->sa_sigaction(signo, info, context);
        return;
    }
    if (old && !(old->sa_flags & SA_SIGINFO) && old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN) {
        old->sa_handler(signo);
        return;
    }
    // A signal that was sent stays ignored when it was; the kernel lets no
    // processor fault or trap be ignored.
    bool sent = info && info->si_code <= 0;
    if (old && !(old->sa_flags & SA_SIGINFO) && old->sa_handler == SIG_IGN && sent) return;
    signal(signo, SIG_DFL);
    // Neither a fault raised by kill() nor a trap (execution goes on after
    // the instruction) comes again by itself.
    if (sent || signo == SIGTRAP) raise(signo);
}

}  // namespace

bool SignalsInstallQuit(SignalQuitProc onQuit) {
    if (gQuitInstalled) SignalsRemoveQuit();
    __atomic_store_n(&gQuitCount, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gOnQuit, onQuit, __ATOMIC_RELEASE);
    struct sigaction sa = {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : kQuitSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i) {
        if (sigaction(kQuitSignals[i], &sa, &gOldQuit[i]) != 0) {
            for (int j = 0; j < i; ++j) sigaction(kQuitSignals[j], &gOldQuit[j], nullptr);
            return false;
        }
    }
    gQuitInstalled = true;
    return true;
}

void SignalsRemoveQuit() {
    if (!gQuitInstalled) return;
    for (int i = 0; i < 2; ++i) sigaction(kQuitSignals[i], &gOldQuit[i], nullptr);
    __atomic_store_n(&gOnQuit, static_cast<SignalQuitProc>(nullptr), __ATOMIC_RELEASE);
    gQuitInstalled = false;
}

int SignalsQuitCount() { return __atomic_load_n(&gQuitCount, __ATOMIC_SEQ_CST); }

namespace {

// With gFaultLock held.
bool InstallFaultHandler() {
    if (gFaultInstalled) return true;
    struct sigaction sa = {};
    sa.sa_sigaction = OnFaultSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int i = 0; i < kFaultSignalCount; ++i) {
        if (sigaction(kFaultSignals[i], &sa, &gOldFault[i]) != 0) {
            for (int j = 0; j < i; ++j) sigaction(kFaultSignals[j], &gOldFault[j], nullptr);
            return false;
        }
    }
    __atomic_store_n(&gFaultInstalled, true, __ATOMIC_RELEASE);
    return true;
}

// With gFaultLock held.
void RemoveFaultHandler() {
    if (!gFaultInstalled) return;
    for (int i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &gOldFault[i], nullptr);
    __atomic_store_n(&gFaultInstalled, false, __ATOMIC_RELEASE);
}

void RemoveMainFaultLocked() {
    if (!gOnFault) return;
    __atomic_store_n(&gOnFault, static_cast<SignalFaultProc>(nullptr), __ATOMIC_RELEASE);
    if (!gFramesInUse) RemoveFaultHandler();
    // The thread gets back the alternate stack it had (a sanitizer frees its
    // own when the thread ends); ours stays allocated for a later install.
    if (gAltStackSet && pthread_equal(pthread_self(), gMainThread)) {
        sigaltstack(&gOldAltStack, nullptr);
        gAltStackSet = false;
    }
}

bool EnsureFrameHandler() {
    if (__atomic_load_n(&gFaultInstalled, __ATOMIC_ACQUIRE)) return true;
    std::lock_guard<std::mutex> g(gFaultLock);
    gFramesInUse = true;
    return InstallFaultHandler();
}

struct CopyArgs {
    void* dst;
    const void* src;
    size_t n;
};

void CopyBytes(void* arg) {
    CopyArgs* a = static_cast<CopyArgs*>(arg);
    memcpy(a->dst, a->src, a->n);
}

}  // namespace

bool SignalsInstallMainFault(SignalFaultProc onFault) {
    std::lock_guard<std::mutex> g(gFaultLock);
    RemoveMainFaultLocked();
    if (!gAltStack) gAltStack = malloc(kAltStackSize);
    if (gAltStack) {
        stack_t ss = {};
        ss.ss_sp = gAltStack;
        ss.ss_size = kAltStackSize;
        gAltStackSet = sigaltstack(&ss, &gOldAltStack) == 0;
    }
    gMainThread = pthread_self();
    if (!InstallFaultHandler()) return false;
    __atomic_store_n(&gOnFault, onFault, __ATOMIC_RELEASE);
    return true;
}

void SignalsRemoveMainFault() {
    std::lock_guard<std::mutex> g(gFaultLock);
    RemoveMainFaultLocked();
}

int SignalsRunInFrame(void (*fn)(void*), void* arg) {
    if (!EnsureFrameHandler()) {
        fn(arg);
        return 0;
    }
    FaultFrame frame;
    frame.prev = tFrame;
    frame.signo = 0;
    if (sigsetjmp(frame.env, 0) == 0) {
        tFrame = &frame;
        // Neither the frame's publication nor its removal may move across
        // the protected work, even when fn is inlined (a memcpy).
        std::atomic_signal_fence(std::memory_order_seq_cst);
        fn(arg);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    tFrame = frame.prev;
    return frame.signo;
}

namespace {

// A thread's own alternate stack, given back when the thread ends (after
// the thread stops using it for signals).
struct ThreadAltStack {
    void* mem = nullptr;
    ~ThreadAltStack() {
        if (!mem) return;
        stack_t cur = {};
        if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == mem) {
            stack_t off = {};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        free(mem);
    }
};
thread_local ThreadAltStack tAltStack;

}  // namespace

bool SignalsEnsureAltStack() {
    if (tAltStack.mem) return true;
    stack_t cur = {};
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return true;
    void* mem = malloc(kAltStackSize);
    if (!mem) return false;
    stack_t ss = {};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        free(mem);
        return false;
    }
    tAltStack.mem = mem;
    return true;
}

bool SignalsGuardedCopy(void* dst, const void* src, size_t n) {
    CopyArgs a = {dst, src, n};
    return SignalsRunInFrame(CopyBytes, &a) == 0;
}

void SignalsHaltThread() {
    for (;;) pause();
}
