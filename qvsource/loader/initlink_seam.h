// For tests only: puts other methods into a row of the link-class table
// (null keeps the row's own); LinkerInit restores every row.
#pragma once
#include "qvsource/loader/initlink.h"

void LinkSetClassMethods(uint32_t index, LinkPatchProc patch, LinkLoadProc load, LinkUnpatchProc unpatch);
// For tests only: what an idle public of the classes torn down before
// they are unlinked (QVSB, XFun, SFTB, XLib) gets instead of its class's
// teardown (null: the class's own), for tests whose publics hold stand-in
// objects; LinkerInit restores it.
void LinkSetIdleTearDown(void (*tearDown)(int32_t pub, uint32_t classIndex));
