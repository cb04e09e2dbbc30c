// rtcore's export table: what GetProcAddress answers for the engine's
// module and its aliases (EngineExportLookup, platform/loader.h). Each
// exporting component of either layer offers a section beside what it
// exports, with the list of its plain names (exports-*.txt) that become the
// engine's ELF dynamic symbols; the table gathers the sections and looks a
// name up by its exact spelling.
#pragma once
#include "mgsource/exporttab.h"

// Every section of the table.
extern const ExportSection* const kExportSections[];
extern const int32_t kExportSectionCount;
