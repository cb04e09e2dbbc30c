// For tests only: faults injected into the host writes of the file layer.
#pragma once
#include <cstdint>

// The next `shortCalls` host writes of any file each write at most
// `shortBytes` bytes, and then, when failErrno is not 0, the following host
// write fails with that errno (ENOSPC: the disk is full).
// FilesClearFaults() drops what is left of it.
void FilesInjectWriteFaults(int shortCalls, uint32_t shortBytes, int failErrno);
void FilesClearFaults();
