// For tests only: what the archive cache and its temporary files hold.
#pragma once
#include <cstdint>

#include "mgsource/resource.h"

// The hold count and the remembered archive while the cache owns one (else 0).
void ArchiveCacheState(int32_t* holds, RsrcRefnum* cached);
// Temporary files made for extractions since start (or the last clean-up).
int32_t ArchiveTempFileCount();
// The memory expansion limit, as if read from the configuration.
void ArchiveSetMemoryLimit(int32_t limit);
