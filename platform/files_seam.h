// For tests only: faults injected into the host calls of the file layer.
#pragma once
#include <cstddef>
#include <cstdint>

// The next `shortCalls` host writes of any file each write at most
// `shortBytes` bytes, and then, when failErrno is not 0, the following host
// write fails with that errno (ENOSPC: the disk is full).
// FilesClearFaults() drops what is left of it and of the step faults below.
void FilesInjectWriteFaults(int shortCalls, uint32_t shortBytes, int failErrno);
void FilesClearFaults();

// The steps a save is made of: the creation of a new file, a host write,
// the flush of a file or of a folder, a rename.
enum FilesStep { kFilesStepNone, kFilesStepCreate, kFilesStepWrite, kFilesStepFlush, kFilesStepRename };
// The exit status of a process that FilesEndAtStep ended.
constexpr int kFilesStepExit = 86;
// Counting steps of any kind from the next one (1), the nth fails with
// failErrno (FilesFailAtStep), or ends the process before it is made, as a
// power cut would (FilesEndAtStep: _exit(kFilesStepExit); a write writes
// the first half of its bytes first). n = 0 disarms.
void FilesFailAtStep(int n, int failErrno);
void FilesEndAtStep(int n);
// The kind of step the armed fault struck; kFilesStepNone before it has.
FilesStep FilesStepHit();

// The layer's own call before each step: 0 to go on, else the errno the
// step fails with. fd, buf and n are a write's (fd -1 for other steps), at
// its file offset (-1: at the descriptor's position).
int FilesStepCheck(FilesStep kind, int fd = -1, const void* buf = nullptr, size_t n = 0, int64_t at = -1);

// While one is set, every host write of any file tells the observer its
// byte count before it is made (null removes it).
typedef void (*FilesWriteObserver)(size_t n);
void FilesObserveWrites(FilesWriteObserver observer);
