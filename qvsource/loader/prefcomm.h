// The preference exchange with a development host: the preference table
// (19 rows of the settings block the host may read and change), the
// flattened preference set, and the write-back that applies a host's set
// and keeps the configuration file holding exactly the keys whose values
// differ from their defaults. A set from the host is peer input: it is
// read within its length, checked whole before anything changes, and a
// failure changes nothing. Passwords (words 250, 251) reach no print or
// log and are zeroed before their lists are freed. Checks report the
// start-up's source, "qvinit".
#pragma once
#include "mgsource/mgtypes.h"

// The bytes the flattened set with defaults takes.
int32_t PrefsFlatSize();
// Writes the flattened set with defaults into buffer (PrefsFlatSize
// bytes); the bytes written.
int32_t FlattenPrefs(uint8_t* buffer);
// Reads a set of length bytes into the live and default values: the bytes
// consumed, or length + 1 when the set is malformed (nothing changed).
int32_t UnflattenPrefs(const uint8_t* buffer, int32_t length);
// Applies a host's set (UnflattenPrefs) and writes back the keys that
// changed; UnflattenPrefs's result.
int32_t ApplyHostPrefs(const uint8_t* buffer, int32_t length);
