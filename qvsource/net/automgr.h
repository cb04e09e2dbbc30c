// The automation manager's start-up.
#pragma once

void AutoMgrInit();
