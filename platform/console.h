// The console as the engine's last resort: standard output written with the
// kernel's write call, from a text the caller has already formatted. It
// takes no lock and allocates nothing, so that a fault report or a signal
// handler can use it while another thread (or the interrupted code itself)
// holds the C library's stream or heap locks.
#pragma once
#include <cstddef>

// Writes the n bytes to standard output, in as few writes as the kernel
// allows; async-signal-safe. Output buffered in stdio by earlier printing is
// not flushed (the engine flushes after each line).
void ConsoleWrite(const char* text, size_t n);
