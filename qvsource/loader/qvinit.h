// Engine initialisation and shutdown: InitQV brings every component up in
// its fixed order on the initialise event, ExitQV takes them down in its
// own on the exit event. This component also owns the engine resource file
// "qvapp.rsc" (its opening, its version resources, its extension tables,
// its closing), the optional application resource file, the engine's
// version values, the engine-globals record of the data layer, the
// asynchronous-socket object jar and the manager layer's memory start-up
// hook AZPreAlloc (declared in mgsource/enginecalls.h). Checks report the
// source "qvinit".
#pragma once
#include "mgsource/cookie.h"
#include "mgsource/enginecalls.h"
#include "mgsource/mgtypes.h"
#include "mgsource/resource.h"
#include "qvsource/exec/execlayout.h"

// The engine's own version, which 'vers' 1 of the resource file must carry.
constexpr uint32_t kEngineVersion = 0x06108004;
// The oldest VI the loader takes: the newest layout threshold of the type
// standardiser, which never mutates a type map.
constexpr uint32_t kOldestLoadableVersion = 0x06102025;

// InitQV: 0, or the error that ended it (1: the resource file's version
// differs from the engine's). ExitQV runs every exit step whatever
// InitQV did.
MgErr InitQV();
void ExitQV();

// The engine resource file (refnum out, opened flag out): "qvapp.rsc" in
// the engine's folder, read-only, then the application resource file named
// by key 242 when it names an existing file (error 13 of that open is not
// an error).
MgErr OpenEngineResourceFile(RsrcRefnum* refnum, int32_t* opened);
// Closes the engine's resource files (the engine resource file among
// them) and the application resource file, uninstalls and frees the
// extension tables and frees 'vers' 5.
void CloseEngineResourceFiles();
// The engine resource file and the application resource file (0 none).
RsrcRefnum EngineRsrcFile();
RsrcRefnum AppRsrcFile();
// The low bit of the first byte of 'FLAG' id of the application resource
// file; dflt when it cannot be read.
int32_t FlagResource(int32_t id, int32_t dflt);

// The steps that read the version resources (InitQV 5-9); they expect the
// engine resource file open. ReadEngineVersion answers 1 on a mismatch.
MgErr ReadEngineVersion();
void ReadVersionText();
MgErr LoadReleaseStageText();
void ReadVersionNumbers();
void ReadRegionRsrc();
// The extension tables 'EXTL' 0 and 1 (InitQV 4).
void InstallExtensionTables();

// The version values: the engine version ('vers' 1, or kEngineVersion
// without the file), the version text (short string of 'vers' 2), the
// release-stage text, the third version number and the oldest loadable VI
// version ('vers' 3 and 4).
uint32_t EngineVersion();
ConstPStr EngineVersionText();
ConstPStr ReleaseStageText();
uint32_t ThirdVersionNumber();
uint32_t OldestLoadableVersion();
// 'vers' 5 (an AZ handle in native byte order; the i16 at offset 4 is the
// region code), null while not loaded.
UHandle EngineVersionRsrc();

// The engine-globals record of the data layer.
struct EngineGlobals {
    VIHandle* loadedVIs;  // the address of the loaded-VI list head
    uint32_t version;
    uint16_t counter1;
    uint16_t counter2;
};
static_assert(sizeof(EngineGlobals) == 12);
static_assert(offsetof(EngineGlobals, version) == 4 && offsetof(EngineGlobals, counter1) == 8 &&
              offsetof(EngineGlobals, counter2) == 10);
extern EngineGlobals gEngineGlobals;
void InitEngineGlobals();

// The jar of the asynchronous-socket objects (null outside InitQV-ExitQV).
CookieJar AsyncSocketJar();

// Steps with no work of their own on the board.
MgErr TempFolderHook(Path tempFolder);
void EmptyInitHook();

// The VI server's application properties: the engine's default text (the
// empty long string) into the handle; 1 when no handle is given.
MgErr GetAppDefaultText(LStrHandle* text);
