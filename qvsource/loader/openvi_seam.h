// For tests only: told of every open by path as it begins, with the path
// (null when the user is to be asked), the open flags and the
// template-open mode at that moment. Null removes it.
#pragma once
#include "mgsource/mgtypes.h"

typedef void (*OpenVIObserver)(Path path, int32_t flags, int32_t templateMode);
void OpenVISetObserver(OpenVIObserver observer);
