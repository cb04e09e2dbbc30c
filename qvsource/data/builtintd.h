// The built-in TDs: a fixed table of 367 ready-made type descriptors that
// code refers to by slot number (the numeric types in slots 1-14 by their
// type code, the common string, array and cluster types, the error
// cluster, the enums of file dialogs and of application and VI properties,
// the VI server's class refnums and property types), and the four
// array-of-waveform TDs, one per waveform kind. All of them are constants
// in read-only memory that live as long as the program; users must not
// change them. Slots 270 and 366 are null; slot 298 is the element of the
// array of DBL waveforms.
#pragma once
#include <array>

#include "qvsource/data/datatype.h"

constexpr int32_t kBuiltinTDCount = 367;

extern const std::array<const TD*, kBuiltinTDCount> BuiltinTDs;
// Index kind - 1: arrays (one variable dimension) of the WDT of kinds 1
// (DBL), 2 (I16), 3 (digital) and 4 (DBL).
extern const std::array<const TD*, 4> BuiltinWaveformArrayTDs;
