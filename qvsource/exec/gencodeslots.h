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

// Expands the caller's macro X once for each listed slot, so one list can yield different outputs.
// In gencodecallbacks.cpp the entry for 440 becomes {440, "ReportCodeFailure", "void(VIDataSpace*,
// int32_t line)", "gencodecallbacks"},. Slot numbers are written out, so filling a gap such as 30
// to 50 moves no other entry, and one routine may stand in several slots. Signatures are quoted
// because their commas would otherwise split them into extra macro arguments. X must supply its
// own separators, and each line but the last needs its closing backslash, or the list ends there.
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
    X(51, RTMathAbsSgl, "void(const float* x, float* r)", rtmath)                             \
    X(52, RTMathAbsDbl, "void(const double* x, double* r)", rtmath)                           \
    X(53, RTMathAbsExt, "void(const Ext80* x, Ext80* r)", rtmath)                             \
    X(54, RTMathRoundSgl, "void(const float* x, float* r)", rtmath)                           \
    X(55, RTMathRoundDbl, "void(const double* x, double* r)", rtmath)                         \
    X(56, RTMathRoundExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(57, RTMathNegateSgl, "void(const float* x, float* r)", rtmath)                          \
    X(58, RTMathNegateDbl, "void(const double* x, double* r)", rtmath)                        \
    X(59, RTMathNegateExt, "void(const Ext80* x, Ext80* r)", rtmath)                          \
    X(60, RTMathSqrtSgl, "void(const float* x, float* r)", rtmath)                            \
    X(61, RTMathSqrtDbl, "void(const double* x, double* r)", rtmath)                          \
    X(62, RTMathSqrtExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(63, RTMathLnSgl, "void(const float* x, float* r)", rtmath)                              \
    X(64, RTMathLnDbl, "void(const double* x, double* r)", rtmath)                            \
    X(65, RTMathLnExt, "void(const Ext80* x, Ext80* r)", rtmath)                              \
    X(66, RTMathLog10Sgl, "void(const float* x, float* r)", rtmath)                           \
    X(67, RTMathLog10Dbl, "void(const double* x, double* r)", rtmath)                         \
    X(68, RTMathLog10Ext, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(69, RTMathLog2Sgl, "void(const float* x, float* r)", rtmath)                            \
    X(70, RTMathLog2Dbl, "void(const double* x, double* r)", rtmath)                          \
    X(71, RTMathLog2Ext, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(72, RTMathLn1PSgl, "void(const float* x, float* r)", rtmath)                            \
    X(73, RTMathLn1PDbl, "void(const double* x, double* r)", rtmath)                          \
    X(74, RTMathLn1PExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(75, RTMathExpSgl, "void(const float* x, float* r)", rtmath)                             \
    X(76, RTMathExpDbl, "void(const double* x, double* r)", rtmath)                           \
    X(77, RTMathExpExt, "void(const Ext80* x, Ext80* r)", rtmath)                             \
    X(78, RTMathExpM1Sgl, "void(const float* x, float* r)", rtmath)                           \
    X(79, RTMathExpM1Dbl, "void(const double* x, double* r)", rtmath)                         \
    X(80, RTMathExpM1Ext, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(81, RTMathExp10Sgl, "void(const float* x, float* r)", rtmath)                           \
    X(82, RTMathExp10Dbl, "void(const double* x, double* r)", rtmath)                         \
    X(83, RTMathExp10Ext, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(84, RTMathExp2Sgl, "void(const float* x, float* r)", rtmath)                            \
    X(85, RTMathExp2Dbl, "void(const double* x, double* r)", rtmath)                          \
    X(86, RTMathExp2Ext, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(87, RTMathRecipSgl, "void(const float* x, float* r)", rtmath)                           \
    X(88, RTMathRecipDbl, "void(const double* x, double* r)", rtmath)                         \
    X(89, RTMathRecipExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(90, RTMathCeilSgl, "void(const float* x, float* r)", rtmath)                            \
    X(91, RTMathCeilDbl, "void(const double* x, double* r)", rtmath)                          \
    X(92, RTMathCeilExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(93, RTMathFloorSgl, "void(const float* x, float* r)", rtmath)                           \
    X(94, RTMathFloorDbl, "void(const double* x, double* r)", rtmath)                         \
    X(95, RTMathFloorExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(96, RTMathIncrSgl, "void(const float* x, float* r)", rtmath)                            \
    X(97, RTMathIncrDbl, "void(const double* x, double* r)", rtmath)                          \
    X(98, RTMathIncrExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(99, RTMathDecrSgl, "void(const float* x, float* r)", rtmath)                            \
    X(100, RTMathDecrDbl, "void(const double* x, double* r)", rtmath)                         \
    X(101, RTMathDecrExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(102, RTMathSignSgl, "void(const float* x, float* r)", rtmath)                           \
    X(103, RTMathSignDbl, "void(const double* x, double* r)", rtmath)                         \
    X(104, RTMathSignExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(105, RTMathSinSgl, "void(const float* x, float* r)", rtmath)                            \
    X(106, RTMathSinDbl, "void(const double* x, double* r)", rtmath)                          \
    X(107, RTMathSinExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(108, RTMathCosSgl, "void(const float* x, float* r)", rtmath)                            \
    X(109, RTMathCosDbl, "void(const double* x, double* r)", rtmath)                          \
    X(110, RTMathCosExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(111, RTMathTanSgl, "void(const float* x, float* r)", rtmath)                            \
    X(112, RTMathTanDbl, "void(const double* x, double* r)", rtmath)                          \
    X(113, RTMathTanExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(114, RTMathSecSgl, "void(const float* x, float* r)", rtmath)                            \
    X(115, RTMathSecDbl, "void(const double* x, double* r)", rtmath)                          \
    X(116, RTMathSecExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(117, RTMathCscSgl, "void(const float* x, float* r)", rtmath)                            \
    X(118, RTMathCscDbl, "void(const double* x, double* r)", rtmath)                          \
    X(119, RTMathCscExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(120, RTMathCotSgl, "void(const float* x, float* r)", rtmath)                            \
    X(121, RTMathCotDbl, "void(const double* x, double* r)", rtmath)                          \
    X(122, RTMathCotExt, "void(const Ext80* x, Ext80* r)", rtmath)                            \
    X(123, RTMathASinSgl, "void(const float* x, float* r)", rtmath)                           \
    X(124, RTMathASinDbl, "void(const double* x, double* r)", rtmath)                         \
    X(125, RTMathASinExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(126, RTMathACosSgl, "void(const float* x, float* r)", rtmath)                           \
    X(127, RTMathACosDbl, "void(const double* x, double* r)", rtmath)                         \
    X(128, RTMathACosExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(129, RTMathATanSgl, "void(const float* x, float* r)", rtmath)                           \
    X(130, RTMathATanDbl, "void(const double* x, double* r)", rtmath)                         \
    X(131, RTMathATanExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(132, RTMathSinhSgl, "void(const float* x, float* r)", rtmath)                           \
    X(133, RTMathSinhDbl, "void(const double* x, double* r)", rtmath)                         \
    X(134, RTMathSinhExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(135, RTMathCoshSgl, "void(const float* x, float* r)", rtmath)                           \
    X(136, RTMathCoshDbl, "void(const double* x, double* r)", rtmath)                         \
    X(137, RTMathCoshExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(138, RTMathTanhSgl, "void(const float* x, float* r)", rtmath)                           \
    X(139, RTMathTanhDbl, "void(const double* x, double* r)", rtmath)                         \
    X(140, RTMathTanhExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(141, RTMathASinhSgl, "void(const float* x, float* r)", rtmath)                          \
    X(142, RTMathASinhDbl, "void(const double* x, double* r)", rtmath)                        \
    X(143, RTMathASinhExt, "void(const Ext80* x, Ext80* r)", rtmath)                          \
    X(144, RTMathACoshSgl, "void(const float* x, float* r)", rtmath)                          \
    X(145, RTMathACoshDbl, "void(const double* x, double* r)", rtmath)                        \
    X(146, RTMathACoshExt, "void(const Ext80* x, Ext80* r)", rtmath)                          \
    X(147, RTMathATanhSgl, "void(const float* x, float* r)", rtmath)                          \
    X(148, RTMathATanhDbl, "void(const double* x, double* r)", rtmath)                        \
    X(149, RTMathATanhExt, "void(const Ext80* x, Ext80* r)", rtmath)                          \
    X(150, RTMathSincSgl, "void(const float* x, float* r)", rtmath)                           \
    X(151, RTMathSincDbl, "void(const double* x, double* r)", rtmath)                         \
    X(152, RTMathSincExt, "void(const Ext80* x, Ext80* r)", rtmath)                           \
    X(153, RTMathMantExpSgl, "void(const float* x, float* r1, float* r2)", rtmath)            \
    X(154, RTMathMantExpDbl, "void(const double* x, double* r1, double* r2)", rtmath)         \
    X(155, RTMathMantExpExt, "void(const Ext80* x, Ext80* r1, Ext80* r2)", rtmath)            \
    X(156, RTMathSinCosSgl, "void(const float* x, float* r1, float* r2)", rtmath)             \
    X(157, RTMathSinCosDbl, "void(const double* x, double* r1, double* r2)", rtmath)          \
    X(158, RTMathSinCosExt, "void(const Ext80* x, Ext80* r1, Ext80* r2)", rtmath)             \
    X(159, RTMathRemSgl, "void(const float* a, const float* b, float* r)", rtmath)            \
    X(160, RTMathRemDbl, "void(const double* a, const double* b, double* r)", rtmath)         \
    X(161, RTMathRemExt, "void(const Ext80* a, const Ext80* b, Ext80* r)", rtmath)            \
    X(162, RTMathRem2Sgl, "void(const float* a, const float* b, float* r)", rtmath)           \
    X(163, RTMathRem2Dbl, "void(const double* a, const double* b, double* r)", rtmath)        \
    X(164, RTMathRem2Ext, "void(const Ext80* a, const Ext80* b, Ext80* r)", rtmath)           \
    X(165, RTMathCxRecipSgl, "void(const float z[2], float r[2])", rtmath)                    \
    X(166, RTMathCxRecipDbl, "void(const double z[2], double r[2])", rtmath)                  \
    X(167, RTMathCxRecipExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                    \
    X(168, RTMathCxSinSgl, "void(const float z[2], float r[2])", rtmath)                      \
    X(169, RTMathCxSinDbl, "void(const double z[2], double r[2])", rtmath)                    \
    X(170, RTMathCxSinExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                      \
    X(171, RTMathCxCosSgl, "void(const float z[2], float r[2])", rtmath)                      \
    X(172, RTMathCxCosDbl, "void(const double z[2], double r[2])", rtmath)                    \
    X(173, RTMathCxCosExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                      \
    X(174, RTMathCxTanSgl, "void(const float z[2], float r[2])", rtmath)                      \
    X(175, RTMathCxTanDbl, "void(const double z[2], double r[2])", rtmath)                    \
    X(176, RTMathCxTanExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                      \
    X(177, RTMathCxCotSgl, "void(const float z[2], float r[2])", rtmath)                      \
    X(178, RTMathCxCotDbl, "void(const double z[2], double r[2])", rtmath)                    \
    X(179, RTMathCxCotExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                      \
    X(180, RTMathCxASinSgl, "void(const float z[2], float r[2])", rtmath)                     \
    X(181, RTMathCxASinDbl, "void(const double z[2], double r[2])", rtmath)                   \
    X(182, RTMathCxASinExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                     \
    X(183, RTMathCxACosSgl, "void(const float z[2], float r[2])", rtmath)                     \
    X(184, RTMathCxACosDbl, "void(const double z[2], double r[2])", rtmath)                   \
    X(185, RTMathCxACosExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                     \
    X(186, RTMathCxATanSgl, "void(const float z[2], float r[2])", rtmath)                     \
    X(187, RTMathCxATanDbl, "void(const double z[2], double r[2])", rtmath)                   \
    X(188, RTMathCxATanExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                     \
    X(189, RTMathCxSinhSgl, "void(const float z[2], float r[2])", rtmath)                     \
    X(190, RTMathCxSinhDbl, "void(const double z[2], double r[2])", rtmath)                   \
    X(191, RTMathCxSinhExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                     \
    X(192, RTMathCxCoshSgl, "void(const float z[2], float r[2])", rtmath)                     \
    X(193, RTMathCxCoshDbl, "void(const double z[2], double r[2])", rtmath)                   \
    X(194, RTMathCxCoshExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                     \
    X(195, RTMathCxTanhSgl, "void(const float z[2], float r[2])", rtmath)                     \
    X(196, RTMathCxTanhDbl, "void(const double z[2], double r[2])", rtmath)                   \
    X(197, RTMathCxTanhExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                     \
    X(198, RTMathCxASinhSgl, "void(const float z[2], float r[2])", rtmath)                    \
    X(199, RTMathCxASinhDbl, "void(const double z[2], double r[2])", rtmath)                  \
    X(200, RTMathCxASinhExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                    \
    X(201, RTMathCxACoshSgl, "void(const float z[2], float r[2])", rtmath)                    \
    X(202, RTMathCxACoshDbl, "void(const double z[2], double r[2])", rtmath)                  \
    X(203, RTMathCxACoshExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                    \
    X(204, RTMathCxATanhSgl, "void(const float z[2], float r[2])", rtmath)                    \
    X(205, RTMathCxATanhDbl, "void(const double z[2], double r[2])", rtmath)                  \
    X(206, RTMathCxATanhExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                    \
    X(207, RTMathCxSincSgl, "void(const float z[2], float r[2])", rtmath)                     \
    X(208, RTMathCxSincDbl, "void(const double z[2], double r[2])", rtmath)                   \
    X(209, RTMathCxSincExt, "void(const Ext80 z[2], Ext80 r[2])", rtmath)                     \
    X(210, RTMathCxSinCosSgl, "void(const float z[2], float s[2], float c[2])", rtmath)       \
    X(211, RTMathCxSinCosDbl, "void(const double z[2], double s[2], double c[2])", rtmath)    \
    X(212, RTMathCxSinCosExt, "void(const Ext80 z[2], Ext80 s[2], Ext80 c[2])", rtmath)       \
    X(213, RTMathIsNaNSgl, "int32_t(const float* x)", rtmath)                                 \
    X(214, RTMathIsNaNDbl, "int32_t(const double* x)", rtmath)                                \
    X(215, RTMathIsNaNExt, "int32_t(const Ext80* x)", rtmath)                                 \
    X(216, RTMathIsZeroSgl, "int32_t(const float* x)", rtmath)                                \
    X(217, RTMathIsZeroDbl, "int32_t(const double* x)", rtmath)                               \
    X(218, RTMathIsZeroExt, "int32_t(const Ext80* x)", rtmath)                                \
    X(219, RTMathIsNotZeroSgl, "int32_t(const float* x)", rtmath)                             \
    X(220, RTMathIsNotZeroDbl, "int32_t(const double* x)", rtmath)                            \
    X(221, RTMathIsNotZeroExt, "int32_t(const Ext80* x)", rtmath)                             \
    X(222, RTMathIsGEZeroSgl, "int32_t(const float* x)", rtmath)                              \
    X(223, RTMathIsGEZeroDbl, "int32_t(const double* x)", rtmath)                             \
    X(224, RTMathIsGEZeroExt, "int32_t(const Ext80* x)", rtmath)                              \
    X(225, RTMathIsLEZeroSgl, "int32_t(const float* x)", rtmath)                              \
    X(226, RTMathIsLEZeroDbl, "int32_t(const double* x)", rtmath)                             \
    X(227, RTMathIsLEZeroExt, "int32_t(const Ext80* x)", rtmath)                              \
    X(228, RTMathIsGTZeroSgl, "int32_t(const float* x)", rtmath)                              \
    X(229, RTMathIsGTZeroDbl, "int32_t(const double* x)", rtmath)                             \
    X(230, RTMathIsGTZeroExt, "int32_t(const Ext80* x)", rtmath)                              \
    X(231, RTMathIsLTZeroSgl, "int32_t(const float* x)", rtmath)                              \
    X(232, RTMathIsLTZeroDbl, "int32_t(const double* x)", rtmath)                             \
    X(233, RTMathIsLTZeroExt, "int32_t(const Ext80* x)", rtmath)                              \
    X(234, RTMathAddSgl, "void(const float* a, const float* b, float* r)", rtmath)            \
    X(235, RTMathAddDbl, "void(const double* a, const double* b, double* r)", rtmath)         \
    X(236, RTMathAddExt, "void(const Ext80* a, const Ext80* b, Ext80* r)", rtmath)            \
    X(237, RTMathSubSgl, "void(const float* a, const float* b, float* r)", rtmath)            \
    X(238, RTMathSubDbl, "void(const double* a, const double* b, double* r)", rtmath)         \
    X(239, RTMathSubExt, "void(const Ext80* a, const Ext80* b, Ext80* r)", rtmath)            \
    X(240, RTMathMulSgl, "void(const float* a, const float* b, float* r)", rtmath)            \
    X(241, RTMathMulDbl, "void(const double* a, const double* b, double* r)", rtmath)         \
    X(242, RTMathMulExt, "void(const Ext80* a, const Ext80* b, Ext80* r)", rtmath)            \
    X(243, RTMathDivSgl, "void(const float* a, const float* b, float* r)", rtmath)            \
    X(244, RTMathDivDbl, "void(const double* a, const double* b, double* r)", rtmath)         \
    X(245, RTMathDivExt, "void(const Ext80* a, const Ext80* b, Ext80* r)", rtmath)            \
    X(246, RTMathLogBaseSgl, "void(const float* a, const float* b, float* r)", rtmath)        \
    X(247, RTMathLogBaseDbl, "void(const double* a, const double* b, double* r)", rtmath)     \
    X(248, RTMathLogBaseExt, "void(const Ext80* a, const Ext80* b, Ext80* r)", rtmath)        \
    X(249, RTMathPowerSgl, "void(const float* a, const float* b, float* r)", rtmath)          \
    X(250, RTMathPowerDbl, "void(const double* a, const double* b, double* r)", rtmath)       \
    X(251, RTMathPowerExt, "void(const Ext80* a, const Ext80* b, Ext80* r)", rtmath)          \
    X(252, RTMathATan2Sgl, "void(const float* a, const float* b, float* r)", rtmath)          \
    X(253, RTMathATan2Dbl, "void(const double* a, const double* b, double* r)", rtmath)       \
    X(254, RTMathATan2Ext, "void(const Ext80* a, const Ext80* b, Ext80* r)", rtmath)          \
    X(255, RTMathScaleSgl, "void(const float* a, const int32_t* b, float* r)", rtmath)        \
    X(256, RTMathScaleDbl, "void(const double* a, const int32_t* b, double* r)", rtmath)      \
    X(257, RTMathScaleExt, "void(const Ext80* a, const int32_t* b, Ext80* r)", rtmath)        \
    X(258, RTMathQuoRemSgl, "void(const float* x, const float* y, float* r1, float* r2)", rtmath)\
    X(259, RTMathQuoRemDbl, "void(const double* x, const double* y, double* r1, double* r2)", rtmath)\
    X(260, RTMathQuoRemExt, "void(const Ext80* x, const Ext80* y, Ext80* r1, Ext80* r2)", rtmath)\
    X(261, RTMathCxAddSgl, "void(const float a[2], const float b[2], float r[2])", rtmath)    \
    X(262, RTMathCxAddDbl, "void(const double a[2], const double b[2], double r[2])", rtmath) \
    X(263, RTMathCxAddExt, "void(const Ext80 a[2], const Ext80 b[2], Ext80 r[2])", rtmath)    \
    X(264, RTMathCxMulSgl, "void(const float a[2], const float b[2], float r[2])", rtmath)    \
    X(265, RTMathCxMulDbl, "void(const double a[2], const double b[2], double r[2])", rtmath) \
    X(266, RTMathCxMulExt, "void(const Ext80 a[2], const Ext80 b[2], Ext80 r[2])", rtmath)    \
    X(267, RTMathEqSgl, "int32_t(const float* a, const float* b)", rtmath)                    \
    X(268, RTMathEqDbl, "int32_t(const double* a, const double* b)", rtmath)                  \
    X(269, RTMathEqExt, "int32_t(const Ext80* a, const Ext80* b)", rtmath)                    \
    X(270, RTMathNeSgl, "int32_t(const float* a, const float* b)", rtmath)                    \
    X(271, RTMathNeDbl, "int32_t(const double* a, const double* b)", rtmath)                  \
    X(272, RTMathNeExt, "int32_t(const Ext80* a, const Ext80* b)", rtmath)                    \
    X(273, RTMathGeSgl, "int32_t(const float* a, const float* b)", rtmath)                    \
    X(274, RTMathGeDbl, "int32_t(const double* a, const double* b)", rtmath)                  \
    X(275, RTMathGeExt, "int32_t(const Ext80* a, const Ext80* b)", rtmath)                    \
    X(276, RTMathLeSgl, "int32_t(const float* a, const float* b)", rtmath)                    \
    X(277, RTMathLeDbl, "int32_t(const double* a, const double* b)", rtmath)                  \
    X(278, RTMathLeExt, "int32_t(const Ext80* a, const Ext80* b)", rtmath)                    \
    X(279, RTMathGtSgl, "int32_t(const float* a, const float* b)", rtmath)                    \
    X(280, RTMathGtDbl, "int32_t(const double* a, const double* b)", rtmath)                  \
    X(281, RTMathGtExt, "int32_t(const Ext80* a, const Ext80* b)", rtmath)                    \
    X(282, RTMathLtSgl, "int32_t(const float* a, const float* b)", rtmath)                    \
    X(283, RTMathLtDbl, "int32_t(const double* a, const double* b)", rtmath)                  \
    X(284, RTMathLtExt, "int32_t(const Ext80* a, const Ext80* b)", rtmath)                    \
    X(285, RTMathMaxMinSgl, "void(const float* x, const float* y, float* r1, float* r2)", rtmath)\
    X(286, RTMathMaxMinDbl, "void(const double* x, const double* y, double* r1, double* r2)", rtmath)\
    X(287, RTMathMaxMinExt, "void(const Ext80* x, const Ext80* y, Ext80* r1, Ext80* r2)", rtmath)\
    X(356, RefObjGetDataPtr, "const uint8_t*(const void* refnum address)", refobj)            \
    X(357, RefObjGetValue, "int32_t(const void* refnum address)", refobj)                     \
    X(358, RefObjCopyName, "MgErr(const void* refnum address, LStrHandle*, int32_t capacity)", refobj)\
    X(359, RefObjObtain, "MgErr(const LStr* name, RefObj** out, TD* refnum TD)", refobj)      \
    X(375, AccessRightsNode, "MgErr(Path, LStrHandle* owner, LStrHandle* group, uint16_t* perm, LStrHandle* ownerOut, LStrHandle* groupOut, uint16_t* permOut)", fileiosys)\
    X(376, ArrayToPathNode, "MgErr(ArrayHandle* names, int32_t relative (8-bit), Path result)", fileiosys)\
    X(377, BuildPathNode, "void(Path base, const void* value, const TD* valueType, Path result)", fileiosys)\
    X(378, CloseFileNode, "MgErr(uint32_t refnum)", fileio)                                   \
    X(379, CopyNode, "MgErr(Path source, Path target, Path result)", fileiosys)               \
    X(380, DeleteNode, "MgErr(Path)", fileiosys)                                              \
    X(381, FileEOFNode, "MgErr(uint32_t refnum, TD** refType, int32_t, int32_t mode, int32_t offset, int32_t* sizeOut)", fileiorw)\
    X(382, FileInfoNode, "MgErr(Path, uint8_t* folder, int32_t* size, uint32_t* mdate)", fileiosys)\
    X(383, FlushFileNode, "MgErr(uint32_t refnum)", fileio)                                   \
    X(384, DataFolderNode, "void(Path)", fileiosys)                                           \
    X(385, ListFolderNode, "MgErr(Path, LStrHandle* pattern, TD** recordType, int32_t, ArrayHandle* files, ArrayHandle* folders)", fileiosys)\
    X(386, LockRangeNode, "MgErr(uint32_t refnum, int32_t mode, int32_t offset, int32_t length, int32_t lock)", fileiorw)\
    X(387, MoveNode, "MgErr(Path source, Path target, Path result)", fileiosys)               \
    X(388, NewFileNode, "MgErr(Path, int32_t deny (16-bit), LStrHandle group, uint16_t* perm, TD** recordType, int32_t, uint32_t* refnumOut, int32_t replace)", fileio)\
    X(389, NewFolderNode, "MgErr(Path, LStrHandle* group, uint16_t* perm)", fileiosys)        \
    X(390, OpenFileNode, "MgErr(Path, int32_t access (16-bit), int32_t deny (16-bit), TD** recordType, int32_t, uint32_t* refnumOut, int32_t convert)", fileio)\
    X(391, PathToArrayNode, "MgErr(Path, uint8_t* relativeOut, ArrayHandle* names)", fileiosys)\
    X(392, PathTypeNode, "void(Path, uint16_t* typeOut)", fileiosys)                          \
    X(393, RefnumToPathNode, "MgErr(uint32_t refnum, Path*)", fileiosys)                      \
    X(394, SetFilePosNode, "MgErr(uint32_t refnum, TD** refType, int32_t, int32_t mode, int32_t offset, int32_t* posOut, int32_t flatten)", fileiorw)\
    X(395, StripPathNode, "void(Path, Path folderOut, LStrHandle* nameOut)", fileiosys)       \
    X(396, CopyPathNode, "void(Path source, Path target)", fileiosys)                         \
    X(397, FPVILib, "void(Path)", fileiosys)                                                  \
    X(398, VolumeInfoNode, "MgErr(Path, double* total, double* used, double* free)", fileiosys)\
    X(399, WriteFileNode, "MgErr(uint32_t refnum, const TD* refType, int32_t mode, int32_t offset, const TD* dataType, const void* data, int32_t* posOut, int32_t flags)", fileiorw)\
    X(400, TypeCreatorNode, "MgErr(Path, LStrHandle* newType, LStrHandle* newCreator, LStrHandle* typeOut, LStrHandle* creatorOut)", fileiosys)\
    X(401, OpenCreateReplaceNode, "MgErr(Path, int32_t operation (8-bit), int32_t access (8-bit), uint32_t* refnumOut)", fileio)\
    X(402, ReadFromPathNode, "MgErr(uint32_t refnumOrPath, int32_t byPath, uint32_t* refnumOut, int32_t* count, void* data, int32_t, const TD* dataType, TD** arrayType, int32_t byteOrder, int32_t flags)", fileiorw)\
    X(403, ScanFromFile, "int32_t(int32_t, LStrHandle fmt, uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut, int32_t n, void* const* defaults, FormatArgBlock*)", strgsupp)\
    X(404, FormatIntoFile, "int32_t(int32_t, LStrHandle fmt, uint32_t refnumOrPath, int32_t pathFlag, uint32_t* refnumOut, int32_t n, FormatArgBlock*)", strgsupp)\
    X(405, ReadFileNode, "MgErr(FileReadBlock*, int32_t* count, int32_t lineMode, int32_t* posOut, void* data, TD** arrayType, int32_t, int32_t flags)", fileiorw)\
    X(406, RefNumIsValid, "Bool32(uint32_t refnum, int32_t kind, int32_t subKind)", fileio)   \
    X(407, FEmptyPath, "Path(Path)", pathmgr)                                                 \
    X(408, FNotAPath, "Path(Path)", pathmgr)                                                  \
    X(409, FTextToPath, "MgErr(const uint8_t*, int32_t, Path*)", pathmgr)                     \
    X(410, FPathCmpLexical, "int32_t(Path, Path)", pathmgr)                                   \
    X(411, FIsAPath, "Bool32(Path)", pathmgr)                                                 \
    X(412, FIsEmptyPath, "Bool32(Path)", pathmgr)                                             \
    X(413, FPathToDSString, "MgErr(Path, LStrHandle*)", pathmgr)                              \
    X(414, FStringToPath, "MgErr(LStrHandle, Path*)", pathmgr)                                \
    X(415, TempFolderNode, "void(Path)", fileiosys)                                           \
    X(416, PrEQDefer, "void(QElement*)", exequeue)                                            \
    X(417, PrEQMergeAllDeferred, "void(void)", exequeue)                                      \
    X(418, PlaceholderSlotNothing, "void(void)", placeholderslots)                            \
    X(419, WaitForDSRights, "int32_t(QElement*, DSRights*)", dsrights)                        \
    X(420, ScheduleQE, "void(QElement*)", exec)                                               \
    X(421, InputArrived, "int32_t(QElement*, int32_t system, Bool32 schedule, QElement*)", kernel) \
    X(422, ReleaseDSRights, "QElement*(DSRights*)", dsrights)                                 \
    X(424, EnqueueOnRow, "void(int32_t row, QElement*)", exec)                                \
    X(425, DSStartRun, "int32_t(QElement*, DSRights*)", runninglist)                          \
    X(426, UnitAccRequest, "int32_t(UnitAcc*, QElement*, int32_t operation)", unitacc)        \
    X(428, ProfEnsureStats, "MgErr(VIDataSpace*)", profvi)                                     \
    X(429, DSBreakpointHook, "void(void)", dsdebug)                                          \
    X(432, CallSubroutineVI, "int32_t(QElement*, DSRights*)", subvi)                          \
    X(433, ReturnFromSubroutineVI, "QElement*(DSRights*)", subvi)                             \
    X(434, HardWaitUntil, "int32_t(ExecContext*, uint32_t target, uint32_t now)", exec)       \
    X(435, FillServerCProcs, "void(CProcs** table)", dsprocs)                                 \
    X(440, ReportCodeFailure, "void(VIDataSpace*, int32_t line)", gencodecallbacks)           \
    X(441, SetupCodeDataSpace, "MgErr(VIDataSpace*)", dssetup)                                \
    X(442, TeardownCodeDataSpace, "MgErr(VIDataSpace*)", dssetup)                             \
    X(443, InitPanelCopies, "MgErr(VIDataSpace*)", dsprocs)                                   \
    X(445, RTSetCleanupProc, "int32_t(CleanupProcPtr, uint32_t data, int32_t mode)", cleantbl) \
    X(446, RTSetCleanupProcForArray, "int32_t(CleanupProcPtr, UHandle words, int32_t mode)", cleantbl) \
    X(447, ShowVIPanelHook, "void(VIHandle)", gencodecallbacks)                               \
    X(457, GetCallChain, "MgErr(VIDataSpace*, UHandle* chain, int32_t* count, int32_t* length)", callchain) \
    X(458, BuildErrorCluster, "MgErr(void* cluster, int32_t, int32_t, int32_t kind, const void*, VIDataSpace*)", \
      callchain)                                                                              \
    X(459, SetPrimError, "MgErr(void* cluster, int32_t, int32_t, int32_t primitive, VIDataSpace*)", callchain) \
    X(460, SetPrimErrorWithArg, "MgErr(void* cluster, int32_t, int32_t, int32_t, int32_t arg, VIDataSpace*)", \
      callchain)                                                                              \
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
    X(549, DateStringNode, "void(LStrHandle*, uint32_t secs, int32_t format)", fileiosys)     \
    X(550, TimeStringNode, "void(LStrHandle*, uint32_t secs, int32_t format)", fileiosys)     \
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
    X(588, IsKpzTag, "int32_t(LStrHandle)", tag)                                              \
    X(589, WIsAtRootLevel, "Bool32(void)", mainloop)                                          \
    X(591, RandomGen, "void(double*)", support)                                               \
    X(596, PlaceholderSlotNothing, "void(void)", placeholderslots)                            \
    X(597, PlaceholderSlotNothing, "void(void)", placeholderslots)                            \
    X(598, PlaceholderSlotNotSupported, "MgErr(void)", placeholderslots)                      \
    X(599, RTMenuPrimError, "MgErr(void* errorCluster, int32_t primitive, VIDataSpace*)", rtmenu) \
    X(600, RTMenuPrimNotAvailable, "int32_t(void)", rtmenu)                               \
    X(601, RTMenuPrimNotAvailable, "int32_t(void)", rtmenu)                               \
    X(602, RTMenuPrimNotAvailable, "int32_t(void)", rtmenu)                               \
    X(603, RTMenuPrimNotAvailable, "int32_t(void)", rtmenu)                               \
    X(604, RTMenuPrimNotAvailable, "int32_t(void)", rtmenu)                               \
    X(605, RTMenuPrimNotAvailable, "int32_t(void)", rtmenu)                               \
    X(606, RTMenuPrimNothing, "int32_t(void)", rtmenu)                                    \
    X(607, RTMenuPrimNotAvailable, "int32_t(void)", rtmenu)                               \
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
    X(633, ErrClusterFromContext, "MgErr(void* cluster, int32_t, int32_t, uint32_t, void*)",      \
      callchain)                                                                              \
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
    X(651, InitRelaunchData, "int32_t(RelaunchData*, QElement*, uint32_t key, uint32_t refnum, uint32_t passOn)", synchrec)\
    X(652, LockRelaunchData, "int32_t(RelaunchData*)", synchrec)                              \
    X(653, UnlockRelaunchData, "int32_t(RelaunchData*)", synchrec)                            \
    X(654, DisposeRelaunchData, "int32_t(RelaunchData*)", synchrec)                           \
    X(655, ObtainNotifier, "MgErr(LStrHandle, QvVariant* type, uint32_t create, uint8_t* created, uint32_t* refnum)", mechfactorycwrap)\
    X(656, ReleaseNotifier, "MgErr(uint32_t refnum, uint32_t force, UHandle* elements, LStrHandle* name)", mechfactorycwrap)\
    X(657, GetNotifierStatus, "MgErr(uint32_t refnum, LStrHandle* name, int32_t* waiting, UHandle* elements)", mechfactorycwrap)\
    X(658, SendNotification, "MgErr(uint32_t refnum, QvVariant*)", mechfactorycwrap)                \
    X(659, GetNotifierSequence, "MgErr(uint32_t refnum, uint32_t* number)", mechfactorycwrap)    \
    X(660, WaitOnNotification, "MgErr(uint32_t refnum, QvVariant** value, uint32_t key, RelaunchData*, uint32_t ignorePrevious, uint32_t* lastSeen, uint8_t* retry)", mechfactorycwrap)\
    X(661, WaitOnNotificationMultiple, "MgErr(uint32_t refnum, void** variants, int32_t n, int32_t i, int32_t* collected, uint32_t key, UHandle* array, RelaunchData*, uint32_t ignorePrevious, uint32_t* lastSeen, UHandle* refnumsOut, UHandle* scratch, uint8_t* retry)", mechfactorycwrap)\
    X(662, CancelNotification, "MgErr(uint32_t refnum, UHandle* elements)", mechfactorycwrap)   \
    X(663, CancelNotifierWait, "MgErr(RelaunchData*)", mechfactorycwrap)                      \
    X(664, CancelNotifierWaitByRefnum, "MgErr(uint32_t refnum, uint32_t key)", mechfactorycwrap)\
    X(665, ExtractSingleElement, "MgErr(TD** base, int32_t arrayOffset, UHandle* slot, int32_t elemOffset, void* dst)", mechfactorycwrap)\
    X(666, ObtainQueue, "MgErr(LStrHandle, QvVariant* type, uint32_t create, uint8_t* created, uint32_t* refnum, int32_t capacity)", mechfactorycwrap)\
    X(667, ReleaseQueue, "MgErr(uint32_t refnum, uint32_t force, UHandle* elements, LStrHandle* name)", mechfactorycwrap)\
    X(668, GetQueueStatus, "MgErr(uint32_t refnum, LStrHandle* name, int32_t* readers, int32_t* writers, int32_t* count, UHandle* elements, uint32_t returnElements)", mechfactorycwrap)\
    X(669, EnqueueElement, "MgErr(uint32_t refnum, QvVariant*, uint32_t key, RelaunchData*, uint8_t* retry)", mechfactorycwrap)\
    X(670, EnqueueElementAtFront, "MgErr(uint32_t refnum, QvVariant*, uint32_t key, RelaunchData*, uint8_t* retry)", mechfactorycwrap)\
    X(671, DequeueElement, "MgErr(uint32_t refnum, QvVariant** value, uint32_t key, RelaunchData*, uint8_t* retry)", mechfactorycwrap)\
    X(672, PreviewQueueElement, "MgErr(uint32_t refnum, QvVariant** value, uint32_t key, RelaunchData*, uint8_t* retry)", mechfactorycwrap)\
    X(673, FlushQueue, "MgErr(uint32_t refnum, UHandle* elements)", mechfactorycwrap)          \
    X(674, CancelQueueWait, "MgErr(RelaunchData*)", mechfactorycwrap)                         \
    X(675, CancelQueueEnqueueWait, "MgErr(RelaunchData*)", mechfactorycwrap)                  \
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
