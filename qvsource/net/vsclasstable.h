// What the object manager and the type layer ask of the VI server's object
// classes: the flag of a class key, the VI-server classes themselves, the
// control-reference classes, and the automation class blocks. The class
// keys and their flags come from the object manager's class-info table;
// the VI-server classes land with the VI server, and until then none is
// registered and automation blocks compare and convert as bytes.
#pragma once
#include "mgsource/mgtypes.h"

// Bit 0 of the flags of the class-info row of that class key; 0 for an
// unknown key.
int32_t OMClassFlag(uint32_t classWord);
// Registers the VI-server classes with the object manager, once.
void InitVIServerOMClasses();
// The OMId of the VI-server class of that id, or null.
const uint8_t* GetVIServerClassOMId(uint32_t classId);
// Registers a control-reference class for a class-8 OMId that carries a TD.
MgErr RegisterCtrlRefClass(const uint8_t* id);
// 0 when two automation class blocks (length byte, kind byte, class bytes)
// are equal.
int32_t AutoRefnumTDCmp(const uint8_t* a, const uint8_t* b);
// Converts an automation class block's byte order: 3001, not supported.
MgErr AutoRefnumTDStandardize(uint8_t* block, int32_t direction);
