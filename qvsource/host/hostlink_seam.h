// For tests only: the host's error lists, as if the host had sent its error
// table (null, null: none sent). The caller keeps the handles and frees them
// after setting null again.
#pragma once
#include "mgsource/mgtypes.h"

void HostSetErrorLists(UHandle codes, UHandle texts);
// The button the host's two-button alert answers (0: no host, 64).
void HostSetTwoButtonAnswer(int32_t button);
