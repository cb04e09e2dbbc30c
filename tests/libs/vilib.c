/* A library built from one VI, as the library builder makes it: each
   exported function reserves a call data space of the VI, fills its
   input parameter, runs the VI in the calling thread, reads its output
   parameter and releases the data space. The engine's entry points bind
   by name when the library loads. */
#include <stdint.h>

typedef struct {
    void* address;
    uint32_t size;
} Param;

typedef struct {
    const void* type;
    Param* params;
    void* ds;
} Reservation;

int32_t ReserveEPDS(int32_t vi, void* client, Reservation* r, int32_t* slot);
int32_t CallVIFromDll(int32_t vi, void* client, Reservation* r);
int32_t ReleaseEPDS(int32_t vi, void* client, Reservation* r, int32_t slot);

/* The VI's result for x into *out; the first error of the three calls. */
int32_t VilibCall(void* client, int32_t x, int32_t* out) {
    Reservation r;
    int32_t slot;
    int32_t err = ReserveEPDS(0, client, &r, &slot);
    if (err) return err;
    *(int32_t*)r.params[0].address = x;
    err = CallVIFromDll(0, client, &r);
    if (!err) *out = *(int32_t*)r.params[1].address;
    int32_t released = ReleaseEPDS(0, client, &r, slot);
    return err ? err : released;
}
