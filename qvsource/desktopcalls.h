// Placeholders for the desktop and automation calls that have no meaning on
// a board without a screen, windows or COM: each answers a fixed result
// (nothing, 0, 53 not supported, 1, or 43 cancelled), looks at no argument
// and writes through no pointer, so that callers take their ordinary path
// for an unsupported operation. The placeholders whose arguments nobody
// fixes take any arguments (...).
#pragma once
#include "mgsource/enginecalls.h"
#include "mgsource/exporttab.h"
#include "mgsource/mainloop.h"
#include "mgsource/mgtypes.h"
#include "mgsource/threads.h"
#include "platform/win32.h"

extern "C" {

// ---- exported placeholders: do nothing ----
// (WSetup, WRestore, WHide, WQuitNestedMainLoop, DDestroyRgn and
// TGetFontInfo, which the manager layer calls, are declared in
// mgsource/enginecalls.h.)
// Beep is the same function under a second name.
void WBeep(...);
// Declared like an ordinary function, since callers need not know of the alias; the attribute
// belongs beside the definition of WBeep, in the .cpp file.
void Beep(...);

// With (...) the compiler checks neither the number nor the types of the arguments, and applies
// the default promotions: a float travels as a double, a char or short as an int. Giving one of
// these a typed signature therefore affects its callers too. Dots without a named parameter, and
// an extern "C" block with no guard around it, make this a header for C++ sources.
void DCalcHiliteColor(...);
void DCombineRgn(...);
void DDestroyPen(...);
void DFlush(...);
void DFrameArc(...);
void DFrameOval(...);
void DFrameRect(...);
void DFrameRgn(...);
void DFrameRoundRect(...);
void DGetHilites(...);
void DGrayOutRect(...);
void DHiliteRect(...);
void DInsetRgn(...);
void DInvertRect(...);
void DLine(...);
void DLineTo(...);
void DMHLineTo(...);
void DMHLine(...);
void DMove(...);
void DMoveTo(...);
void DOffsetRgn(...);
void DPaintArc(...);
void DPaintOval(...);
void DPaintPoly(...);
void DPaintRect(...);
void DPaintRgn(...);
void DPaintRoundRect(...);
void DPolyLine(...);
void DScrollRect(...);
void DSelectNormPen(...);
void DSelectPen(...);
void DSetEmptyRgn(...);
void DSetPixel(...);
void DSetRectRgn(...);
void DStartColorAlloc(...);
void DrawSBar(...);
void IClose(...);
void ICopyOffscreen(...);
void IDraw(...);
void IGetQvPictBits(...);
void IOpen(...);
void ISetCursor(...);
void TActivate(...);
void TBox(...);
void TCopy(...);
void TCut(...);
void TDeactivate(...);
void TDisposeFont(...);
void TDraw(...);
void TGetColors(...);
void TGetRect(...);
void TInsert(...);
void TOffsetRect(...);
void TPaste(...);
void TRecalc(...);
void TResume(...);
void TScroll(...);
void TSelectLine(...);
void TSelectText(...);
void TSetColors(...);
void TSetFont(...);
void TSetMode(...);
void TSetRect(...);
void TSuspend(...);
void TTextSize(...);
void UpdateSBar(...);
void WDrawGrowIcon(...);
void WGetRect(...);
void WGetScreenRect(...);
void WGetShellRect(...);
void WGetTitle(...);
void WGetTrackEvent(...);
void WGlobalToLocal(...);
void WLimitClip(...);
void WLocalToGlobal(...);
void WMove(...);
void WRestoreClip(...);
void WSetClipRect(...);
void WSetCloseable(...);
void WSetIdleRgn(...);
void WSetOrigin(...);
// The value is dropped, so WGetRefCon cannot return it; callers that need it later must hold it
// themselves.
void WSetRefCon(...);
void WSetTitle(...);
void WShow(...);
void WSize(...);
void WStartTrack(...);
void hls2rgb(...);
void rgb2hls(...);
void DlgDeleteList(...);
void DlgDeleteListItem(...);
void DlgEnableListItem(...);
void DlgGrayControl(...);
void DlgHideControl(...);
void DlgInsertListItem(...);
void DlgMove(...);
void DlgQuit(...);
void DlgRefresh(...);
void DlgReplaceListItem(...);
void DlgSetBoolText(...);
void DlgSetData(...);
void DlgShowControl(...);
void DlgSize(...);
void DlgUnload(...);
void DoFind(...);
void WBringToFront(...);
void WUpdate(...);
void WInvalRect(...);
void TDispose(...);
void _initterm(...);
void AxGetErrString(...);
void ReleaseQvVariant(...);

// ---- exported placeholders: 0 ----
// (DRectRgn and TNewFont, which the manager layer calls, are declared in
// mgsource/enginecalls.h.)
uint8_t DColorToMIndex(...);  // a one-byte false
// These are int32_t and not MgErr because 0 is meant as a plain value; do not pass it on as a
// status without knowing what the caller expects.
int32_t DColorToIndex(...);
int32_t DEndColorAlloc(...);
int32_t DIndexToColor(...);
int32_t DIsBW(...);
int32_t DNewPen(...);
int32_t DOvalRgn(...);
int32_t DPtInRgn(...);
int32_t DRectInRgn(...);
int32_t DRoundRectRgn(...);
int32_t GetRsrcIDFromName(...);
int32_t IGetRect(...);
int32_t IPtInImage(...);
int32_t MIndexToDColor(...);
int32_t TDuplicate(...);
int32_t TFontCompare(...);
int32_t TGetFont(...);
int32_t TGetSelection(...);
int32_t TGetText(...);
int32_t TIsBlank(...);
int32_t TKey(...);
int32_t TLoadFont(...);
int32_t TModifyFont(...);
int32_t TNLines(...);
int32_t TNew(...);
int32_t TScaleText(...);
int32_t TrackSBar(...);
int32_t TrackSBarEvent(...);
int32_t WGetDepth(...);
int32_t WGetExternalClipboard(...);
int32_t WGetRefCon(...);
int32_t WNeedsDraw(...);
// Pairs with DlgDispose below: the 0 stands for no dialog, and disposing it has no effect.
int32_t DlgCreate(...);
int32_t DlgFilterVIEvents(...);
int32_t DlgFindListItem(...);
int32_t DlgGetDoubleClickListItem(...);
int32_t DlgGetKbdFocus(...);
int32_t DlgGetListItemGlyph(...);
int32_t DlgGetSelectedListItem(...);
int32_t DlgLoad(...);
int32_t DlgSetCtrlVal(...);
int32_t DlgSetKbdFocus(...);
int32_t DlgSetSelectedListItem(...);
int32_t WIsVisible(...);
int32_t WIsActive(...);
int32_t WActiveDocWind(...);
int32_t EtsTCPGetDeviceHandle(...);
int32_t EtsTCPGetDeviceCfg(...);
int32_t JPEGToQvImagePreflight(...);
int32_t JPEGToQvImage(...);
int32_t QvImageToJPEG(...);
int32_t QvStrToBSTR(...);

// ---- exported placeholders: 53 (not supported) ----
MgErr ExtFileDialog(...);
// The MgErr type tells a caller to test the result before using any output. Changing a return type
// here must be matched in the .cpp file, where the definition would otherwise conflict with this
// declaration.
MgErr DAllocAppColor(...);
MgErr DGetPenState(...);
MgErr DResolveColor(...);
MgErr DSetAppColors(...);
MgErr DSetPenState(...);
MgErr GetManagerLong(...);
MgErr IAdd(...);
MgErr ICreatePict(...);
MgErr ICreatePixmap(...);
MgErr ICreateSubImage(...);
MgErr IDrawOffscreen(...);
MgErr IGetClipboard(...);
MgErr IGetFile(...);
MgErr IGet(...);
MgErr IGetNamed(...);
MgErr IGetHostBits(...);
MgErr IGetBitmapFromQvFile(...);
MgErr IPutHostBits(...);
MgErr ISetClipboard(...);
MgErr ICreatePCMetaFile(...);
MgErr ISetupToHDC(...);
MgErr IRestoreFromHDC(...);
MgErr OpenShowObj(...);
MgErr SetKeyboardHandlerProc(...);
MgErr TGetClipboard(...);
MgErr TGetMode(...);
MgErr TIdle(...);
MgErr TLoad(...);
MgErr TReplaceText(...);
MgErr TSetClipboard(...);
MgErr TTrack(...);
MgErr GetTextRect(...);
MgErr WSetDocIcon(...);
MgErr BuildFindVIList(...);
MgErr DCOIdToDItem(...);
MgErr DItemToDCOId(...);
MgErr DlgDefaultProc(...);
MgErr DlgGetCtrlVal(...);
MgErr DlgHide(...);
MgErr DlgReplaceList(...);
MgErr DlgShow(...);
MgErr QvSetDefaultPrinter(...);
MgErr ZPlaneIndexToDItem(...);
MgErr VIPrintPanelToPrinter(...);
MgErr PNGToQvImage(...);
MgErr PNGToQvImagePreflight(...);
MgErr QvImageToPNG(...);
MgErr AxCreateEventQueue(...);
MgErr AxWaitForEvent(...);
MgErr AxWaitForEventFromMult(...);
MgErr AxClearEventData(...);
MgErr AxDestroyEventQueue(...);
MgErr AxAbortEventWait(...);
MgErr AxIsValidEventQueue(...);
MgErr AxListEventsOfDispatch(...);
MgErr AxListEventInfo(...);
MgErr BldDllConvertToQvData(...);
MgErr BldDllConvertToAXVariant(...);
MgErr BldDllConvertToAutoRefnum(...);
MgErr BldDllConvertToAXDispatchPtr(...);
MgErr BSTRToQvStr(...);
MgErr OleGetDispatchFromCookie(...);
MgErr ConvertToQvData(...);

// ---- exported placeholders: 1 ----
int32_t DEmptyRgn(...);
// 1 is a constant and not a count of remaining references, so nothing can be concluded from it
// about an object's lifetime.
int32_t IRelease(...);
int32_t OleVariantCreateForAutoCall(...);

}  // extern "C"

// ---- engine-internal placeholders (not exported) ----
void WUpdateCtrl(void* panelWindow, void* control, int32_t zero);
// Outside extern "C" the typed parameters are checked at each call, unlike those of the (...)
// placeholders above, and none of these functions appears in kDesktopCallExports: only code linked
// with the engine reaches them by name.
void PanelUpdateHook(void* p);
MgErr ArchiveItemHook(char* nameBuffer, const void* path, int32_t zero, int32_t flag);  // 0: not handled
MgErr FileDlgPrompt(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8, void* a9,
                    void* a10, void* a11, void* a12, void* a13);  // 43: cancelled
int32_t UIMemoryPurge(void);  // 0: nothing freed
// Answers 53 and leaves the VI as it was, so a caller must not go on as if a panel window were now
// open.
MgErr OpenVIPanelWindow(void* vi);
// Frees nothing, whatever pointer it is given; a caller that allocated the dialog's memory itself
// still owns it.
void DlgDispose(void* dialog, int32_t zero, int32_t one);
void PanelEventHook(void* object, void* vi, uint32_t w1, uint32_t w2, uint32_t w3);
// Answers 0, unlike OpenVIPanelWindow, so that setting flags on a window does not stop a caller
// that checks the status.
MgErr WSetStateFlags(void* window, uint32_t flags);
// Has no status, and title is not written: set it to an empty title before the call if it is read
// afterwards.
void GetVIWindowTitle(void* viOrObject, int32_t kind, void* title, int32_t flag);
void LinkUpdateHook(uint32_t w1, uint32_t w2, uint32_t w3);
// Answers 53 for every selector and leaves value alone, so the selector need not be a known one.
MgErr VIMethodUnsupported(void* vi, int32_t flag, int32_t selector, void* value);
// The same answer for calls with separate results: result, out1 and out2 keep what they held, and
// the caller may read them only if it set them first.
MgErr VIMethodUnsupportedOut(void* vi, void* result, int32_t flag, void* out1, void* out2);
void WMenuBarChanged(void* window);
int32_t LoadProgressBegin(int32_t stringIndex);  // 0: the token
// Accepts any token, the 0 from LoadProgressBegin included. No progress state exists, so nested,
// repeated or unmatched calls have no effect on one another.
void LoadProgressEnd(int32_t token);
// The text is neither shown nor kept, so the caller may reuse or free its string as soon as the
// call returns.
void WAppendMessage(void* messageWindow, ConstPStr text, int32_t zero1, int32_t zero2);
MgErr UIInitHook(void);
// Neither the index nor the path is looked at, so an index out of range or a null path has no
// effect; the same holds for the index of MenuItemAltHook.
void MenuItemHook(int32_t index, const void* path);
void MenuItemAltHook(int32_t index);

// Every exported desktop and automation placeholder.
extern const ExportSection kDesktopCallExports;
