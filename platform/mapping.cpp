// File mappings over mmap: a mapping object holds its own descriptor of the
// file, so that the file and the mapping handle can each be closed while
// views of it live on; the views are kept by base address for unmapping.
#include "platform/mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/files.h"
#include "platform/kobject.h"

namespace {

// Turns a file handle into a mapping object and ranges of that object into read-only memory.
// CreateFileMappingA fixes the size and duplicates the descriptor; MapViewOfFile checks the
// requested range against that size, maps it and records its base and length. UnmapViewOfFile
// reads the length back from that record, because munmap needs one and its caller passes only the
// base.
constexpr uint64_t kViewAlignment = 64 * 1024;  // the kernel's allocation granularity

struct KMapping : KObject {
    int fd;
    uint64_t size;
    KMapping(int f, uint64_t s) : KObject(kKMapping), fd(f), size(s) {}
    ~KMapping() override { close(fd); }
    DWORD Wait(DWORD) override { return WAIT_OBJECT_0; }
};

std::mutex gViewLock;
std::map<uintptr_t, size_t>& Views() {
    static auto* v = new std::map<uintptr_t, size_t>;  // outlives every view
    return *v;
}

// Errors not listed here all come out as ERROR_INVALID_PARAMETER.
DWORD MapErrno(int e) {
    switch (e) {
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EBADF: return ERROR_INVALID_HANDLE;
        default: return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

extern "C" HANDLE WINAPI CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD maxSizeHigh,
                                            DWORD maxSizeLow, LPCSTR name) {
    (void)security;
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (protect != PAGE_READONLY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = FilesHostFd(file);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastError(MapErrno(errno));
        return nullptr;
    }
    uint64_t size = static_cast<uint64_t>(maxSizeHigh) << 32 | maxSizeLow;
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (size == 0) size = fileSize;
    // A read-only mapping cannot make the file grow, and an empty one is
    // refused as the kernel refuses it.
    if (size == 0 || size > fileSize) {
        SetLastError(size == 0 ? ERROR_FILE_INVALID : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The duplicate belongs to the KMapping, whose destructor closes it; close-on-exec keeps it
    // out of programs started by exec.
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        SetLastError(MapErrno(errno));
        return nullptr;
    }
    return KNewHandle(std::make_shared<KMapping>(own, size));
}

extern "C" LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, DWORD bytes) {
    std::shared_ptr<KMapping> m = KLookupAs<KMapping>(mapping, kKMapping);
    if (!m) return nullptr;
    if (access != FILE_MAP_READ) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t offset = static_cast<uint64_t>(offsetHigh) << 32 | offsetLow;
    if (offset % kViewAlignment != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // Testing the offset first keeps the subtraction from wrapping, and comparing with the
    // remainder avoids an overflowing offset + bytes. With size 100000 and offset 65536, 34464
    // bytes remain, so a request for 40000 is refused.
    if (offset >= m->size || (bytes != 0 && bytes > m->size - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t length = bytes != 0 ? bytes : m->size - offset;
    // Can be true only where size_t is narrower than 64 bits; there the cast below would cut the
    // length short.
    if (length > SIZE_MAX) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The mapping keeps its own reference to the file, so the view outlives m->fd.
    void* base = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, m->fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        SetLastError(MapErrno(errno));
        return nullptr;
    }
    std::lock_guard<std::mutex> g(gViewLock);
    Views()[reinterpret_cast<uintptr_t>(base)] = static_cast<size_t>(length);
    return base;
}

extern "C" BOOL WINAPI UnmapViewOfFile(LPCVOID base) {
    size_t length = 0;
    {
        std::lock_guard<std::mutex> g(gViewLock);
        auto it = Views().find(reinterpret_cast<uintptr_t>(base));
        if (it == Views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        length = it->second;
        // The entry must go before munmap: once the range is free, another thread's mmap may get
        // the same base and record it, and a later erase would remove that new view's entry.
        Views().erase(it);
    }
    munmap(const_cast<void*>(base), length);
    return TRUE;
}
