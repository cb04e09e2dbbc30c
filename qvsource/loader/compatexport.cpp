// The compatibility export table (see compatexport.h). Most of its
// routines are engine exports and are taken from the export table by name,
// so that the address a library gets here is the one it would bind to; the
// few that are not exports are named here directly.
#include "qvsource/loader/compatexport.h"

#include <cstring>

#include "mgsource/devmgr.h"
#include "mgsource/diag.h"
#include "mgsource/mainloop.h"
#include "platform/loader.h"
#include "qvsource/loader/dllclient.h"
#include "qvsource/loader/loaderhooks.h"

// X(slot, routine, component): the slots that hold a routine, in slot
// order. Component "absent": the engine has no such routine yet, and the
// slot holds CompatStub. 284 and 301, argument-list forms of 282 and 299,
// have no routine here.
#define RT_COMPAT_SLOTS(X) \
    X(0, SwapWL, managers) \
    X(1, SwapBW, managers) \
    X(2, RevBL, managers) \
    X(3, RevBQ, managers) \
    X(4, Abs, managers) \
    X(5, Min, managers) \
    X(6, Max, managers) \
    X(7, IsDigit, managers) \
    X(8, IsAlpha, managers) \
    X(9, IsLower, managers) \
    X(10, IsUpper, managers) \
    X(12, CPStrSize, managers) \
    X(13, CPStrCmp, managers) \
    X(14, CPStrInsert, managers) \
    X(15, CPStrRemove, managers) \
    X(16, CPStrReplace, managers) \
    X(17, CPStrIndex, managers) \
    X(18, StrLen, managers) \
    X(19, StrCat, managers) \
    X(20, StrCpy, managers) \
    X(21, StrNCpy, managers) \
    X(22, StrCmp, managers) \
    X(23, StrNCmp, managers) \
    X(24, BlockCmp, managers) \
    X(25, PStrCat, managers) \
    X(26, PStrCpy, managers) \
    X(27, PStrNCpy, managers) \
    X(28, PStrCaseCmp, managers) \
    X(29, PPStrCaseCmp, managers) \
    X(30, PToCStr, managers) \
    X(31, CToPStr, managers) \
    X(33, LToPStr, managers) \
    X(34, PToLStr, managers) \
    X(37, QSort, managers) \
    X(38, FPrintf, managers) \
    X(40, SPrintf, managers) \
    X(41, SPrintfp, managers) \
    X(42, PPrintf, managers) \
    X(43, PPrintfp, managers) \
    X(62, ConvertNum, managers) \
    X(65, HexChar, managers) \
    X(66, BinSearch, managers) \
    X(69, Pin, managers) \
    X(94, RandomGen, managers) \
    X(96, MilliSecs, managers) \
    X(97, TimeInSecs, managers) \
    X(98, DateCString, managers) \
    X(99, TimeCString, managers) \
    X(100, ASCIITime, managers) \
    X(101, SecsToDate, managers) \
    X(102, DateToSecs, managers) \
    X(103, LStrCmp, managers) \
    X(105, StdToT, managers) \
    X(106, TToStd, managers) \
    X(264, TrackSBarEvent, desktopcalls) \
    X(265, TrackSBar, desktopcalls) \
    X(266, DrawSBar, desktopcalls) \
    X(267, AZDisposeHandle, managers) \
    X(268, AZDisposePtr, managers) \
    X(269, AZGetHandleSize, managers) \
    X(270, AZAppendHandle, managers) \
    X(271, AZHandToHand, managers) \
    X(272, AZHLock, managers) \
    X(273, AZHUnlock, managers) \
    X(274, AZHGetFlags, managers) \
    X(275, AZHSetFlags, managers) \
    X(276, AZHPurge, managers) \
    X(277, AZHNoPurge, managers) \
    X(278, AZNewHandle, managers) \
    X(279, AZNewHClr, managers) \
    X(280, AZNewPtr, managers) \
    X(281, AZNewPClr, managers) \
    X(282, AZNewHandleFromPtr, managers) \
    X(283, AZAppendPtr, managers) \
    X(285, AZRecoverHandle, managers) \
    X(286, AZSetHandleSize, managers) \
    X(287, AZSetHSzClr, managers) \
    X(291, AZHeapCheck, managers) \
    X(292, AZCheckHandle, managers) \
    X(293, AZCheckPtr, managers) \
    X(295, DSDisposePtr, managers) \
    X(296, DSAppendHandle, managers) \
    X(297, DSNewPtr, managers) \
    X(298, DSNewPClr, managers) \
    X(299, DSNewHandleFromPtr, managers) \
    X(300, DSAppendPtr, managers) \
    X(302, DSRecoverHandle, managers) \
    X(303, DSSetHSzClr, managers) \
    X(307, DSHeapCheck, managers) \
    X(308, DSDisposeHandle, managers) \
    X(309, DSGetHandleSize, managers) \
    X(310, DSHandToHand, managers) \
    X(311, DSNewHandle, managers) \
    X(312, DSNewHClr, managers) \
    X(313, DSSetHandleSize, managers) \
    X(314, DSCheckHandle, managers) \
    X(315, DSCheckPtr, managers) \
    X(317, ClearMem, managers) \
    X(318, SwapBlock, managers) \
    X(319, MoveBlock, managers) \
    X(320, FCreate, managers) \
    X(321, FCreateAlways, managers) \
    X(322, FMOpen, managers) \
    X(324, FMClose, managers) \
    X(325, FMSeek, managers) \
    X(326, FMTell, managers) \
    X(327, FGetEOF, managers) \
    X(328, FSetEOF, managers) \
    X(329, FMRead, managers) \
    X(330, FMWrite, managers) \
    X(331, FFlush, managers) \
    X(332, FGetInfo, managers) \
    X(333, FSetInfo, managers) \
    X(334, FMove, managers) \
    X(335, FCopy, managers) \
    X(336, FRemove, managers) \
    X(337, FNewDir, managers) \
    X(338, FListDir, managers) \
    X(339, FAddPath, managers) \
    X(340, FAppendName, managers) \
    X(341, FRelPath, managers) \
    X(342, FName, managers) \
    X(343, FNamePtr, managers) \
    X(344, FDirName, managers) \
    X(345, FVolName, managers) \
    X(346, FMakePath, managers) \
    X(347, FEmptyPath, managers) \
    X(348, FPathToPath, managers) \
    X(349, FDisposePath, managers) \
    X(350, FUnFlattenPath, managers) \
    X(351, FFlattenPath, managers) \
    X(352, FDepth, managers) \
    X(354, FNotAPath, managers) \
    X(355, FPathCpy, managers) \
    X(356, FTextToPath, managers) \
    X(357, FLockOrUnlockRange, managers) \
    X(358, FGetVolInfo, managers) \
    X(360, FPathToAZString, managers) \
    X(361, FPathCmpLexical, managers) \
    X(362, FPathCmp, managers) \
    X(363, RCreateFile, managers) \
    X(364, ROpenFile, managers) \
    X(365, RUpdateFile, managers) \
    X(366, RCloseFile, managers) \
    X(368, RGet, managers) \
    X(369, RGetAttrs, managers) \
    X(370, RGetString, managers) \
    X(371, RGetNamed, managers) \
    X(372, RCount, managers) \
    X(373, RCountTypes, managers) \
    X(374, RDetach, managers) \
    X(375, RGetInd, managers) \
    X(376, RGetIndType, managers) \
    X(377, RLoad, managers) \
    X(378, RRelease, managers) \
    X(379, RSetAttrs, managers) \
    X(381, RSize, managers) \
    X(382, RWrite, managers) \
    X(383, RChanged, managers) \
    X(384, RRemove, managers) \
    X(385, RUniqueID, managers) \
    X(386, RGetInfo, managers) \
    X(387, RGetIndString, managers) \
    X(417, IClose, desktopcalls) \
    X(420, ICreatePict, desktopcalls) \
    X(421, ICreatePixmap, desktopcalls) \
    X(422, ICreateSubImage, desktopcalls) \
    X(423, IDraw, desktopcalls) \
    X(425, IGet, desktopcalls) \
    X(426, IGetNamed, desktopcalls) \
    X(427, IGetRect, desktopcalls) \
    X(428, IOpen, desktopcalls) \
    X(429, IPtInImage, desktopcalls) \
    X(430, IRelease, desktopcalls) \
    X(431, IAdd, desktopcalls) \
    X(432, ISetCursor, desktopcalls) \
    X(433, ICopyOffscreen, desktopcalls) \
    X(434, IDrawOffscreen, desktopcalls) \
    X(445, CfgGetDefault, managers) \
    X(447, DBPrintf, managers) \
    X(448, DBAssert, managers) \
    X(449, DBMgErr, managers) \
    X(451, DevOpen, devmgr) \
    X(452, DevReadWrite, devmgr) \
    X(453, DevCtrlStat, managers) \
    X(454, DevKillIO, devmgr) \
    X(455, DevClose, managers) \
    X(456, Occur, managers) \
    X(457, AllocOccur, managers) \
    X(458, DeallocOccur, managers) \
    X(459, AllocOccurHdlr, managers) \
    X(460, DeallocOccurHdlr, managers) \
    X(461, OnOccurrence, managers) \
    X(462, CancelOnOccur, managers) \
    X(463, OccurAtTime, managers) \
    X(653, HObjListInsert, managers) \
    X(654, HObjListDelete, managers) \
    X(655, HObjListSearchDelete, managers) \
    X(656, HObjListSearch, managers) \
    X(657, HObjListBringToFront, managers) \
    X(658, HCompactObjList, managers) \
    X(696, FlattenData, flatten) \
    X(697, FlatSize, flatten) \
    X(703, DataSize, typedesc) \
    X(713, FlatArrayResize, arrayresize) \
    X(714, FlatArrayResize2, arrayresize) \
    X(717, FlatVectorResize, arrayresize) \
    X(718, FlatVectorResize2, arrayresize) \
    X(731, SetArraySize, arrayresize) \
    X(841, OneButtonAlert, hostlink) \
    X(842, TwoButtonAlert, hostlink) \
    X(855, FPathToDSString, managers) \
    X(856, FStringToPath, managers) \
    X(857, FPathToText, managers) \
    X(859, ProdDriver, managers) \
    X(860, RTSetCleanupProc, exec) \
    X(861, MillisecCmp, managers) \
    X(866, _inp, compatexport) \
    X(867, _inpw, compatexport) \
    X(868, _outp, compatexport) \
    X(869, _outpw, compatexport) \
    X(875, PStrCmp, managers) \
    X(876, StrNCaseCmp, managers) \
    X(877, PPStrCmp, managers) \
    X(879, DPtAndRect, managers) \
    X(885, FIsAPath, managers) \
    X(887, NumericArrayResize, arrayresize) \
    X(895, FIsEmptyPath, managers) \
    X(945, GetManagerLong, desktopcalls) \
    X(970, ClassifyFloatNumber, managers) \
    X(971, CheckFPStat, managers) \
    X(975, AZMaxMem, managers) \
    X(976, DSMaxMem, managers) \
    X(984, WMainLoop, managers) \
    X(986, WActiveDocWind, desktopcalls) \
    X(987, WGetStyle, mainloop) \
    X(988, WQuit, managers) \
    X(989, WQuitNestedMainLoop, desktopcalls) \
    X(990, WDrawGrowIcon, desktopcalls) \
    X(991, WSetCloseable, desktopcalls) \
    X(992, WIsAtRootLevel, managers) \
    X(993, HasRezExt, managers) \
    X(994, PStrHasRezExt, managers) \
    X(995, PStrAppendRezExt, managers) \
    X(996, PStrStripRezExt, managers) \
    X(999, FGetAccessRights, managers) \
    X(1000, FSetAccessRights, managers) \
    X(1001, FGetDefPerm, managers) \
    X(1002, FGetDefGroup, managers) \
    X(1003, FStrFitsPat, managers) \
    X(1004, FFindMatchCh, managers) \
    X(1005, FSetPathType, managers) \
    X(1006, FGetPathType, managers) \
    X(1007, FIsAPathOrNotAPath, managers) \
    X(1008, FIsAPathOfType, managers) \
    X(1009, FAppPath, managers) \
    X(1025, UpdateSBar, desktopcalls) \
    X(1032, IGetQVPictBits, absent) \
    X(1033, DSMemStats, managers) \
    X(1034, AZMemStats, managers) \
    X(1035, ToUpper, managers) \
    X(1036, ToLower, managers) \
    X(1039, BindOccurHdlr, managers) \
    X(1046, IGetHostBits, desktopcalls) \
    X(1047, IPutHostBits, desktopcalls) \
    X(1050, OnOccurrenceWithTimeout, managers) \
    X(1051, HandlerTimedOut, managers) \
    X(1053, DCalcHiliteColor, desktopcalls) \
    X(1056, GetQVAppWindHandle, managers) \
    X(1057, FIsARefNum, fileio) \
    X(1058, FNewRefNum, fileio) \
    X(1059, FDisposeRefNum, fileio) \
    X(1060, FRefNumToFD, managers) \
    X(1061, FRefNumToPath, fileio) \
    X(1062, FArrToPath, fileio) \
    X(1063, FPathToArr, fileio) \
    X(1073, DbgPrintf, qvmain) \
    X(1074, SetKeyboardHandlerProc, desktopcalls) \
    X(1097, QVSetDefaultPrinter, absent) \
    X(1467, LStrPrintf, managers) \
    X(1468, FExists, managers) \
    X(1473, LinkDdeCallback, managers) \
    X(1499, GPIBCloseDevOrUnit, absent) \
    X(1550, DbgPrintfv, qvmain) \
    X(1554, MCNewJar, managers) \
    X(1555, MCDisposeJar, managers) \
    X(1556, MCNewCookie, managers) \
    X(1557, MCDisposeCookie, managers) \
    X(1558, MCSetCookieInfo, managers) \
    X(1559, MCGetCookieInfo, managers) \
    X(1560, MCGetCookieList, managers) \
    X(1561, MCIsACookie, managers) \
    X(1563, IsPunct, managers) \
    X(1564, MCJarSize, managers) \
    X(1565, GetFloat64Time, managers) \
    X(1566, InstallQuitNotification, qvmain) \
    X(1567, InstallFDFilter, qvmain) \
    X(1568, InstallKpzTagList, tag) \
    X(1585, CallChain, callchain) \
    X(1586, TDStandardize, standard) \
    X(1588, VGetAllOpenSessions, absent) \
    X(1590, DoFind, desktopcalls) \
    X(1591, BuildFindVIList, desktopcalls) \
    X(1592, GetRsrcIDFromName, desktopcalls) \
    X(1593, OpenShowObj, desktopcalls) \
    X(1594, FindVIByName, qvmain) \
    X(1602, SetArraySzAndInflateNewElt, arrayresize) \
    X(1611, LStrCaseCmp, managers) \
    X(1612, CINCopyWizardTemplate, dllclient) \
    X(1613, CINGetWizardData, dllclient) \
    X(1614, CINSetWizardData, dllclient) \
    X(1615, CINGetObjType, dllclient) \
    X(1641, FGetOSFolderPath, managers) \
    X(1644, FlatHandleResize, arrayresize) \
    X(1649, GetSetQVInfo, exec) \
    X(1676, InterruptSafeOccur, managers) \
    X(1679, VectorResize, arrayresize) \
    X(1680, MCNewBigJar, managers) \
    X(1681, MCGetCookieInfoPtr, managers) \
    X(1682, ThMutexCreate, managers) \
    X(1683, ThMutexAcquire, managers) \
    X(1684, ThMutexRelease, managers) \
    X(1685, ThMutexDestroy, managers) \
    X(1695, FMGetVolInfo, managers) \
    X(1696, FMGetVolPath, managers) \
    X(1724, SesnToCookie, absent) \
    X(1729, ICreatePCMetaFile, desktopcalls) \
    /* end */

namespace {

// Builds a fixed array of routine addresses, indexed by slot number, from a single macro list, and
// backs four of its slots with a simulated port memory. The list becomes rows of slot, name and
// component. On first use every slot is filled with the stub, then each row's name is turned into
// an address, either from a small local list or from the engine's export table, and written over
// the stub. A slot whose name yields no address therefore stays callable. The table is never
// rebuilt, so the export lookup must already work when the table is first asked for.
constexpr char kSrc[] = "compatexport";

// One line of the slot list as data. The table constructor and CompatSlotRoutine both read these
// rows, so the addresses handed out and the names reported come from the same source.
struct CompatRow {
    // Index into Table::slots, written there without a range check, so it must stay from 0 to
    // kCompatSlots - 1. The highest one listed is 1729, the last valid index of 1730.
    int32_t slot;
    // Looked up by exact, case-sensitive comparison, first in kLocal and then in the export table,
    // so the spelling in the list must match the exported name.
    const char* routine;
    // Only the value "absent" changes anything: it keeps the stub in the slot. Other values just
    // tell the reader where the routine lives.
    const char* component;
};

// Turns one list entry into an initialiser by stringizing, so X(5, Min, managers) becomes {5,
// "Min", "managers"}. The routine need not be declared here, because only its name is used. The
// comma at the end separates the rows.
#define RT_COMPAT_ROW(n, routine, component) {n, #routine, #component},
// The array takes its length from the list, so a new slot needs one new X line and no count to
// update. Rows are applied in order, so if two rows named the same slot, the later address would
// win in the table while CompatSlotRoutine would report the earlier name.
const CompatRow kRows[] = {RT_COMPAT_SLOTS(RT_COMPAT_ROW)};
#undef RT_COMPAT_ROW

// The routines that are not engine exports.
struct LocalRoutine {
    // Must equal the routine text of a row in the slot list, or the entry is never found.
    const char* name;
    // Stored as a plain data pointer because the table mixes routines of many signatures. The
    // caller of a slot has to know the right one.
    const void* address;
};
// A row for one of these routines needs an entry here as well, unless the export table knows the
// name; without either, its slot silently keeps CompatStub. The names on the left are the ones in
// the slot list, so "_inp" leads to CompatInp.
const LocalRoutine kLocal[] = {
    {"DevOpen", reinterpret_cast<const void*>(DevOpen)},
    {"DevReadWrite", reinterpret_cast<const void*>(DevReadWrite)},
    {"DevKillIO", reinterpret_cast<const void*>(DevKillIO)},
    {"WGetStyle", reinterpret_cast<const void*>(WGetStyle)},
    {"CINCopyWizardTemplate", reinterpret_cast<const void*>(CINCopyWizardTemplate)},
    {"CINGetObjType", reinterpret_cast<const void*>(CINGetObjType)},
    {"CINGetWizardData", reinterpret_cast<const void*>(CINGetWizardData)},
    {"CINSetWizardData", reinterpret_cast<const void*>(CINSetWizardData)},
    {"_inp", reinterpret_cast<const void*>(CompatInp)},
    {"_inpw", reinterpret_cast<const void*>(CompatInpw)},
    {"_outp", reinterpret_cast<const void*>(CompatOutp)},
    {"_outpw", reinterpret_cast<const void*>(CompatOutpw)},
};

// Resolves a row in three steps: absent rows give null, then the local list is tried, then the
// engine's export table. Null means that the caller leaves the stub in place.
const void* RoutineAddress(const CompatRow& row) {
    // Tested first, so the name of an absent routine is never looked up and its slot stays a stub
    // even if something of that name were exported.
    if (strcmp(row.component, "absent") == 0) return nullptr;
    // A linear search is enough, since it runs once for each row while the table is being made. A
    // name found here takes precedence over an export of the same name.
    for (const LocalRoutine& l : kLocal)
        if (strcmp(l.name, row.routine) == 0) return l.address;
    // An export the lookup does not know is expected to come back as null, which the constructor
    // treats like an absent row.
    return EngineExportLookup(row.routine);
}

// The table as clients see it: a bare array with no header, so a slot number is directly the index
// of its address.
struct Table {
    // Slot numbers are a binary contract with code that is already compiled. Entries may be filled
    // in, but never moved or renumbered.
    const void* slots[kCompatSlots];
    // Works in two passes, stubs first and real routines second. Slot 11, which no row names,
    // keeps the stub from the first pass; slot 5 gets the stub and then the address of Min.
    Table() {
        // Must come before the rows are applied, or it would wipe out their addresses. It leaves
        // no null slot, so a call through an unlisted number reaches CompatStub instead of jumping
        // to address zero.
        for (const void*& s : slots) s = reinterpret_cast<const void*>(CompatStub);
        // Only a non-null address replaces the stub, so a failed lookup cannot put a null into the
        // table.
        for (const CompatRow& row : kRows)
            if (const void* a = RoutineAddress(row)) slots[row.slot] = a;
    }
};

// Gives the one table of the process. All access goes through here, so nobody can see it before it
// is filled.
Table& TheTable() {
    // A function-local static is constructed on the first call, and C++ makes other threads that
    // arrive meanwhile wait for it. A namespace-scope object would instead run its export lookups
    // during static initialisation, in an order not fixed across source files.
    static Table table;
    return table;
}

// One byte for each 16-bit port number, all zero at first. A uint16_t index cannot leave the
// array. The bytes are shared by all threads and are read and written atomically one at a time.
uint8_t gPorts[65536];

}  // namespace

// Takes no arguments although callers may pass some, since it stands in for routines of any
// signature. It reports the call twice, as a debug print and as an assertion, and then returns so
// that the caller goes on with 0.
extern "C" int32_t CompatStub(void) {
    DBPrintf("Called a routine not in the compatibility QVRT table!!!");
    // The site carries this source name and line, so the assertion points at the stub and not at
    // the library that called it or the slot it used.
    DevAssertSite site(kSrc, __LINE__, kEmptyCtx, 0);
    DevAssert(&site, nullptr);
    return 0;
}

// The byte is unsigned, so the result is 0 to 255 and never negative. The relaxed order keeps the
// byte whole but orders no other memory between threads.
extern "C" int32_t CompatInp(uint16_t port) { return __atomic_load_n(&gPorts[port], __ATOMIC_RELAXED); }

// Reads a little-endian word as two byte reads: with 0x34 at port and 0x12 at port + 1 the result
// is 0x34 | 0x1200 = 0x1234. The two reads are separate, so the pair is not one atomic step.
extern "C" uint16_t CompatInpw(uint16_t port) {
    // The cast wraps the second port number, so a word read at 0xFFFF takes its high byte from
    // port 0 and stays inside the array.
    return static_cast<uint16_t>(CompatInp(port) | (CompatInp(static_cast<uint16_t>(port + 1)) << 8));
}

// Stores only the low eight bits but returns the value as it was passed: 0x1FF leaves 0xFF in the
// port and returns 0x1FF.
extern "C" int32_t CompatOutp(uint16_t port, int32_t value) {
    __atomic_store_n(&gPorts[port], static_cast<uint8_t>(value), __ATOMIC_RELAXED);
    return value;
}

// The counterpart of CompatInpw with the same byte order: 0x1234 puts 0x34 at port and 0x12 at
// port + 1, so a word written here reads back unchanged if nobody writes in between.
extern "C" uint16_t CompatOutpw(uint16_t port, uint16_t value) {
    CompatOutp(port, value & 0xFF);
    // Wraps in the same way as the word read, so a write at 0xFFFF puts its high byte in port 0.
    CompatOutp(static_cast<uint16_t>(port + 1), value >> 8);
    return value;
}

// Hands out the array itself, not a copy. It lives as long as the process and must not be freed.
void* CompatExportTable() { return TheTable().slots; }

// Answers from the slot list and not from the table, so it neither builds the table nor looks up
// an export.
const char* CompatSlotRoutine(int32_t slot) {
    // Both ends are checked: -1 and 1730 give null, 0 and 1729 are inside.
    if (slot < 0 || slot >= kCompatSlots) return nullptr;
    // An absent row is passed over, so slot 1032 ends in the "CompatStub" answer below, just like
    // slot 11, which has no row at all.
    for (const CompatRow& row : kRows)
        if (row.slot == slot && strcmp(row.component, "absent") != 0) return row.routine;
    return "CompatStub";
}
