// For tests only: the self-check of InitGenCodeCallbacks over a table of
// the test's own (the real one is read-only).
#pragma once

void GenCodeCallbacksCheck(const void* const* table);
