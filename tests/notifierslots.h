// The notifier and relaunch-record slots as the notifier tests call them:
// through the bound callback table, as compiled code does, with the
// entries' own signatures.
#pragma once
#include <cstdint>

#include "mgsource/mgtypes.h"
#include "qvsource/exec/gencodecallbacks.h"

struct QvVariant;
struct RelaunchData;
struct QElement;

namespace notifierslots {

template <typename F>
F Slot(int32_t slot) {
    return reinterpret_cast<F>(const_cast<void*>(gGenCodeCallbacks[slot]));
}
using RecordFn = int32_t (*)(RelaunchData*);                                          // 652-654
using InitFn = int32_t (*)(RelaunchData*, QElement*, uint32_t, uint32_t, uint32_t);   // 651
using ObtainFn = MgErr (*)(LStrHandle, const QvVariant*, uint32_t, uint8_t*, uint32_t*);
using ReleaseFn = MgErr (*)(uint32_t, uint32_t, UHandle*, LStrHandle*);
using StatusFn = MgErr (*)(uint32_t, LStrHandle*, int32_t*, UHandle*);
using SendFn = MgErr (*)(uint32_t, const QvVariant*);
using SequenceFn = MgErr (*)(uint32_t, uint32_t*);
using WaitFn = MgErr (*)(uint32_t, QvVariant**, uint32_t, RelaunchData*, uint32_t, uint32_t*, uint8_t*);
using MultiFn = MgErr (*)(uint32_t, void**, int32_t, int32_t, int32_t*, uint32_t, UHandle*, RelaunchData*, uint32_t,
                          uint32_t*, UHandle*, UHandle*, uint8_t*);
using FlushFn = MgErr (*)(uint32_t, UHandle*);
using CancelFn = MgErr (*)(RelaunchData*);
using CancelByRefnumFn = MgErr (*)(uint32_t, uint32_t);
using DisposeFn = MgErr (*)(QvVariant*);  // 677

}  // namespace notifierslots
