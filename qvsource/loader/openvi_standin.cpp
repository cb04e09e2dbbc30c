// Stand-in until openvi lands
// LoadVIByPath finds no VI: the call is noted and answers false.
#include "qvsource/loader/openvi.h"

#include "qvsource/standincalls.h"

Bool32 LoadVIByPath(ConstPStr name, Path path, VIHandle* out, int32_t flags, int32_t* alreadyLoaded) {
    StandInCall("LoadVIByPath", StandInWord(name), StandInWord(path), static_cast<uint32_t>(flags));
    if (out) *out = nullptr;
    if (alreadyLoaded) *alreadyLoaded = 0;
    return 0;
}
