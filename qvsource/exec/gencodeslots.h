// The slot map of the compiled-code callback table: every slot that holds a
// routine, in slot order, as X(slot, routine, signature, component). Every
// slot not listed holds the vacant-slot routine. The table itself
// (gencodecallbacks.S) and the map of gencodecallbacks.h are both made from
// this one list, so they cannot disagree.
//
// Routines are cdecl: arguments pushed right to left and popped by the
// caller, the result in EAX (EDX:EAX for 64 bits). The floating-point
// kernels take and leave their operands on the x87 stack ("x87 n -> m":
// registers in and out, a complex value real part on top), and keep the
// general registers as cdecl does.
//
// Plain preprocessor text only: the assembler includes it too.
#pragma once

#define RT_GENCODE_SLOTS(X)                                                                   \
    X(0, X87Sinh, "x87 1 -> 1", fpu)                                                          \
    X(1, X87Cosh, "x87 1 -> 1", fpu)                                                          \
    X(2, X87Tanh, "x87 1 -> 1", fpu)                                                          \
    X(3, X87ASinh, "x87 1 -> 1", fpu)                                                         \
    X(4, X87ACosh, "x87 1 -> 1", fpu)                                                         \
    X(5, X87ATanh, "x87 1 -> 1", fpu)                                                         \
    X(6, X87Ln1P, "x87 1 -> 1", fpu)                                                          \
    X(7, X87Power, "x87 2 -> 1 (base on top, exponent below)", fpu)                           \
    X(8, X87Exp2, "x87 1 -> 1", fpu)                                                          \
    X(9, CheckFPStat, "uint16_t(void)", fpu)                                                  \
    X(10, X87CxACos, "x87 2 -> 2", fpu)                                                       \
    X(11, X87CxACosh, "x87 2 -> 2", fpu)                                                      \
    X(12, X87CxASin, "x87 2 -> 2", fpu)                                                       \
    X(13, X87CxASinh, "x87 2 -> 2", fpu)                                                      \
    X(14, X87CxATan, "x87 2 -> 2", fpu)                                                       \
    X(15, X87CxATanh, "x87 2 -> 2", fpu)                                                      \
    X(16, X87PolarToRect, "x87 2 -> 2", fpu)                                                  \
    X(17, X87RectToPolar, "x87 2 -> 2", fpu)                                                  \
    X(18, X87CxRecip, "x87 2 -> 2", fpu)                                                      \
    X(19, X87CxSinc, "x87 2 -> 2", fpu)                                                       \
    X(20, X87CxCot, "x87 2 -> 2", fpu)                                                        \
    X(21, X87CxTan, "x87 2 -> 2", fpu)                                                        \
    X(22, X87CxTanh, "x87 2 -> 2", fpu)                                                       \
    X(23, X87CxCos, "x87 2 -> 2", fpu)                                                        \
    X(24, X87CxCosh, "x87 2 -> 2", fpu)                                                       \
    X(25, X87CxDiv, "x87 4 -> 2", fpu)                                                        \
    X(26, X87CxFrExp, "x87 2 -> 4", fpu)                                                      \
    X(27, X87CxSin, "x87 2 -> 2", fpu)                                                        \
    X(28, X87SinCos, "x87 1 -> 2 (cosine on top, sine below)", fpu)                           \
    X(29, X87CxSinh, "x87 2 -> 2", fpu)                                                       \
    X(403, ScanFromFile, "int32_t(int32_t, LStrHandle fmt, uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut, int32_t n, void* const* defaults, FormatArgBlock*)", strgsupp)\
    X(404, FormatIntoFile, "int32_t(int32_t, LStrHandle fmt, uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut, int32_t n, FormatArgBlock*)", strgsupp)\
    X(407, FEmptyPath, "Path(Path)", pathmgr)                                                 \
    X(408, FNotAPath, "Path(Path)", pathmgr)                                                  \
    X(409, FTextToPath, "MgErr(const uint8_t*, int32_t, Path*)", pathmgr)                     \
    X(410, FPathCmpLexical, "int32_t(Path, Path)", pathmgr)                                   \
    X(411, FIsAPath, "Bool32(Path)", pathmgr)                                                 \
    X(412, FIsEmptyPath, "Bool32(Path)", pathmgr)                                             \
    X(413, FPathToDSString, "MgErr(Path, LStrHandle*)", pathmgr)                              \
    X(414, FStringToPath, "MgErr(LStrHandle, Path*)", pathmgr)                                \
    X(416, PrEQDefer, "void(QElement*)", exequeue)                                            \
    X(417, PrEQMergeAllDeferred, "void(void)", exequeue)                                      \
    X(418, PlaceholderSlotNothing, "void(void)", placeholderslots)                            \
    X(419, WaitForDSRights, "int32_t(QElement*, DSRights*)", dsrights)                        \
    X(420, ScheduleQE, "void(QElement*)", exec)                                               \
    X(421, InputArrived, "int32_t(QElement*, int32_t system, Bool32 schedule, QElement*)", kernel) \
    X(422, ReleaseDSRights, "QElement*(DSRights*)", dsrights)                                 \
    X(424, EnqueueOnRow, "void(int32_t row, QElement*)", exec)                                \
    X(425, DSStartRun, "int32_t(QElement*, DSRights*)", runninglist)                          \
    X(432, CallSubroutineVI, "int32_t(QElement*, DSRights*)", subvi)                          \
    X(433, ReturnFromSubroutineVI, "QElement*(DSRights*)", subvi)                             \
    X(434, HardWaitUntil, "int32_t(ExecContext*, uint32_t target, uint32_t now)", exec)       \
    X(440, ReportCodeFailure, "void(VIDataSpace*, int32_t line)", gencodecallbacks)           \
    X(447, ShowVIPanelHook, "void(VIHandle)", gencodecallbacks)                               \
    X(461, DBPrintf, "int32_t(const char*, ...)", diag)                                       \
    X(462, StopHere, "int32_t(const char*)", diag)                                            \
    X(463, Occur, "MgErr(Occurrence)", occur)                                                 \
    X(464, AllocOccur, "Occurrence(void)", occur)                                             \
    X(465, DeallocOccur, "MgErr(Occurrence)", occur)                                          \
    X(466, AllocOccurHdlr, "OccurHdlr(Occurrence, OccurProc, uint32_t)", occur)               \
    X(467, DeallocOccurHdlr, "MgErr(OccurHdlr)", occur)                                       \
    X(468, CancelOnOccur, "MgErr(OccurHdlr)", occur)                                          \
    X(470, BindOccurHdlr, "MgErr(OccurHdlr, Occurrence, OccurProc, uint32_t)", occur)         \
    X(471, HandlerTimedOut, "Bool32(OccurHdlr)", occur)                                       \
    X(472, OnOccurrence, "MgErr(OccurHdlr, int32_t ignore)", occur)                           \
    X(473, OccurAtTime, "MgErr(Occurrence, uint32_t ms)", occur)                              \
    X(474, OccurWaitTimeout, "MgErr(OccurHdlr, int32_t timeout, int32_t ignore, QElement*)",   \
      gencodecallbacks)                                                                       \
    X(475, OccurWait, "MgErr(OccurHdlr, int32_t ignore, uint32_t ms, Occurrence, QElement*)",  \
      gencodecallbacks)                                                                       \
    X(478, DevCtrlStat, "int32_t(DevHandle, DevParamBlock*, int32_t, int32_t, Occurrence)",    \
      devmgr)                                                                                 \
    X(483, AZDisposePtr, "MgErr(void*)", memory)                                              \
    X(484, DSDisposeHandle, "MgErr(UHandle)", memory)                                         \
    X(485, DSDisposePtr, "MgErr(void*)", memory)                                              \
    X(486, DSNewHClr, "UHandle(int32_t)", memory)                                             \
    X(487, DSSetHandleSize, "MgErr(UHandle, int32_t)", memory)                                \
    X(488, ClearMem, "void(void*, int32_t)", memory)                                          \
    X(489, SwapBlock, "void(void*, void*, int32_t)", memory)                                  \
    X(490, MoveBlock, "void(const void* src, void* dst, int32_t)", memory)                    \
    X(491, AlignDatum, "int32_t(TD*, int32_t offset)", typedesc)                              \
    X(495, TypeCastData, "MgErr(TD**, int32_t, TD**, int32_t, const void*, void*, int32_t)", typecast)\
    X(496, FlatArrayResize, "MgErr(int32_t, int32_t, int32_t, UHandle*, UHandle)", arrayresize)\
    X(497, FlatVectorResize, "MgErr(int32_t, int32_t, UHandle*, UHandle)", arrayresize)       \
    X(498, FlatHandleResize, "MgErr(int32_t, int32_t, UHandle*, int32_t)", arrayresize)       \
    X(501, SetArraySize, "MgErr(TD**, int32_t, int32_t, UHandle*, int32_t)", arrayresize)     \
    X(506, ConvertNum, "void(NumKind, const void*, NumKind, void*)", numkind)                 \
    X(507, SetStrFromLStr, "MgErr(LStrHandle, void* dest, int32_t flags)", strgprims)          \
    X(508, SetLStrFromStr, "MgErr(const void* source, LStrHandle*, int32_t flags)", strgprims)  \
    X(510, CopyLStrHandle, "MgErr(LStrHandle, LStrHandle*)", dataops)                         \
    X(511, CopyStrSliceToLStr, "MgErr(const StrSlice*, LStrHandle*)", dataops)                \
    X(512, CopyPathHandle, "MgErr(Path, Path*)", dataops)                                     \
    X(513, CopyNumArrayHandle, "MgErr(int32_t, UHandle, UHandle*, int32_t, int32_t)", dataops)\
    X(514, CopyToBoundedString, "MgErr(LStrHandle, LStrHandle*, int32_t)", dataops)           \
    X(516, ConvertMeasureData, "MgErr(const void*, void*, int16_t, int16_t)", measuredata)   \
    X(517, GetWDTMethodTable, "const void* const*(int32_t k)", wdtobject)                     \
    X(518, CompareQvVariants, "int32_t(QvVariant*, QvVariant*)", qvvariant)                   \
    X(519, CopyQvVariant, "MgErr(QvVariant*, QvVariant**)", qvvariant)                        \
    X(520, DisposeQvVariantAt, "MgErr(QvVariant**)", qvvariant)                               \
    X(521, FlatGDataToQvVariant, "MgErr(UHandle*, UHandle*, QvVariant**)", qvvariant)         \
    X(522, QvVariantToFlatGData, "MgErr(QvVariant*, UHandle*, UHandle*)", qvvariant)          \
    X(523, SetQvVariantFromData, "MgErr(void*, TD**, int32_t, QvVariant**)", qvvariant)       \
    X(524, GetQvVariantData, "MgErr(QvVariant*, void*, TD**, int32_t)", qvvariant)            \
    X(525, SetQvAttribute, "MgErr(QvVariant**, LStrHandle, void*, TD**, int32_t, uint8_t*)", qvattributes)\
    X(526, GetQvAttribute, "MgErr(QvVariant**, LStrHandle, void*, TD**, int32_t, uint8_t*)", qvattributes)\
    X(527, DeleteQvAttribute, "MgErr(QvVariant**, LStrHandle, uint8_t*)", qvattributes)       \
    X(528, ListQvAttributes, "MgErr(QvVariant*, UHandle*, UHandle*)", qvattributes)           \
    X(529, QSort, "void(void*, int32_t, int32_t, CompareProcPtr)", sort)                      \
    X(530, QSort2, "void(void*, int32_t, int32_t, int32_t, CompareProcPtr)", sort)            \
    X(531, NumElemsFromDims, "int32_t(int32_t ndims, const int32_t* sizes)", arrayresize)     \
    X(532, NumElemsFromDimPairs, "int32_t(int32_t ndims, const ArraySliceDim*)", arrayresize) \
    X(535, ReshapeArray, "MgErr(TD**, int32_t, UHandle*, UHandle*, int32_t, int32_t, int32_t*)", reshape)\
    X(536, ReshapeArrayFromSlice, "MgErr(TD**, int32_t, ArraySlice*, UHandle*, int32_t, int32_t, int32_t*)", reshape)\
    X(539, ArrayToSpreadsheetString, "MgErr(const ArraySlice*, const TD*, int32_t, const uint8_t* fmt, LStrHandle*, int32_t, const uint8_t* delim)", sprdsheet)\
    X(540, SpreadsheetStringToArray, "MgErr(int32_t, const uint8_t* text, int32_t, const uint8_t* fmt, const TD*, ArrayHandle*, int32_t, const uint8_t* delim)", sprdsheet)\
    X(541, InitializeArray, "MgErr(TD**, int32_t, const void*, UHandle*, int32_t, const int32_t*)", reshape)\
    X(542, AInsert, "MgErr(UHandle*, int32_t ndims, int32_t s, int32_t h, int32_t d, int32_t p, int32_t n)", ainsert)\
    X(543, ADelete, "MgErr(UHandle*, int32_t dims, int32_t s, int32_t h, int32_t d, int32_t p, int32_t n, int32_t, UHandle*, TD**, int32_t)", ainsert)\
    X(544, MilliSecs, "uint32_t(void)", timedate)                                             \
    X(545, TimeInSecs, "uint32_t(void)", timedate)                                            \
    X(546, SecsToDate, "int32_t(uint32_t, DateRec*)", timedate)                               \
    X(547, DateToSecs, "uint32_t(const DateRec*)", timedate)                                  \
    X(548, GetFloat64Time, "void(double*)", timedate)                                         \
    X(552, StrSliceCompare, "int32_t(const StrSlice*, const StrSlice*)", strgprims)           \
    X(557, UpperLStr, "void(LStrHandle)", mgstring)                                           \
    X(558, LowerLStr, "void(LStrHandle)", mgstring)                                           \
    X(559, UpperBuf, "void(void*, int32_t)", mgstring)                                        \
    X(560, LowerBuf, "void(void*, int32_t)", mgstring)                                        \
    X(561, ToUpper, "int32_t(int32_t)", mgstring)                                             \
    X(562, ToLower, "int32_t(int32_t)", mgstring)                                             \
    X(563, CharClassOf, "int32_t(int32_t)", strgprims)                                        \
    X(564, ScanFromString, "int32_t(int32_t, LStrHandle fmt, LStrHandle input, LStrHandle* remaining, int32_t offset, int32_t* offsetOut, int32_t n, void* const* defaults, FormatArgBlock*)", strgsupp)\
    X(565, FormatIntoString, "int32_t(int32_t, LStrHandle fmt, LStrHandle initial, LStrHandle* result, int32_t n, FormatArgBlock*)", strgsupp)\
    X(568, ScanStringForTokens, "MgErr(LStrHandle, ArrayHandle delims, ArrayHandle ops, int32_t* offset, Bool32 empty, LStrHandle* token, int32_t* index, TokenCache*)", tokenscan)\
    X(569, MatchPattern, "MgErr(const LStrHandle* compiled, int32_t, const uint8_t*, int32_t offset, uint32_t before, uint32_t match, uint32_t after, int32_t* offsetOut)", matchpat)\
    X(570, CompileMatchPattern, "MgErr(int32_t, const uint8_t*, LStrHandle*)", matchpat)      \
    X(571, FormatValueIntoString, "MgErr(int32_t prefixLen, const uint8_t* prefix, TD*, const void*, const uint8_t* fmt, int32_t fmtLen, LStrHandle*)", strgsupp)\
    X(572, ScanValueFromString, "MgErr(int32_t inputLen, const uint8_t* input, TD*, const void* default, void* output, int32_t fmtLen, const uint8_t* fmt, uint32_t remainder)", strgsupp)\
    X(573, PickLine, "MgErr(int32_t, const uint8_t* prefix, int32_t n, int32_t, const uint8_t* text, LStrHandle*)", strgprims)\
    X(574, MatchFirstString, "MgErr(int32_t, const uint8_t*, const ArraySlice*, int32_t* index, uint32_t remainder)", strgprims)\
    X(575, MatchTrueFalseString, "MgErr(int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, uint8_t*, uint32_t remainder)", strgprims)\
    X(576, NumToDecString, "MgErr(int32_t width, int32_t, LStrHandle*)", strgprims)          \
    X(577, NumToUDecString, "MgErr(int32_t width, uint32_t, LStrHandle*)", strgprims)        \
    X(578, NumToExpString, "MgErr(int32_t width, int32_t prec, Bool32, LStrHandle*, NumKind, const void*)", strgprims)\
    X(579, NumToFracString, "MgErr(int32_t width, int32_t prec, Bool32, LStrHandle*, NumKind, const void*)", strgprims)\
    X(580, NumToHexString, "MgErr(int32_t width, uint32_t, LStrHandle*, int32_t size)", strgprims)\
    X(581, NumToOctString, "MgErr(int32_t width, uint32_t, LStrHandle*, int32_t size)", strgprims)\
    X(582, NumToEngString, "MgErr(int32_t width, int32_t prec, Bool32, LStrHandle*, NumKind, const void*)", strgprims)\
    X(583, DecStrToNum, "int32_t(const uint8_t**, int32_t, NumKind)", numtext)                \
    X(584, UDecStrToNum, "int32_t(const uint8_t**, int32_t, NumKind)", numtext)               \
    X(589, WIsAtRootLevel, "Bool32(void)", mainloop)                                          \
    X(591, RandomGen, "void(double*)", support)                                               \
    X(596, PlaceholderSlotNothing, "void(void)", placeholderslots)                            \
    X(597, PlaceholderSlotNothing, "void(void)", placeholderslots)                            \
    X(598, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(620, CodeSupportNotSupported, "MgErr(void)", gencodecallbacks)                          \
    X(621, CodeSupportNotSupported, "MgErr(void)", gencodecallbacks)                          \
    X(622, CodeSupportNotSupported, "MgErr(void)", gencodecallbacks)                          \
    X(625, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(626, PlaceholderSlotZero, "int32_t(void)", placeholderslots)                            \
    X(627, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(628, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(629, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(630, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(631, PlaceholderSlotOne, "int32_t(void)", placeholderslots)                             \
    X(632, ConvertToQvData, "MgErr(...)", desktopcalls)                                       \
    X(633, PlaceholderSlotErrCluster, "MgErr(void* cluster, int32_t, int32_t, uint32_t, void*)",  \
      placeholderslots)                                                                       \
    X(634, OleVariantCreateForAutoCall, "int32_t(...)", desktopcalls)                         \
    X(635, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(636, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(637, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(640, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(641, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(642, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(643, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(644, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(645, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(646, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(647, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(648, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(649, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(676, InitQvVariantData, "MgErr(QvVariant**)", qvvariant)                                \
    X(677, DisposeQvVariant, "MgErr(QvVariant*)", qvvariant)                                  \
    X(678, QvVariantsToArray, "MgErr(QvVariant* first, int32_t n, UHandle*)", qvvariant)      \
    X(686, CodeSupportNotSupported, "MgErr(void)", gencodecallbacks)                          \
    X(687, FindEventEntry, "int32_t(uint32_t, void* list record, uint32_t, uint32_t)", qvevents) \
    X(688, CodeSupportZero, "int32_t(void)", gencodecallbacks)                                \
    X(689, UnsupportedVariantCallback, "MgErr(void)", qvvariant)                              \
    X(693, CallExternalProtected, "MgErr(void (*)(void* base), void* base, int32_t offset)",   \
      kernel)                                                                                 \
    X(694, EventLoggingEnable, "void(int32_t)", evlog)                                        \
    X(695, EventLoggingGetFlags, "void(uint32_t*, uint32_t*)", evlog)                         \
    X(696, EventLoggingSetFlags, "void(uint32_t, uint32_t)", evlog)                           \
    X(697, EventLoggingEnumLogEntry,                                                          \
      "int32_t(int32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*)", evlog) \
    X(699, EventLoggingLogUserEvent, "int32_t(uint32_t, uint32_t)", evlog)                    \
    X(700, EventLoggingLogUserBuffer, "int32_t(uint32_t, uint32_t, const void*)", evlog)      \
    X(701, EventLoggingLogCode100, "int32_t(uint32_t)", evlog)                                \
    X(702, EventLoggingLogCode102, "int32_t(uint32_t)", evlog)                                \
    X(703, EventLoggingGetTimestamp, "void(uint32_t* high, uint32_t* low)", evlog)            \
    X(704, EventLoggingGetTimestampFreq, "void(uint32_t*)", evlog)
