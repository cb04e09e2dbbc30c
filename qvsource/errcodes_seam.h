// For tests only: the parser of error-code files over texts in memory.
#pragma once
#include "qvsource/errcodes.h"

struct ErrorTextPiece {
    const char* bytes;  // a file's bytes, as read from the disk
    int32_t length;
};

// Parses the texts in order as files of one walk into new lists (each
// file's result, 0, 1 or 2, into results when not null): 0 with the lists,
// or 2 when memory fails, nothing then made.
MgErr ErrorTextsParse(const ErrorTextPiece* pieces, int32_t count, MgErr* results, ErrorCodeListHandle* codes,
                      ErrorTextListHandle* texts);
