// The file-system selection (see etsfs.h).
#include "platform/etsfs.h"

#include <atomic>

#include "platform/etsfs_seam.h"

namespace {
// Atomic, so one thread can set it while another selects.
std::atomic<uint32_t> gSelectResult{0};
}  // namespace

extern "C" DWORD WINAPI EtsSelectFileSystem(DWORD which) {
    (void)which;
    return gSelectResult.load();
}

// The result holds for later selections until the next store.
void EtsFailSelectFileSystem(uint32_t result) { gSelectResult.store(result); }
