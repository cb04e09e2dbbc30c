// Script nodes: a node of a VI's diagram that hands text in another
// language, with named inputs and outputs, to a script-server library in
// the "script" folder of the engine's folder. This file owns the node's
// record ('SRTB') and the bound server record, loading and binding a
// server by its name, and the three compiled-code callbacks that run a
// node (slots 593-595) with the texts of their errors.
#pragma once
#include <cstddef>

#include "mgsource/mgtypes.h"
#include "platform/loader.h"
#include "qvsource/exec/execlayout.h"

constexpr uint32_t kScriptNodeTag = MemTag("SRTB");

// One terminal of a node: four 32-bit words.
struct ScriptTerminal {
    int32_t offset;    // A: from the data-space base
    int32_t tdOffset;  // the terminal's type within the data space's type descriptor
    uint32_t wordC;    // passed to the server as it stands
    uint32_t flags;    // kScriptTerminalOutput
};
static_assert(sizeof(ScriptTerminal) == 16);
static_assert(offsetof(ScriptTerminal, tdOffset) == 4 && offsetof(ScriptTerminal, wordC) == 8 &&
              offsetof(ScriptTerminal, flags) == 12);

constexpr uint32_t kScriptTerminalOutput = 1u << 0;

struct ScriptServer;

// The node's record in the VI's compiled data; the terminal entries follow
// the fixed words.
struct ScriptNode {
    uint32_t tag;            // 'SRTB'
    void* session;           // the server's session for this node; null when none
    ScriptServer* server;    // null when no server is bound
    int32_t scriptOffset;    // the script text, from the data-space base
    int32_t terminalCount;
    ScriptTerminal terminals[1];
};
static_assert(offsetof(ScriptNode, session) == 4 && offsetof(ScriptNode, server) == 8 &&
              offsetof(ScriptNode, scriptOffset) == 12 && offsetof(ScriptNode, terminalCount) == 16 &&
              offsetof(ScriptNode, terminals) == 20);
constexpr size_t kScriptNodeFixedSize = offsetof(ScriptNode, terminals);

// The 18 entry points of a server, in the order of the record.
enum ScriptEntry : int32_t {
    kQvsnImplementsVersion,
    kQvsnInitNew,
    kQvsnCleanup,
    kQvsnSetScript,
    kQvsnExecute,
    kQvsnGetScriptName,
    kQvsnServerSupportTypes,
    kQvsnSetQuenvoData,
    kQvsnGetQuenvoData,
    kQvsnEditScript,
    kQvsnFinishEdit,
    kQvsnBringEditWinToFront,
    kQvsnCompile,
    kQvsnGetScript,
    kQvsnFirstImplementedVersion,
    kQvsnLastImplementedVersion,
    kQvsnBeginExecute,
    kQvsnEndExecute,
    kScriptEntryCount
};
// The entry names, indexed by ScriptEntry.
extern const char* const kScriptEntryNames[kScriptEntryCount];

constexpr int32_t kScriptTypesBlockSize = 256;

// A bound server, allocated cleared by the script-server link; the server
// fills the supported-types fields once after binding.
struct ScriptServer {
    uint32_t flags;  // kScriptServerLacksEntries
    HMODULE module;
    void* entries[kScriptEntryCount];  // null when missing
    int32_t supportA;
    int32_t supportB;
    uint8_t supportTypes[kScriptTypesBlockSize];
};
static_assert(offsetof(ScriptServer, module) == 4 && offsetof(ScriptServer, entries) == 8 &&
              offsetof(ScriptServer, supportA) == 80 && offsetof(ScriptServer, supportB) == 84 &&
              offsetof(ScriptServer, supportTypes) == 88);
static_assert(sizeof(ScriptServer) == 344);

// Bit 0 of the flags: the server lacks required entry points (set by the
// script-server link).
constexpr uint32_t kScriptServerLacksEntries = 1u << 0;

// The size of the server's error-text buffer and of the message made in it.
constexpr int32_t kScriptErrorTextSize = 1024;

// The engine resource file's list of script-node messages: string
// (code - 999).
constexpr int32_t kScriptMessageList = 10002;

// Error codes of script nodes.
constexpr int32_t kScriptNoSession = 1046;
constexpr int32_t kScriptSetDataFailed = 1047;
constexpr int32_t kScriptGetDataFailed = 1048;
constexpr int32_t kScriptSetScriptFailed = 1049;
constexpr int32_t kScriptExecuteFailed = 1050;
constexpr int32_t kScriptNoServer = 1053;
constexpr int32_t kScriptExecuteFailedNoLine = 1089;

// Loads the server library of that name from the "script" folder of the
// engine's folder. The name is one plain file name (no folder), else
// mgArgErr; a library that does not load: its error, module null.
MgErr LoadScriptServer(ConstPStr name, HMODULE* module);
// Looks each of the 18 entry points up in the module into the record,
// stores the module, then asks the server for its supported types when it
// has that entry.
MgErr BindScriptServer(HMODULE module, ScriptServer* server);

extern "C" {
// Callback slot 593: runs the node over the data space; 0 or the node's
// error code, which with an error cluster is also stored there with its
// message and the data space's call chain.
int32_t ScriptNodeExecute(VIDataSpace* ds, ScriptNode* node, void* errorCluster);
// Callback slot 594: ends the node's session when it has one.
void ScriptNodeCleanup(ScriptNode* node);
// Callback slot 595: starts a session for the node when it has a server;
// the session, or null.
void* ScriptNodeInitNew(ScriptNode* node);
}

// The message of a node's error in the buffer (kScriptErrorTextSize bytes,
// holding the server's error text on entry); the code the message is for
// (an execute failure without both a line and a column becomes
// kScriptExecuteFailedNoLine).
int32_t ScriptNodeErrorText(int32_t code, char* text, const char* terminalText, int32_t line, int32_t column);
