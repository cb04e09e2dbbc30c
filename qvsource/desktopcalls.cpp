// Placeholders for desktop and automation calls, exported and the engine's
// own; the Win32 placeholders are in win32stubs.cpp.
#include "qvsource/desktopcalls.h"

#include "mgsource/cbslots.h"
#include "mgsource/enginecalls.h"

extern "C" {

// ---- do nothing ----
void WSetup(WindowHandle) {}
// The handle type has to agree with the declaration in mgsource/enginecalls.h. Two functions with
// C linkage and one name but different parameters do not compile, so this signature cannot be
// loosened to (...) here alone.
void WRestore(WindowHandle) {}
void WHide(WindowHandle) {}
// Records no request, so calling it twice, or with no loop running, makes no difference to a later
// call.
void WQuitNestedMainLoop(void) {}
// Counterpart of DRectRgn, DOvalRgn and DRoundRectRgn, which answer null or 0. They make no
// region, so there is nothing to free, and a second call with the same handle does nothing either.
void DDestroyRgn(RgnHandle) {}
// There is no named parameter for va_start to start from. A body that came to need its arguments
// would want a typed signature, changed here and in the header together.
void WBeep(...) {}
// The alias attribute takes the linker's name of its target and needs that target defined in this
// same source file. Inside extern "C" that name is plainly "WBeep"; outside it the name would be
// mangled and the string would match nothing. Both names share one address, so a change to WBeep's
// body changes Beep too.
void Beep(...) __attribute__((alias("WBeep")));
void DCalcHiliteColor(...) {}
void DCombineRgn(...) {}
void DDestroyPen(...) {}
void DFlush(...) {}
void DFrameArc(...) {}
void DFrameOval(...) {}
void DFrameRect(...) {}
void DFrameRgn(...) {}
void DFrameRoundRect(...) {}
// Returns neither a value nor a status, so a caller cannot tell from the call that its result
// storage was left alone. If it reads that storage afterwards, it must have given it a value
// before. The same goes for the other void calls with Get in their names, and for hls2rgb and
// rgb2hls.
void DGetHilites(...) {}
void DGrayOutRect(...) {}
void DHiliteRect(...) {}
void DInsetRgn(...) {}
void DInvertRect(...) {}
void DLine(...) {}
void DLineTo(...) {}
void DMHLineTo(...) {}
void DMHLine(...) {}
void DMove(...) {}
void DMoveTo(...) {}
void DOffsetRgn(...) {}
void DPaintArc(...) {}
void DPaintOval(...) {}
void DPaintPoly(...) {}
void DPaintRect(...) {}
void DPaintRgn(...) {}
void DPaintRoundRect(...) {}
void DPolyLine(...) {}
void DScrollRect(...) {}
void DSelectNormPen(...) {}
void DSelectPen(...) {}
void DSetEmptyRgn(...) {}
void DSetPixel(...) {}
void DSetRectRgn(...) {}
void DStartColorAlloc(...) {}
void DrawSBar(...) {}
void IClose(...) {}
void ICopyOffscreen(...) {}
void IDraw(...) {}
void IGetQvPictBits(...) {}
void IOpen(...) {}
void ISetCursor(...) {}
void TActivate(...) {}
void TBox(...) {}
void TCopy(...) {}
void TCut(...) {}
void TDeactivate(...) {}
void TDisposeFont(...) {}
void TDraw(...) {}
void TGetColors(...) {}
// Defined with (...) to agree with its declaration in mgsource/enginecalls.h, which is why
// desktopcalls.h does not list it among its neighbours.
void TGetFontInfo(...) {}
void TGetRect(...) {}
void TInsert(...) {}
void TOffsetRect(...) {}
void TPaste(...) {}
void TRecalc(...) {}
void TResume(...) {}
void TScroll(...) {}
void TSelectLine(...) {}
void TSelectText(...) {}
void TSetColors(...) {}
void TSetFont(...) {}
void TSetMode(...) {}
void TSetRect(...) {}
void TSuspend(...) {}
void TTextSize(...) {}
void UpdateSBar(...) {}
void WDrawGrowIcon(...) {}
void WGetRect(...) {}
void WGetScreenRect(...) {}
void WGetShellRect(...) {}
void WGetTitle(...) {}
void WGetTrackEvent(...) {}
void WGlobalToLocal(...) {}
void WLimitClip(...) {}
void WLocalToGlobal(...) {}
void WMove(...) {}
void WRestoreClip(...) {}
void WSetClipRect(...) {}
void WSetCloseable(...) {}
void WSetIdleRgn(...) {}
void WSetOrigin(...) {}
void WSetRefCon(...) {}
void WSetTitle(...) {}
void WShow(...) {}
void WSize(...) {}
void WStartTrack(...) {}
void hls2rgb(...) {}
void rgb2hls(...) {}
void DlgDeleteList(...) {}
void DlgDeleteListItem(...) {}
void DlgEnableListItem(...) {}
void DlgGrayControl(...) {}
void DlgHideControl(...) {}
void DlgInsertListItem(...) {}
void DlgMove(...) {}
void DlgQuit(...) {}
void DlgRefresh(...) {}
void DlgReplaceListItem(...) {}
void DlgSetBoolText(...) {}
void DlgSetData(...) {}
void DlgShowControl(...) {}
void DlgSize(...) {}
void DlgUnload(...) {}
void DoFind(...) {}
void WBringToFront(...) {}
void WUpdate(...) {}
void WInvalRect(...) {}
// TNew and TDuplicate answer 0 and allocate nothing, so there is no object of theirs to free here.
void TDispose(...) {}
// In Microsoft's C runtime the function of this name walks a range of function pointers and calls
// them. This one calls none, so initialisers handed to it do not run.
void _initterm(...) {}
void AxGetErrString(...) {}
void ReleaseQvVariant(...) {}

// ---- 0 ----
RgnHandle DRectRgn(const Rect*) { return nullptr; }
// The one answer in this group that is a byte wide. The header declares the same width, and the
// two must change together, since C-linkage functions that differ only in return type are rejected
// by the compiler.
uint8_t DColorToMIndex(...) { return 0; }
// What the 0 means is up to the caller: a null handle, a false, a count of none or, read as an
// MgErr, noErr. Before moving a function from this group to the 53 group, check how its callers
// read the result.
int32_t DColorToIndex(...) { return 0; }
int32_t DEndColorAlloc(...) { return 0; }
int32_t DIndexToColor(...) { return 0; }
int32_t DIsBW(...) { return 0; }
int32_t DNewPen(...) { return 0; }
// DRectRgn returns a typed null, while this one returns an integer. Handles are four bytes here,
// as the list sizes in errcodes.cpp show, so a caller that takes the result as a region handle
// also sees null.
int32_t DOvalRgn(...) { return 0; }
// Agrees with DRectInRgn, also 0, and with DEmptyRgn, which answers 1: regions are empty and
// contain nothing. Changing one of the three alone would make the answers contradict each other.
int32_t DPtInRgn(...) { return 0; }
int32_t DRectInRgn(...) { return 0; }
int32_t DRoundRectRgn(...) { return 0; }
int32_t GetRsrcIDFromName(...) { return 0; }
int32_t IGetRect(...) { return 0; }
int32_t IPtInImage(...) { return 0; }
int32_t MIndexToDColor(...) { return 0; }
int32_t TDuplicate(...) { return 0; }
int32_t TFontCompare(...) { return 0; }
int32_t TGetFont(...) { return 0; }
int32_t TGetSelection(...) { return 0; }
int32_t TGetText(...) { return 0; }
int32_t TIsBlank(...) { return 0; }
int32_t TKey(...) { return 0; }
int32_t TLoadFont(...) { return 0; }
int32_t TModifyFont(...) { return 0; }
int32_t TNLines(...) { return 0; }
int32_t TNewFont(...) { return 0; }
int32_t TNew(...) { return 0; }
int32_t TScaleText(...) { return 0; }
int32_t TrackSBar(...) { return 0; }
int32_t TrackSBarEvent(...) { return 0; }
int32_t WGetDepth(...) { return 0; }
int32_t WGetExternalClipboard(...) { return 0; }
// No placeholder keeps state, so a getter does not give back what a setter was handed: after
// WSetRefCon with 7 this still answers 0.
int32_t WGetRefCon(...) { return 0; }
int32_t WNeedsDraw(...) { return 0; }
int32_t DlgCreate(...) { return 0; }
int32_t DlgFilterVIEvents(...) { return 0; }
int32_t DlgFindListItem(...) { return 0; }
int32_t DlgGetDoubleClickListItem(...) { return 0; }
int32_t DlgGetKbdFocus(...) { return 0; }
int32_t DlgGetListItemGlyph(...) { return 0; }
int32_t DlgGetSelectedListItem(...) { return 0; }
int32_t DlgLoad(...) { return 0; }
int32_t DlgSetCtrlVal(...) { return 0; }
int32_t DlgSetKbdFocus(...) { return 0; }
int32_t DlgSetSelectedListItem(...) { return 0; }
// Stays 0 even after WShow, which changes nothing, so a loop that waits for a window to become
// visible would not end.
int32_t WIsVisible(...) { return 0; }
int32_t WIsActive(...) { return 0; }
int32_t WActiveDocWind(...) { return 0; }
int32_t EtsTCPGetDeviceHandle(...) { return 0; }
int32_t EtsTCPGetDeviceCfg(...) { return 0; }
// The three JPEG calls answer 0 while the three PNG calls below answer 53, so code that handles
// both kinds of image cannot test their results in one way.
int32_t JPEGToQvImagePreflight(...) { return 0; }
int32_t JPEGToQvImage(...) { return 0; }
int32_t QvImageToJPEG(...) { return 0; }
// The opposite conversion, BSTRToQvStr, sits in the 53 group; the two directions do not share an
// answer.
int32_t QvStrToBSTR(...) { return 0; }

// ---- 53 ----
MgErr ExtFileDialog(...) { return mgNotSupported; }
// A nonzero status takes the usual "if (MgErr err = ...) return err;" path, so 53 travels up to
// the caller before any output is looked at. Outputs are left unset, and a caller that ignores the
// status must not read them.
MgErr DAllocAppColor(...) { return mgNotSupported; }
MgErr DGetPenState(...) { return mgNotSupported; }
MgErr DResolveColor(...) { return mgNotSupported; }
MgErr DSetAppColors(...) { return mgNotSupported; }
MgErr DSetPenState(...) { return mgNotSupported; }
MgErr GetManagerLong(...) { return mgNotSupported; }
MgErr IAdd(...) { return mgNotSupported; }
MgErr ICreatePict(...) { return mgNotSupported; }
MgErr ICreatePixmap(...) { return mgNotSupported; }
MgErr ICreateSubImage(...) { return mgNotSupported; }
MgErr IDrawOffscreen(...) { return mgNotSupported; }
MgErr IGetClipboard(...) { return mgNotSupported; }
MgErr IGetFile(...) { return mgNotSupported; }
MgErr IGet(...) { return mgNotSupported; }
MgErr IGetNamed(...) { return mgNotSupported; }
MgErr IGetHostBits(...) { return mgNotSupported; }
MgErr IGetBitmapFromQvFile(...) { return mgNotSupported; }
MgErr IPutHostBits(...) { return mgNotSupported; }
MgErr ISetClipboard(...) { return mgNotSupported; }
MgErr ICreatePCMetaFile(...) { return mgNotSupported; }
MgErr ISetupToHDC(...) { return mgNotSupported; }
MgErr IRestoreFromHDC(...) { return mgNotSupported; }
MgErr OpenShowObj(...) { return mgNotSupported; }
MgErr SetKeyboardHandlerProc(...) { return mgNotSupported; }
MgErr TGetClipboard(...) { return mgNotSupported; }
// TSetMode is void and gives no sign that it did nothing; this getter is where a caller learns
// that the mode is not supported.
MgErr TGetMode(...) { return mgNotSupported; }
MgErr TIdle(...) { return mgNotSupported; }
MgErr TLoad(...) { return mgNotSupported; }
MgErr TReplaceText(...) { return mgNotSupported; }
MgErr TSetClipboard(...) { return mgNotSupported; }
MgErr TTrack(...) { return mgNotSupported; }
MgErr GetTextRect(...) { return mgNotSupported; }
MgErr WSetDocIcon(...) { return mgNotSupported; }
MgErr BuildFindVIList(...) { return mgNotSupported; }
MgErr DCOIdToDItem(...) { return mgNotSupported; }
MgErr DItemToDCOId(...) { return mgNotSupported; }
MgErr DlgDefaultProc(...) { return mgNotSupported; }
MgErr DlgGetCtrlVal(...) { return mgNotSupported; }
MgErr DlgHide(...) { return mgNotSupported; }
MgErr DlgReplaceList(...) { return mgNotSupported; }
MgErr DlgShow(...) { return mgNotSupported; }
MgErr QvSetDefaultPrinter(...) { return mgNotSupported; }
MgErr ZPlaneIndexToDItem(...) { return mgNotSupported; }
MgErr VIPrintPanelToPrinter(...) { return mgNotSupported; }
MgErr PNGToQvImage(...) { return mgNotSupported; }
MgErr PNGToQvImagePreflight(...) { return mgNotSupported; }
MgErr QvImageToPNG(...) { return mgNotSupported; }
// Refusing here means that no queue ever comes from this call, so the wait, clear and destroy
// calls below need no queue state to consult.
MgErr AxCreateEventQueue(...) { return mgNotSupported; }
// Returns immediately instead of blocking. A caller that retries on error has to stop on 53 or add
// its own delay, or it will spin.
MgErr AxWaitForEvent(...) { return mgNotSupported; }
MgErr AxWaitForEventFromMult(...) { return mgNotSupported; }
MgErr AxClearEventData(...) { return mgNotSupported; }
MgErr AxDestroyEventQueue(...) { return mgNotSupported; }
MgErr AxAbortEventWait(...) { return mgNotSupported; }
MgErr AxIsValidEventQueue(...) { return mgNotSupported; }
MgErr AxListEventsOfDispatch(...) { return mgNotSupported; }
MgErr AxListEventInfo(...) { return mgNotSupported; }
MgErr BldDllConvertToQvData(...) { return mgNotSupported; }
MgErr BldDllConvertToAXVariant(...) { return mgNotSupported; }
MgErr BldDllConvertToAutoRefnum(...) { return mgNotSupported; }
MgErr BldDllConvertToAXDispatchPtr(...) { return mgNotSupported; }
MgErr BSTRToQvStr(...) { return mgNotSupported; }
MgErr OleGetDispatchFromCookie(...) { return mgNotSupported; }
MgErr ConvertToQvData(...) { return mgNotSupported; }

// ---- 1 ----
int32_t DEmptyRgn(...) { return 1; }
// No count is kept, so the answer is 1 on the first call and on the hundredth. A loop that
// released until the answer fell to 0 would not end.
int32_t IRelease(...) { return 1; }
// Nonzero, yet not the 53 of the group above: a test for nonzero treats both alike, a comparison
// with mgNotSupported does not. Read as an MgErr, 1 would be mgArgErr.
int32_t OleVariantCreateForAutoCall(...) { return 1; }

}  // extern "C"

// ---- engine-internal placeholders ----

void WUpdateCtrl(void*, void*, int32_t) {}
// From here on the functions have C++ linkage, so the parameter types are part of the linked name.
// If a definition drifts from its declaration in the header it becomes a separate overload, and
// the mistake shows up when linking, not when compiling.
void PanelUpdateHook(void*) {}
// Success here means that the hook left the item alone: the caller goes on with the name buffer
// exactly as it had filled it.
MgErr ArchiveItemHook(char*, const void*, int32_t, int32_t) { return noErr; }
// Answers as if the user had dismissed the dialog, with 43 and not the 53 of ExtFileDialog, so a
// caller can take its quiet cancel path and report no error. No choice is stored through the
// thirteen pointers.
MgErr FileDlgPrompt(void*, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*) {
    return cancelError;
}
// The answer stays 0 however often it is asked, so a caller short of memory has to turn elsewhere
// or give up rather than ask again.
int32_t UIMemoryPurge(void) { return 0; }
MgErr OpenVIPanelWindow(void*) { return mgNotSupported; }
void DlgDispose(void*, int32_t, int32_t) {}
void PanelEventHook(void*, void*, uint32_t, uint32_t, uint32_t) {}
// Reports success although the flags are not stored, so a caller that stops on a nonzero status
// carries on.
MgErr WSetStateFlags(void*, uint32_t) { return noErr; }
void GetVIWindowTitle(void*, int32_t, void*, int32_t) {}
void LinkUpdateHook(uint32_t, uint32_t, uint32_t) {}
MgErr VIMethodUnsupported(void*, int32_t, int32_t, void*) { return mgNotSupported; }
MgErr VIMethodUnsupportedOut(void*, void*, int32_t, void*, void*) { return mgNotSupported; }
void WMenuBarChanged(void*) {}
int32_t LoadProgressBegin(int32_t) { return 0; }
void LoadProgressEnd(int32_t) {}
void WAppendMessage(void*, ConstPStr, int32_t, int32_t) {}
// Must stay noErr for as long as a caller takes a nonzero status as failed start-up; there is no
// state here to set up.
MgErr UIInitHook(void) { return noErr; }
void MenuItemHook(int32_t, const void*) {}
void MenuItemAltHook(int32_t) {}

namespace {

// Builds the exported string and the routine from one token, so they cannot drift apart: E(DLine)
// becomes {"DLine", RoutineOf(DLine)}. The # operator does not expand macros in its operand, so
// the string is the name as written. The one-letter macro is undefined right after the table to
// keep it from leaking into later code.
#define E(name) {#name, RoutineOf(name)}

// A placeholder defined above but left out of this table still compiles without complaint and is
// simply not exported, so add both together. Beep and WBeep each need an entry although they are
// one function. The entries roughly follow the answer groups and are not sorted by name, so a
// binary search cannot run on them as they stand. The unnamed namespace keeps this kEntries apart
// from the one in errcodes.cpp.
const ExportEntry kEntries[] = {
    E(DCalcHiliteColor),
    E(DCombineRgn),
    E(DDestroyPen),
    E(DFlush),
    E(DFrameArc),
    E(DFrameOval),
    E(DFrameRect),
    E(DFrameRgn),
    E(DFrameRoundRect),
    E(DGetHilites),
    E(DGrayOutRect),
    E(DHiliteRect),
    E(DInsetRgn),
    E(DInvertRect),
    E(DLine),
    E(DLineTo),
    E(DMHLineTo),
    E(DMHLine),
    E(DMove),
    E(DMoveTo),
    E(DOffsetRgn),
    E(DPaintArc),
    E(DPaintOval),
    E(DPaintPoly),
    E(DPaintRect),
    E(DPaintRgn),
    E(DPaintRoundRect),
    E(DPolyLine),
    E(DScrollRect),
    E(DSelectNormPen),
    E(DSelectPen),
    E(DSetEmptyRgn),
    E(DSetPixel),
    E(DSetRectRgn),
    E(DStartColorAlloc),
    E(DrawSBar),
    E(IClose),
    E(ICopyOffscreen),
    E(IDraw),
    E(IGetQvPictBits),
    E(IOpen),
    E(ISetCursor),
    E(TActivate),
    E(TBox),
    E(TCopy),
    E(TCut),
    E(TDeactivate),
    E(TDisposeFont),
    E(TDraw),
    E(TGetColors),
    E(TGetFontInfo),
    E(TGetRect),
    E(TInsert),
    E(TOffsetRect),
    E(TPaste),
    E(TRecalc),
    E(TResume),
    E(TScroll),
    E(TSelectLine),
    E(TSelectText),
    E(TSetColors),
    E(TSetFont),
    E(TSetMode),
    E(TSetRect),
    E(TSuspend),
    E(TTextSize),
    E(UpdateSBar),
    E(WDrawGrowIcon),
    E(WGetRect),
    E(WGetScreenRect),
    E(WGetShellRect),
    E(WGetTitle),
    E(WGetTrackEvent),
    E(WGlobalToLocal),
    E(WLimitClip),
    E(WLocalToGlobal),
    E(WMove),
    E(WQuitNestedMainLoop),
    E(WRestoreClip),
    E(WSetClipRect),
    E(WSetCloseable),
    E(WSetIdleRgn),
    E(WSetOrigin),
    E(WSetRefCon),
    E(WSetTitle),
    E(WShow),
    E(WSize),
    E(WStartTrack),
    E(hls2rgb),
    E(rgb2hls),
    E(DlgDeleteList),
    E(DlgDeleteListItem),
    E(DlgEnableListItem),
    E(DlgGrayControl),
    E(DlgHideControl),
    E(DlgInsertListItem),
    E(DlgMove),
    E(DlgQuit),
    E(DlgRefresh),
    E(DlgReplaceListItem),
    E(DlgSetBoolText),
    E(DlgSetData),
    E(DlgShowControl),
    E(DlgSize),
    E(DlgUnload),
    E(DoFind),
    E(WSetup),
    E(WRestore),
    E(WHide),
    E(WBringToFront),
    E(WUpdate),
    E(WInvalRect),
    E(Beep),
    E(WBeep),
    E(DDestroyRgn),
    E(TDispose),
    E(_initterm),
    E(AxGetErrString),
    E(ReleaseQvVariant),
    E(DColorToIndex),
    E(DEndColorAlloc),
    E(DIndexToColor),
    E(DIsBW),
    E(DNewPen),
    E(DOvalRgn),
    E(DPtInRgn),
    E(DRectInRgn),
    E(DRoundRectRgn),
    E(GetRsrcIDFromName),
    E(IGetRect),
    E(IPtInImage),
    E(MIndexToDColor),
    E(TDuplicate),
    E(TFontCompare),
    E(TGetFont),
    E(TGetSelection),
    E(TGetText),
    E(TIsBlank),
    E(TKey),
    E(TLoadFont),
    E(TModifyFont),
    E(TNLines),
    E(TNewFont),
    E(TNew),
    E(TScaleText),
    E(TrackSBar),
    E(TrackSBarEvent),
    E(WGetDepth),
    E(WGetExternalClipboard),
    E(WGetRefCon),
    E(WNeedsDraw),
    E(DlgCreate),
    E(DlgFilterVIEvents),
    E(DlgFindListItem),
    E(DlgGetDoubleClickListItem),
    E(DlgGetKbdFocus),
    E(DlgGetListItemGlyph),
    E(DlgGetSelectedListItem),
    E(DlgLoad),
    E(DlgSetCtrlVal),
    E(DlgSetKbdFocus),
    E(DlgSetSelectedListItem),
    E(WIsVisible),
    E(WIsActive),
    E(DRectRgn),
    E(WActiveDocWind),
    E(EtsTCPGetDeviceHandle),
    E(EtsTCPGetDeviceCfg),
    E(JPEGToQvImagePreflight),
    E(JPEGToQvImage),
    E(QvImageToJPEG),
    E(QvStrToBSTR),
    E(DColorToMIndex),
    E(ExtFileDialog),
    E(DAllocAppColor),
    E(DGetPenState),
    E(DResolveColor),
    E(DSetAppColors),
    E(DSetPenState),
    E(GetManagerLong),
    E(IAdd),
    E(ICreatePict),
    E(ICreatePixmap),
    E(ICreateSubImage),
    E(IDrawOffscreen),
    E(IGetClipboard),
    E(IGetFile),
    E(IGet),
    E(IGetNamed),
    E(IGetHostBits),
    E(IGetBitmapFromQvFile),
    E(IPutHostBits),
    E(ISetClipboard),
    E(ICreatePCMetaFile),
    E(ISetupToHDC),
    E(IRestoreFromHDC),
    E(OpenShowObj),
    E(SetKeyboardHandlerProc),
    E(TGetClipboard),
    E(TGetMode),
    E(TIdle),
    E(TLoad),
    E(TReplaceText),
    E(TSetClipboard),
    E(TTrack),
    E(GetTextRect),
    E(WSetDocIcon),
    E(BuildFindVIList),
    E(DCOIdToDItem),
    E(DItemToDCOId),
    E(DlgDefaultProc),
    E(DlgGetCtrlVal),
    E(DlgHide),
    E(DlgReplaceList),
    E(DlgShow),
    E(QvSetDefaultPrinter),
    E(ZPlaneIndexToDItem),
    E(VIPrintPanelToPrinter),
    E(PNGToQvImage),
    E(PNGToQvImagePreflight),
    E(QvImageToPNG),
    E(AxCreateEventQueue),
    E(AxWaitForEvent),
    E(AxWaitForEventFromMult),
    E(AxClearEventData),
    E(AxDestroyEventQueue),
    E(AxAbortEventWait),
    E(AxIsValidEventQueue),
    E(AxListEventsOfDispatch),
    E(AxListEventInfo),
    E(BldDllConvertToQvData),
    E(BldDllConvertToAXVariant),
    E(BldDllConvertToAutoRefnum),
    E(BldDllConvertToAXDispatchPtr),
    E(BSTRToQvStr),
    E(OleGetDispatchFromCookie),
    E(ConvertToQvData),
    E(DEmptyRgn),
    E(IRelease),
    E(OleVariantCreateForAutoCall),
};
#undef E

}  // namespace

// The count comes from the array itself, so new entries need no second edit: were an entry 8
// bytes, three of them would give 24 / 8 = 3. A const object at namespace scope is local to its
// source file by default; the extern declaration in desktopcalls.h, included above, is what lets
// other files link to this one. The table it points to has static storage and lasts as long as the
// program.
const ExportSection kDesktopCallExports = {kEntries, static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0])};
