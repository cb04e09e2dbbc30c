// Stand-in until scriptnode lands.
// A server is the library of that plain file name in the "script" folder
// of the engine's folder; binding looks its entry points up by name.
#include "qvsource/loader/scriptnode.h"

#include <cstring>

#include "mgsource/extcode.h"
#include "mgsource/fileinfo.h"
#include "mgsource/filemgr.h"
#include "mgsource/pathmgr.h"

// Resolves a script server in two steps. LoadScriptServer turns a bare file name into a native
// path and hands back the loaded module; BindScriptServer then fills the server record from that
// module. This table must keep ScriptEntry's order, because one index picks both the name to look
// up and the record's entry.
const char* const kScriptEntryNames[kScriptEntryCount] = {
    "qvsnImplementsVersion", "qvsnInitNew",         "qvsnCleanup",          "qvsnSetScript",
    "qvsnExecute",           "qvsnGetScriptName",   "qvsnServerSupportTypes", "qvsnSetQuenvoData",
    "qvsnGetQuenvoData",     "qvsnEditScript",      "qvsnFinishEdit",       "qvsnBringEditWinToFront",
    "qvsnCompile",           "qvsnGetScript",       "qvsnFirstImplementedVersion", "qvsnLastImplementedVersion",
    "qvsnBeginExecute",      "qvsnEndExecute"};

MgErr LoadScriptServer(ConstPStr name, HMODULE* module) {
    if (module) *module = nullptr;
    // The name's first byte is its length, so the search covers exactly its text; "a\b" (length 3)
    // is refused before a path is made.
    if (!name || !module || name[0] == 0 || memchr(name + 1, '\\', name[0]) || memchr(name + 1, '/', name[0]) ||
        memchr(name + 1, ':', name[0]))
        return mgArgErr;
    Path p = FEmptyPath(nullptr);
    if (!p) return mFullErr;
    char native[kNativeNameMax + 1];
    MgErr err = FEngineDirPath(p);
    if (!err) err = FAppendName(p, reinterpret_cast<ConstPStr>("\x06script"));
    if (!err) err = FAppendName(p, name);
    if (!err) err = FPathToNative(p, native);
    FDisposePath(p);
    if (err) return err;
    return LoadExternalLib(native, module, nullptr);
}

MgErr BindScriptServer(HMODULE module, ScriptServer* server) {
    if (!module || !server) return mgArgErr;
    server->module = module;
    // GetProcAddress gives null for a missing name and binding still returns noErr, so test an
    // entry before calling through it.
    for (int32_t i = 0; i < kScriptEntryCount; ++i)
        server->entries[i] = reinterpret_cast<void*>(GetProcAddress(module, kScriptEntryNames[i]));
    return noErr;
}
