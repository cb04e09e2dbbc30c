// Entries of rtcore's own export table: what GetProcAddress answers for the
// engine's module. Each exporting component offers one section; the table
// gathers them. Decorated names ("Name@8") are listed beside plain ones
// because '@' cannot stand in an ELF symbol name.
#pragma once
#include <cstdint>

struct ExportEntry {
    const char* name;
    const void* address;
};

struct ExportSection {
    const ExportEntry* entries;
    int32_t count;
};
