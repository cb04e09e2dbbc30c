// Processor-exception handlers over SIGILL and the signal's saved context.
#include "platform/excvec.h"

#include <signal.h>
#include <ucontext.h>

#include <cstring>

// Routes SIGILL to one process-wide handler: setting stores it in gHandler and installs OnIllegal,
// which passes it five saved registers and writes them back. Saving copies the current signal
// action into the caller's buffer for a later restore, so it must come before setting. This
// assertion keeps that copy in bounds.
static_assert(sizeof(struct sigaction) <= sizeof(ExcSavedHandler));

namespace {

volatile ExcHandlerProc gHandler = nullptr;

void OnIllegal(int, siginfo_t*, void* uc) {
    auto* ctx = static_cast<ucontext_t*>(uc);
    greg_t* r = ctx->uc_mcontext.gregs;
    ExcContext c = {static_cast<uint32_t>(r[REG_EIP]), static_cast<uint32_t>(r[REG_EAX]),
                    static_cast<uint32_t>(r[REG_EBX]), static_cast<uint32_t>(r[REG_ECX]),
                    static_cast<uint32_t>(r[REG_EDX])};
    ExcHandlerProc h = gHandler;
    if (!h) {
        signal(SIGILL, SIG_DFL);  // nothing to resume with: fault again, fatally
        return;
    }
    h(&c);
    // The return from the signal reloads these: an unchanged eip runs the faulting instruction
    // again, while 0x1000 changed to 0x1002 skips a two-byte one.
    r[REG_EIP] = static_cast<greg_t>(c.eip);
    r[REG_EAX] = static_cast<greg_t>(c.eax);
    r[REG_EBX] = static_cast<greg_t>(c.ebx);
    r[REG_ECX] = static_cast<greg_t>(c.ecx);
    r[REG_EDX] = static_cast<greg_t>(c.edx);
}

}  // namespace

extern "C" {

BOOL WINAPI EtsSaveExceptionHandler(DWORD vector, ExcSavedHandler* saved) {
    if (vector != kExcInvalidOpcode || !saved) return FALSE;
    struct sigaction old;
    if (sigaction(SIGILL, nullptr, &old) != 0) return FALSE;
    memcpy(saved->opaque, &old, sizeof old);
    return TRUE;
}

BOOL WINAPI EtsSetExceptionHandler(DWORD vector, ExcHandlerProc handler) {
    if (vector != kExcInvalidOpcode || !handler) return FALSE;
    // Stored before the action is installed, so that a fault right afterwards finds it.
    gHandler = handler;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnIllegal;
    // SA_NODEFER keeps SIGILL unblocked, so an illegal instruction inside the handler enters
    // OnIllegal again.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGILL, &sa, nullptr) == 0;
}

BOOL WINAPI EtsRestoreExceptionHandler(DWORD vector, const ExcSavedHandler* saved) {
    if (vector != kExcInvalidOpcode || !saved) return FALSE;
    struct sigaction old;
    memcpy(&old, saved->opaque, sizeof old);
    if (sigaction(SIGILL, &old, nullptr) != 0) return FALSE;
    // Cleared only once the old action is back; until then OnIllegal may still need it.
    gHandler = nullptr;
    return TRUE;
}

}  // extern "C"
