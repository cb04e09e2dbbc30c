/* A library-form code resource whose code header is of a later version. */
#include <stdint.h>
static uint32_t gHeader[11] = {0, 0, 0, 5};
void* GetQVSBHeader(void) { return gHeader; }
