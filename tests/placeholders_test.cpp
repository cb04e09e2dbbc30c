// The placeholder family as its callers see it: every export by name, called
// with poisoned outputs, answers its fixed result, sets only the last error
// it should, prints only the notices it should and writes nothing; the
// entries that do real work; the OLE-variant hooks; the callback slots.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "mgsource/diag.h"
#include "mgsource/inifile.h"
#include "mgsource/mainloop.h"
#include "mgsource/winstring.h"
#include "platform/loader.h"
#include "qvsource/data/olevariant.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/exec/placeholderslots.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/win32stubs.h"
#include "tests/testsupport.h"

namespace {

// The result of these calls is not checked, since a routine that returns nothing leaves an
// arbitrary value in the result register. The four name lists also make up the expected export
// table, so a placeholder added to the desktop section has to be entered in one of them.
const char* const kDoNothing[] = {
    "DCalcHiliteColor", "DCombineRgn", "DDestroyPen", "DFlush", "DFrameArc", "DFrameOval", "DFrameRect",
    "DFrameRgn", "DFrameRoundRect", "DGetHilites", "DGrayOutRect", "DHiliteRect", "DInsetRgn", "DInvertRect",
    "DLine", "DLineTo", "DMHLineTo", "DMHLine", "DMove", "DMoveTo", "DOffsetRgn", "DPaintArc", "DPaintOval",
    "DPaintPoly", "DPaintRect", "DPaintRgn", "DPaintRoundRect", "DPolyLine", "DScrollRect", "DSelectNormPen",
    "DSelectPen", "DSetEmptyRgn", "DSetPixel", "DSetRectRgn", "DStartColorAlloc", "DrawSBar", "IClose",
    "ICopyOffscreen", "IDraw", "IGetQvPictBits", "IOpen", "ISetCursor", "TActivate", "TBox", "TCopy", "TCut",
    "TDeactivate", "TDisposeFont", "TDraw", "TGetColors", "TGetFontInfo", "TGetRect", "TInsert", "TOffsetRect",
    "TPaste", "TRecalc", "TResume", "TScroll", "TSelectLine", "TSelectText", "TSetColors", "TSetFont",
    "TSetMode", "TSetRect", "TSuspend", "TTextSize", "UpdateSBar", "WDrawGrowIcon", "WGetRect",
    "WGetScreenRect", "WGetShellRect", "WGetTitle", "WGetTrackEvent", "WGlobalToLocal", "WLimitClip",
    "WLocalToGlobal", "WMove", "WQuitNestedMainLoop", "WRestoreClip", "WSetClipRect", "WSetCloseable",
    "WSetIdleRgn", "WSetOrigin", "WSetRefCon", "WSetTitle", "WShow", "WSize", "WStartTrack", "hls2rgb",
    "rgb2hls", "DlgDeleteList", "DlgDeleteListItem", "DlgEnableListItem", "DlgGrayControl", "DlgHideControl",
    "DlgInsertListItem", "DlgMove", "DlgQuit", "DlgRefresh", "DlgReplaceListItem", "DlgSetBoolText",
    "DlgSetData", "DlgShowControl", "DlgSize", "DlgUnload", "DoFind", "WSetup", "WRestore", "WHide",
    "WBringToFront", "WUpdate", "WInvalRect", "Beep", "WBeep", "DDestroyRgn", "TDispose", "_initterm",
    "AxGetErrString", "ReleaseQvVariant",
};
// All 32 bits of the result must be zero. A routine that sets only the low byte does not belong
// here, which is why DColorToMIndex is tested on its own.
const char* const kReturnZero[] = {
    "DColorToIndex", "DEndColorAlloc", "DIndexToColor", "DIsBW", "DNewPen", "DOvalRgn", "DPtInRgn",
    "DRectInRgn", "DRoundRectRgn", "GetRsrcIDFromName", "IGetRect", "IPtInImage", "MIndexToDColor",
    "TDuplicate", "TFontCompare", "TGetFont", "TGetSelection", "TGetText", "TIsBlank", "TKey", "TLoadFont",
    "TModifyFont", "TNLines", "TNewFont", "TNew", "TScaleText", "TrackSBar", "TrackSBarEvent", "WGetDepth",
    "WGetExternalClipboard", "WGetRefCon", "WNeedsDraw", "DlgCreate", "DlgFilterVIEvents", "DlgFindListItem",
    "DlgGetDoubleClickListItem", "DlgGetKbdFocus", "DlgGetListItemGlyph", "DlgGetSelectedListItem", "DlgLoad",
    "DlgSetCtrlVal", "DlgSetKbdFocus", "DlgSetSelectedListItem", "WIsVisible", "WIsActive", "DRectRgn",
    "WActiveDocWind", "EtsTCPGetDeviceHandle", "EtsTCPGetDeviceCfg", "JPEGToQvImagePreflight", "JPEGToQvImage",
    "QvImageToJPEG", "QvStrToBSTR",
};
const char* const kReturn53[] = {
    "ExtFileDialog", "DAllocAppColor", "DGetPenState", "DResolveColor", "DSetAppColors", "DSetPenState",
    "GetManagerLong", "IAdd", "ICreatePict", "ICreatePixmap", "ICreateSubImage", "IDrawOffscreen",
    "IGetClipboard", "IGetFile", "IGet", "IGetNamed", "IGetHostBits", "IGetBitmapFromQvFile", "IPutHostBits",
    "ISetClipboard", "ICreatePCMetaFile", "ISetupToHDC", "IRestoreFromHDC", "OpenShowObj",
    "SetKeyboardHandlerProc", "TGetClipboard", "TGetMode", "TIdle", "TLoad", "TReplaceText", "TSetClipboard",
    "TTrack", "GetTextRect", "WSetDocIcon", "BuildFindVIList", "DCOIdToDItem", "DItemToDCOId", "DlgDefaultProc",
    "DlgGetCtrlVal", "DlgHide", "DlgReplaceList", "DlgShow", "QvSetDefaultPrinter", "ZPlaneIndexToDItem",
    "VIPrintPanelToPrinter", "PNGToQvImage", "PNGToQvImagePreflight", "QvImageToPNG", "AxCreateEventQueue",
    "AxWaitForEvent", "AxWaitForEventFromMult", "AxClearEventData", "AxDestroyEventQueue", "AxAbortEventWait",
    "AxIsValidEventQueue", "AxListEventsOfDispatch", "AxListEventInfo", "BldDllConvertToQvData",
    "BldDllConvertToAXVariant", "BldDllConvertToAutoRefnum", "BldDllConvertToAXDispatchPtr", "BSTRToQvStr",
    "OleGetDispatchFromCookie", "ConvertToQvData",
};
const char* const kReturnOne[] = {
    "DEmptyRgn", "IRelease", "OleVariantCreateForAutoCall",
};

// One row drives the name lookup, the call and the checks, so the argument count has to match the
// real signature. It gives the decorated name and also selects the calling signature in
// CallStdcall.
struct Win32Case {
    const char* name;
    // Counts arguments of four bytes each. CallStdcall has cases for 1 to 8 and 10, so a row with
    // 9 would need a new case there.
    int args;
    uint32_t result;
    // When true the call must set last error 50; otherwise it must leave the caller's value as it
    // was.
    bool lastError50;
    const char* notice;  // null: prints nothing
};

// Notices are compared whole, with punctuation and newline. The name in the text can differ from
// the export name: RegSetValueExA prints RegSetValueEx.
const Win32Case kWin32[] = {
    {"DisableThreadLibraryCalls", 1, 0, false, nullptr},
    {"ExpandEnvironmentStringsA", 3, 0, false, nullptr},
    {"GetFileVersionInfoSizeA", 2, 0, false, nullptr},
    {"GetFileVersionInfoA", 4, 0, false, nullptr},
    {"FormatMessageA", 7, 0, false, nullptr},
    {"LoadStringA", 4, 0, false, nullptr},
    {"SearchPathA", 6, 0, false, nullptr},
    {"VerQueryValueA", 4, 0, false, nullptr},
    {"CreateProcessA", 10, 0, true, nullptr},
    {"CreateProcessW", 10, 0, true, nullptr},
    {"GetSystemDirectoryA", 2, 0, true, "GetSystemDirectoryA WIN32 API called (failure (zero) returned)\n"},
    {"GetDlgItem", 2, 0, false, "GetDlgItem WIN32 API called (failure (NULL) returned)\n"},
    {"IsWindow", 1, 0, false, "IsWindow WIN32 API called (FALSE returned)\n"},
    {"PostMessageA", 4, 0, false, "PostMessageA WIN32 API called (failure (FALSE) returned)\n"},
    {"SendMessageA", 4, 0, false, "SendMessageA WIN32 API called (failure (FALSE) returned)\n"},
    {"SendMessageTimeoutA", 7, 0, false, "SendMessageTimeoutA WIN32 API called (failure (FALSE) returned)\n"},
    {"CloseServiceHandle", 1, 0, false, "CloseServiceHandle WIN32 API called (failure (FALSE) returned\n"},
    {"ControlService", 3, 0, false, "ControlService WIN32 API called (failure (FALSE) returned\n"},
    {"OpenSCManagerA", 3, 0, false, "OpenSCManagerA WIN32 API called (failure (NULL) returned\n"},
    {"OpenServiceA", 3, 0, false, "OpenServiceA WIN32 API called (failure (NULL) returned\n"},
    {"QueryServiceStatus", 2, 0, false, "QueryServiceStatus WIN32 API called (failure (FALSE) returned\n"},
    {"StartServiceA", 3, 0, false, "StartServiceA WIN32 API called (failure (FALSE) returned\n"},
    {"OpenFileMappingA", 3, 0, false, "OpenFileMappingA WIN32 API called (failure (NULL) returned)\n"},
    {"OpenProcess", 3, 0, false, "OpenProcess WIN32 API called (failure (NULL) returned)\n"},
    {"RegCloseKey", 1, 1, false, "RegCloseKey WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegOpenKeyExA", 5, 1, false, "RegOpenKeyExA WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegQueryValueExA", 6, 1, false, "RegQueryValueExA WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegEnumValueA", 8, 1, false, "RegEnumValue WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegSetValueExA", 6, 1, false, "RegSetValueEx WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegCreateKeyA", 3, 1, false, "RegCreateKey WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
};

// A nonzero fill, so that a placeholder that clears its output is caught as well as one that
// stores a value.
constexpr uint8_t kPoison = 0xA5;
// Ten is the longest argument list in kWin32, that of CreateProcessA, and the number of arguments
// CallCdecl passes to every routine.
constexpr int kArgs = 10;
constexpr size_t kBufBytes = 64;

// Ten pointer arguments, each to a buffer of poison.
struct Poisoned {
    // The buffers lie back to back, so a write that runs past the end of one lands in the next and
    // is still seen, except after the last.
    uint8_t bufs[kArgs][kBufBytes];
    // These point into the object itself. A copied Poisoned would still hand out the buffers of
    // the original, so each test builds its own in place.
    void* args[kArgs];
    Poisoned() {
        memset(bufs, kPoison, sizeof bufs);
        for (int i = 0; i < kArgs; ++i) args[i] = bufs[i];
    }
    bool Untouched() const {
        for (auto& b : bufs)
            for (uint8_t v : b)
                if (v != kPoison) return false;
        return true;
    }
};

// The sections of the desktop and the Win32 placeholders.
std::map<std::string, const void*> ExportMap() {
    // Both sections go into one map, so a name that appears in both, or twice in one, fails here.
    // The map keeps the first address it saw for the name.
    std::map<std::string, const void*> m;
    for (const ExportSection* s : {&kDesktopCallExports, &kWin32StubExports}) {
        for (int32_t i = 0; i < s->count; ++i) {
            const ExportEntry& e = s->entries[i];
            EXPECT_TRUE(m.emplace(e.name, e.address).second) << "listed twice: " << e.name;
        }
    }
    return m;
}

// Null means the name is not exported. The loops assert on that before the call, since calling a
// null address would end the whole test run.
const void* Find(const std::map<std::string, const void*>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

typedef uint32_t (*CdeclProc)(void*, void*, void*, void*, void*, void*, void*, void*, void*, void*);

// Under cdecl the caller removes the arguments, so one ten-argument call fits routines that take
// fewer; they ignore the rest. Every argument is a valid pointer, so an output parameter in any
// position has a buffer to spoil.
uint32_t CallCdecl(const void* f, void** a) {
    return reinterpret_cast<CdeclProc>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}

// The callee pops exactly its own arguments under stdcall.
uint32_t CallStdcall(const void* f, int n, void** a) {
    // The cast must have the exact argument count: a callee that pops a different number of bytes
    // than were pushed leaves the caller's stack pointer wrong. That rules out the single
    // ten-argument call used for cdecl.
    typedef void* P;
    switch (n) {
        case 1: return reinterpret_cast<uint32_t(WINAPI*)(P)>(f)(a[0]);
        case 2: return reinterpret_cast<uint32_t(WINAPI*)(P, P)>(f)(a[0], a[1]);
        case 3: return reinterpret_cast<uint32_t(WINAPI*)(P, P, P)>(f)(a[0], a[1], a[2]);
        case 4: return reinterpret_cast<uint32_t(WINAPI*)(P, P, P, P)>(f)(a[0], a[1], a[2], a[3]);
        case 5: return reinterpret_cast<uint32_t(WINAPI*)(P, P, P, P, P)>(f)(a[0], a[1], a[2], a[3], a[4]);
        case 6:
            return reinterpret_cast<uint32_t(WINAPI*)(P, P, P, P, P, P)>(f)(a[0], a[1], a[2], a[3], a[4], a[5]);
        case 7:
            return reinterpret_cast<uint32_t(WINAPI*)(P, P, P, P, P, P, P)>(f)(a[0], a[1], a[2], a[3], a[4], a[5],
                                                                                 a[6]);
        case 8:
            return reinterpret_cast<uint32_t(WINAPI*)(P, P, P, P, P, P, P, P)>(f)(a[0], a[1], a[2], a[3], a[4],
                                                                                    a[5], a[6], a[7]);
        case 10:
            return reinterpret_cast<uint32_t(WINAPI*)(P, P, P, P, P, P, P, P, P, P)>(f)(
                a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    }
    // Reached only for a count without a case. The value returned matches no row of kWin32, whose
    // results are 0 or 1.
    ADD_FAILURE() << "no caller for " << n << " arguments";
    return 0xFFFFFFFF;
}

// Neither 0 nor 50, so an untouched last error can be told from one that was cleared and from one
// set to 50.
constexpr DWORD kMarkerError = 12345;

TEST(Placeholders, EveryExportAnswersItsFixedResultAndWritesNothing) {
    auto exports = ExportMap();
    struct Group {
        const char* const* names;
        size_t count;
        // Wider than the result, so that -1 stays distinct from every 32-bit value a routine can
        // return.
        int64_t result;  // -1: nothing
    };
    const Group groups[] = {
        {kDoNothing, std::size(kDoNothing), -1},
        {kReturnZero, std::size(kReturnZero), 0},
        {kReturn53, std::size(kReturn53), 53},
        {kReturnOne, std::size(kReturnOne), 1},
    };
    // One recorder spans all the groups; the check at the end of the test therefore covers every
    // call made here.
    ReportRecorder rec;
    for (const Group& g : groups) {
        for (size_t i = 0; i < g.count; ++i) {
            const void* f = Find(exports, g.names[i]);
            ASSERT_NE(f, nullptr) << g.names[i];
            // Buffers and last error are set up anew for each routine, so a failure is charged to
            // the name that caused it.
            Poisoned p;
            SetLastError(kMarkerError);
            uint32_t r = CallCdecl(f, p.args);
            if (g.result >= 0) {
                EXPECT_EQ(r, static_cast<uint32_t>(g.result)) << g.names[i];
            }
            EXPECT_TRUE(p.Untouched()) << g.names[i];
            EXPECT_EQ(GetLastError(), kMarkerError) << g.names[i];
        }
    }
    // A one-byte false.
    Poisoned p;
    // Only the low byte of the result register is defined for a one-byte return, so the upper 24
    // bits are masked off.
    EXPECT_EQ(CallCdecl(Find(exports, "DColorToMIndex"), p.args) & 0xFF, 0u);
    EXPECT_TRUE(p.Untouched());
    // Beep and WBeep are one function.
    EXPECT_EQ(Find(exports, "Beep"), Find(exports, "WBeep"));
    EXPECT_TRUE(rec.Lines().empty());
    EXPECT_EQ(rec.Reports(), 0);
}

TEST(Placeholders, Win32StubsFailTheWin32WayUnderBothNames) {
    auto exports = ExportMap();
    // With printing off the notice must vanish, while the result, the last error and the untouched
    // buffers stay the same.
    for (bool printing : {true, false}) {
        ReportRecorder rec;
        DBSetDebugPrinting(printing);
        for (const Win32Case& c : kWin32) {
            SCOPED_TRACE(c.name);
            const void* f = Find(exports, c.name);
            ASSERT_NE(f, nullptr);
            // The decorated name adds the number of argument bytes: CreateProcessA takes 10
            // arguments, so it is also listed as CreateProcessA@40. Both names must lead to the
            // same address.
            EXPECT_EQ(Find(exports, std::string(c.name) + "@" + std::to_string(4 * c.args)), f);
            // Drops the notice of the previous row, so that the count of one line below belongs to
            // this call.
            rec.Clear();
            Poisoned p;
            SetLastError(kMarkerError);
            EXPECT_EQ(CallStdcall(f, c.args, p.args), c.result);
            EXPECT_EQ(GetLastError(), c.lastError50 ? 50u : kMarkerError);
            EXPECT_TRUE(p.Untouched());
            auto lines = rec.Lines();
            if (c.notice && printing) {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0], c.notice);
            } else {
                EXPECT_TRUE(lines.empty());
            }
        }
    }
    // One routine can serve both because they take the same number of arguments and none of the
    // strings is read or written.
    EXPECT_EQ(Find(exports, "CreateProcessA"), Find(exports, "CreateProcessW"));
}

TEST(Placeholders, ExportTableHoldsTheFamilyAndNothingElse) {
    auto exports = ExportMap();
    std::set<std::string> expected;
    for (auto n : kDoNothing) expected.insert(n);
    for (auto n : kReturnZero) expected.insert(n);
    for (auto n : kReturn53) expected.insert(n);
    for (auto n : kReturnOne) expected.insert(n);
    // Kept out of the four lists because of its one-byte result, so it has to be added by hand.
    expected.insert("DColorToMIndex");
    for (const Win32Case& c : kWin32) {
        expected.insert(c.name);
        expected.insert(std::string(c.name) + "@" + std::to_string(4 * c.args));
    }
    std::set<std::string> got;
    for (auto& [name, address] : exports) {
        got.insert(name);
        EXPECT_NE(address, nullptr) << name;
    }
    // Equality works both ways: a placeholder missing from the sections fails, and so does an
    // export that no list above names.
    EXPECT_EQ(got, expected);
    // The entries of the family that do real work are exported by the
    // components that do it, under every name a library binds.
    const std::pair<const char*, const void*> working[] = {
        {"lstrcatA", RoutineOf(lstrcatA)},
        {"lstrcatA@8", RoutineOf(lstrcatA)},
        {"_lstrcatA@8", RoutineOf(lstrcatA)},
        {"lstrcpyA", RoutineOf(lstrcpyA)},
        {"lstrcpyA@8", RoutineOf(lstrcpyA)},
        {"_lstrcpyA@8", RoutineOf(lstrcpyA)},
        {"lstrcmpA", RoutineOf(lstrcmpA)},
        {"lstrcmpA@8", RoutineOf(lstrcmpA)},
        {"_lstrcmpA@8", RoutineOf(lstrcmpA)},
        {"LoadLibraryExA", RoutineOf(LoadLibraryExA)},
        {"LoadLibraryExA@12", RoutineOf(LoadLibraryExA)},
        {"__p___mb_cur_max", RoutineOf(__p___mb_cur_max)},
        {"___p___mb_cur_max", RoutineOf(__p___mb_cur_max)},
        {"__p__pctype", RoutineOf(__p__pctype)},
        {"DlgBoxLoop", RoutineOf(DlgBoxLoop)},
        {"DlgBoxStep", RoutineOf(DlgBoxStep)},
        {"OneButtonAlert", RoutineOf(OneButtonAlert)},
        {"TwoButtonAlert", RoutineOf(TwoButtonAlert)},
        {"WAlert", RoutineOf(WAlert)},
    };
    for (auto& [name, address] : working) EXPECT_EQ(EngineExportLookup(name), address) << name;
    // The mutex calls the Win32 layer names are the engine's own, listed with the managers.
    EXPECT_EQ(EngineExportLookup("ThMutexAcquire"), reinterpret_cast<const void*>(ThMutexAcquire));
}

TEST(Placeholders, StringAndCharacterEntries) {
    // The comparison ignores case. By plain character codes 'a' (97) would sort after 'A' (65) and
    // make the first result positive; with case folded, 'c' against 'D' decides it and the result
    // is negative.
    EXPECT_LT(lstrcmpA("abc", "ABD"), 0);
    EXPECT_EQ(lstrcmpA("Abc", "aBC"), 0);
    EXPECT_GT(lstrcmpA("b", "A"), 0);
    char buf[16] = "ab";
    // Both calls return the destination buffer, as callers that nest them expect.
    EXPECT_EQ(lstrcatA(buf, "cd"), buf);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(lstrcpyA(buf, "xy"), buf);
    EXPECT_STREQ(buf, "xy");

    EXPECT_EQ(*__p___mb_cur_max(), 1);
    // The table is indexed directly by character, and -1 (EOF) is a legal index, so the pointer
    // must have one valid element in front of it.
    const uint16_t* t = __p__pctype();
    struct {
        // The classes are bits that add up. 'A' is 0x100 alphabetic, 0x80 hex digit and 0x01 upper
        // case, 0x181 in all; 'G' lacks the hex bit and gives 0x101. Tab and newline differ only
        // in the blank bit, 0x40.
        int c;
        uint16_t classes;
    } const cases[] = {
        {'A', 0x181}, {'G', 0x101}, {'f', 0x182}, {'z', 0x102}, {'7', 0x84}, {' ', 0x48},  {'\t', 0x68},
        {'\n', 0x28}, {0, 0x20},    {0x7F, 0x20}, {'!', 0x10},  {'~', 0x10}, {0xE9, 0},    {-1, 0},
    };
    for (auto& c : cases) EXPECT_EQ(t[c.c], c.classes) << c.c;
}

TEST(Placeholders, ProfileRoutinesAnswerTheirDefaults) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // The size is a plain limit on the characters copied: 3 takes "hh:" from "hh:mm" and leaves
    // the fourth byte alone. The result is 0 although text was copied, so a caller cannot learn
    // the length from it.
    EXPECT_EQ(GetProfileStringA("intl", "sTime", "hh:mm", buf, 3), 0u);
    EXPECT_EQ(std::string(buf, 4), "hh:x");  // three characters, no terminator
    // The answer is 0 even though the caller offers 1 as the default.
    EXPECT_EQ(GetProfileIntA("intl", "iTime", 1), 0u);
    ReportRecorder rec;
    // The first call overwrote the start of the buffer, so it is filled again to show that a null
    // default writes nothing there and is reported instead.
    memset(buf, 'x', sizeof buf);
    GetProfileStringA("intl", "sTime", nullptr, buf, sizeof buf);
    EXPECT_TRUE(rec.Saw("protocolstubs"));
    EXPECT_EQ(buf[0], 'x');
}

TEST(Placeholders, AlertsWithoutAHostAndLibraryLoading) {
    // A Pascal string: the length byte 2, then the text. The hex escape ends at 'O' only because
    // that is not a hex digit; a label such as Cancel, written the same way, would have its first
    // letters swallowed by the escape.
    static const uint8_t kOk[] = "\x02OK";
    // With no host to show the alert, both calls return the same value at once, whatever buttons
    // they were given.
    EXPECT_EQ(OneButtonAlert(52, "message", kOk, -32768, -32768), 64);
    EXPECT_EQ(TwoButtonAlert(52, "message", kOk, kOk, 1, -32768, -32768), 64);
    // Cleared first, so that a nonzero value afterwards must come from the failed load.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExA("nosuch.dll", INVALID_HANDLE_VALUE, 8), nullptr);
    EXPECT_NE(GetLastError(), 0u);
}

TEST(Placeholders, RegionsAndScreenRect) {
    Rect r = {1, 2, 3, 4};
    EXPECT_EQ(DRectRgn(&r), nullptr);
    // Null is what DRectRgn hands out, so a caller that pairs the two calls passes it here.
    DDestroyRgn(nullptr);
    // The rectangle keeps its old contents, so a caller sees whatever it stored there before the
    // call.
    WGetScreenRect(&r);
    EXPECT_EQ(r.top, 1);
    EXPECT_EQ(r.right, 4);
}

TEST(Placeholders, OleVariantHooks) {
    uint8_t buf[20];
    // The buffer is four bytes longer than the flattened form, to catch a write past the sixteenth
    // byte.
    memset(buf, kPoison, sizeof buf);
    EXPECT_EQ(OleVarFlatten(nullptr, buf), 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], 0) << i;
    for (int i = 16; i < 20; ++i) EXPECT_EQ(buf[i], kPoison) << i;
    // Must agree with the count OleVarFlatten returns, because a buffer sized by this call has to
    // hold what that one writes.
    EXPECT_EQ(OleVarFlatSize(nullptr), 16);
    EXPECT_EQ(OleVarUnflatten(0, 0, 10), 11);
    EXPECT_EQ(OleVarCopy(0, 0), mgArgErr);
    EXPECT_EQ(OleVarCoerce(0, 0, 0, 0), mgArgErr);
    EXPECT_EQ(OleVarHasHandles(nullptr), 1);
    EXPECT_EQ(OleVarDataSize(nullptr), 4);
    // The data hooks are given a four-byte value, the size OleVarDataSize reports. They answer
    // success or zero without touching it, which the last check proves for all four calls
    // together.
    uint32_t value = 0xA5A5A5A5;
    EXPECT_EQ(OleVarInitData(&value), noErr);
    EXPECT_EQ(OleVarDisposeData(&value), noErr);
    EXPECT_EQ(OleVarFreeData(&value), noErr);
    EXPECT_EQ(OleVarShrinkData(&value), 0);
    EXPECT_EQ(value, 0xA5A5A5A5u);
}

TEST(Placeholders, EngineInternalPlaceholders) {
    Poisoned p;
    void** a = p.args;
    // These routines are called through their declared signatures, not through CallCdecl. This one
    // takes 13 arguments, so the ten buffers are used up and the first three are passed again.
    EXPECT_EQ(FileDlgPrompt(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[0], a[1], a[2]),
              cancelError);
    EXPECT_EQ(OpenVIPanelWindow(a[0]), mgNotSupported);
    EXPECT_EQ(VIMethodUnsupported(a[0], 0, 1019, a[1]), mgNotSupported);
    EXPECT_EQ(VIMethodUnsupportedOut(a[0], a[1], 0, a[2], a[3]), mgNotSupported);
    EXPECT_EQ(ArchiveItemHook(static_cast<char*>(a[0]), a[1], 0, 1), noErr);
    EXPECT_EQ(UIMemoryPurge(), 0);
    EXPECT_EQ(WSetStateFlags(a[0], 3), noErr);
    EXPECT_EQ(LoadProgressBegin(5), 0);
    EXPECT_EQ(UIInitHook(), noErr);
    // Neither of these two calls has a result to check; the buffer check that follows covers them
    // and all the calls before them.
    GetVIWindowTitle(a[0], 1, a[1], 0);
    WAppendMessage(a[0], static_cast<ConstPStr>(a[1]), 0, 0);
    EXPECT_TRUE(p.Untouched());
}

TEST(Placeholders, CallbackSlots) {
    std::map<int32_t, const void*> slots;
    // A slot may appear only once in the table; a second entry for it would not get into the map
    // and fails here.
    for (int32_t i = 0; i < kPlaceholderSlotCount; ++i)
        EXPECT_TRUE(slots.emplace(kPlaceholderSlots[i].slot, kPlaceholderSlots[i].routine).second);
    // 0 nothing; results otherwise.
    std::map<int32_t, int64_t> expected = {{418, -1}, {596, -1}, {597, -1}, {598, 53}, {626, 0}, {631, 1},
                                           {632, 53}, {634, 1}};
    // Together with the map above, these lines expect 26 slots: 8 listed there, 8 here, 641 to
    // 649, and 640.
    for (int32_t s : {625, 627, 628, 629, 630, 635, 636, 637}) expected[s] = 53;
    for (int32_t s = 641; s <= 649; ++s) expected[s] = 53;
    expected[640] = 53;
    std::set<int32_t> want;
    for (auto& [s, r] : expected) want.insert(s);
    std::set<int32_t> have;
    for (auto& [s, f] : slots) have.insert(s);
    // Compares slot numbers in both directions, so an entry added to the table needs an expected
    // result here, and an entry removed from it is noticed.
    EXPECT_EQ(have, want);  // 638 and 639 belong to the automation support
    for (auto& [s, r] : expected) {
        Poisoned p;
        uint32_t got = CallCdecl(slots[s], p.args);
        // The slots marked -1 have no result to compare, but they are still called and their
        // buffers checked.
        if (r >= 0) {
            EXPECT_EQ(got, static_cast<uint32_t>(r)) << s;
        }
        EXPECT_TRUE(p.Untouched()) << s;
    }
}

}  // namespace
