// The user-session manager: its start-up and exit, and the manager itself
// (one more reference for each caller).
#pragma once

void QVUserSessionManagerInit();
void QVUserSessionManagerUninit();
void* GetQVUserSessionManager();
