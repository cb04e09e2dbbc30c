// Stand-ins of the refnum registries not built yet, for the file
// primitives (fileiohooks.h).
#include "qvsource/exec/fileiohooks.h"

#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/rtmenu.h"

namespace {

Bool32 NoRefnum(uint32_t) { return 0; }

}  // namespace

// Network connections, VI-server references and objects, data publishing
// and VISA sessions hold no refnum yet; run-time menus, notifiers and
// queues answer for themselves.
const RefnumRegistries kRefnumRegistries = {
    NoRefnum, NoRefnum, NoRefnum, NoRefnum, NoRefnum, RTMenuIsRefnum, NoRefnum, NoRefnum, NotifierRefnumIsValid,
    QueueRefnumIsValid,
};

