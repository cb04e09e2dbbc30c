// The engine's settings: the settings block of 267 words (a built-in
// default block and the live block that InitQV copies from it), the
// configuration key names of the engine resource file's key list, the
// configuration read that fills the block and the manager layer's
// preference words from the configuration file, and the disposal of what
// that read created. Checks of this component report the start-up's
// source, "qvinit".
#pragma once
#include "mgsource/mgtypes.h"

constexpr int32_t kSettingsWords = 267;
static_assert(sizeof(void*) == 4, "settings words hold handles and paths");

// Words with a known use (the others are carried for the host).
enum : int32_t {
    kSetSearchPath = 19,   // the VI search path (object list of paths)
    kSetAppFolder = 20,    // application folder
    kSetControlLib = 21,   // control.lib (cache)
    kSetVILib = 22,        // vi.lib (cache)
    kSetTempFolder = 23,   // temporary folder
    kSetDataFolder = 24,   // default data folder
    kSetHelp = 25,         // help
    kSetData = 26,         // data
    kSetShared = 27,       // the shared folder (empty path when missing)
    kSetEmptyPath = 28,    // an empty path (GetStandardDir kind 14)
    kSetTempHook = 32,     // key 46
    kSetMenus = 115,       // menus (default block; the live word caches kind 0)
    kSetMenuSetup = 116,   // the menu-setup name, a short string in words 116-179
    kSetRTMenus = 192,     // rtmenus
    kSetProject = 201,     // project
    kSetTools = 202,       // tools (cache)
    kSetTcpEnabled = 207,  // "server.tcp.enabled"
    kSetTcpPort = 208,     // "server.tcp.port"
    kSetTcpParanoid = 209,
    kSetTcpAccess = 210,       // TCP VI-server access list (a short-string list)
    kSetViAccess = 211,        // VI access list
    kSetTcpAccessLive = 212,   // the installed TCP access list
    kSetViAccessLive = 213,    // the installed VI access list
    kSetHostAccess = 248,      // host access list (key 240)
    kSetHostAccessLive = 249,  // its installed form
    kSetNewPassword = 250,     // new root password sent by the host (a list)
    kSetOldPassword = 251,     // old root password
    kSetAppPath = 252,         // key 242
    kSetLaunchAppAtBoot = 253,  // key 243: the built-application check runs
    kSetAppPath2 = 254,        // key 244
    kSetTemplates = 243,
};
constexpr int32_t kMenuSetupBytes = 256;  // words 116-179

extern "C" {
// The live settings block and the default block it was copied from.
extern int32_t gSettingsBlock[kSettingsWords];
extern int32_t gDefaultBlock[kSettingsWords];
}

// The built-in default block: constants only (no handle or path).
const int32_t* BuiltInSettings();
// Step 1 of InitQV: the default block set to the built-in values and
// copied into the live block.
void CopyDefaultSettings();

// A word that holds a handle or a path, and one set to a handle.
inline UHandle SettingsHandle(const int32_t* block, int32_t word) {
    return reinterpret_cast<UHandle>(static_cast<uintptr_t>(static_cast<uint32_t>(block[word])));
}
inline Path SettingsPath(const int32_t* block, int32_t word) { return SettingsHandle(block, word); }
inline void SetSettingsHandle(int32_t* block, int32_t word, UHandle h) {
    block[word] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(h));
}
// A word of 0 or -1 holds no handle.
inline bool IsHandleWord(int32_t w) { return w != 0 && w != -1; }

// Configuration key n: string n of string list 11400 of the engine resource
// file, in a buffer of the calling thread (valid until its next call); empty
// when the file is not open or the list has no such string (a read error is
// reported as a manager error). An empty name names no key.
ConstPStr GetCfgKeyName(int32_t n);

// The manager layer's preference words that the read fills get their
// built-in defaults (AppSetup, before MgInit copies them); word 44 keeps
// the manager layer's own rule.
void SetManagerPrefDefaults();

// The configuration read of InitQV: every row of the key table, in order.
void ReadConfiguration();
// Exit: frees the lists and paths the read created (live and default) and
// clears their words.
void DisposeConfigValues();

// What the linker's VI searches read of the VI search path: the position of
// the "<foundvi>" entry (-1 none), whether its folder is searched
// recursively, and the list of folders VIs were found in.
int32_t FoundVIPosition();
Bool32 FoundVIRecursive();
UHandle FoundVIFolders();
// Empties that list (each top-level load starts and ends with it empty).
void EmptyFoundVIFolders();
