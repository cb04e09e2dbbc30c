// For tests only: how many folder caches hold a path now (the cache words
// of the live settings block, the instr.lib and user.lib caches and the
// symbolic names' one-name paths), so that a test counting blocks can tell
// a cache that came or went from a leak.
#pragma once
#include <cstdint>

int32_t FolderCacheCount();
