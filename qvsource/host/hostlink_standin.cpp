// Stand-in until hostlink's script-server check lands.
// The entries a node always calls: a session's start and end, the script
// and the run.
#include "qvsource/host/hostlink.h"

#include <initializer_list>

#include "qvsource/loader/scriptnode.h"

int32_t ScriptServerLacksEntries(const ScriptServer* server, int32_t, int32_t) {
    if (!server) return 1;
    for (int32_t e : {kQvsnInitNew, kQvsnCleanup, kQvsnSetScript, kQvsnExecute})
        if (!server->entries[e]) return 1;
    return 0;
}
