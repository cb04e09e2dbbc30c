// The VI loader's temporary files: the temporary resource file and the
// temporary code-resource file, each an open resource file with its path
// (0 and null when the slot is empty). Taking one empties the slot; the
// caller closes the file and deletes it.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/resource.h"

void TakeTempRsrcFile(RsrcRefnum* file, Path* path);
void TakeTempCodeRsrcFile(RsrcRefnum* file, Path* path);
