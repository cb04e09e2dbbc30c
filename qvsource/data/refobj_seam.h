// For tests only: a hook run at the end of every section that holds the
// list mutex (obtain, release, the validity test and the name reads), on
// the thread of that section, so that a test can stamp the order in which
// sections ran; and the list handle itself (null without a list).
#pragma once
#include "qvsource/data/refobj.h"

void RefObjSetSectionHook(void (*hook)(void));
HObjList RefObjListHandle(void);
