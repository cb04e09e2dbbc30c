// The user-session manager (see usersession.h).
#include "qvsource/net/usersession.h"

#include "qvsource/standincalls.h"

// ---- Stand-in until the user-session manager exists ----
// There is no manager to hand out.

void QVUserSessionManagerInit() { StandInCall("QVUserSessionManagerInit"); }
void QVUserSessionManagerUninit() { StandInCall("QVUserSessionManagerUninit"); }
void* GetQVUserSessionManager() {
    StandInCall("GetQVUserSessionManager");
    return nullptr;
}
