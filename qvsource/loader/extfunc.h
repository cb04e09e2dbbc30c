// Links to the functions of external libraries (class "XFun") and to the
// libraries themselves ("XLib"). A data space's call slot references an
// XFun public; each XFun public owns one reference to its library's XLib
// public, and binding that reference looks the function up and writes its
// address into every calling slot. A library is loaded once per path,
// shared by its functions and unloaded with the last of them. The load,
// patch and unpatch methods are declared in linkmethods.h.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/loader/linkmethods.h"

// The XFun object: a cleared handle of two words, word 1 the function's
// address; 1 from the public's making until its library link binds, 0
// while it is unbound or the function is missing.
constexpr int32_t kXFunObjectSize = 8;
constexpr uint32_t kXFunNotYetBound = 1;
// The XLib object: a cleared handle of one word, the library's module.
constexpr int32_t kXLibObjectSize = 4;
// A data space's call slot: the address and a word cleared with it.
constexpr int32_t kXFunSlotSize = 8;
// ParseExtFuncName's out strings: a short string and a zero byte, with
// room for MapLibExtension to append ".dll".
constexpr int32_t kExtNameBufSize = 262;
// How deep XLibSearchFolder follows subfolders.
constexpr int32_t kXLibSearchDepth = 32;
// The prompt for a missing library: string 27 of this engine string list.
constexpr int32_t kMissingLibStrings = 11501;
constexpr int32_t kMissingLibPrompt = 27;

// Splits "library:function" and two more characters, the last the type
// letter. 1 for the letters E and F (*type then "C" or "D", the library's
// extension mapped); 0 for any other letter (both parts unmapped) and for
// a name without a colon at least four characters before its end (both
// parts empty). Buffers of kExtNameBufSize bytes.
Bool32 ParseExtFuncName(ConstPStr name, PStr library, PStr function, uint8_t* type);
// ".dll", ".so", ".sl", ".shlb" and ".*" (any case) become ".dll", another
// extension is kept, none gets ".dll" (when it still fits in 255).
void MapLibExtension(PStr name);
// 1 when the library is in the folder or (with subfolders) below it: the
// path then names it; 0 not found (the path as it was); 3, 4, 5 or 6 from
// the file-dialog filter. Folders met twice, shortcuts back to an ancestor
// and levels below kXLibSearchDepth are not searched.
int32_t XLibSearchFolder(Path folder, ConstPStr name, Bool32 withSubfolders);
// What becomes of an idle public: its object and path freed, the library
// unloaded (XLib), and the public unlinked (which lets an XFun's library go
// when no other function uses it).
void XFunDispose(int32_t pub);
void XLibDispose(int32_t pub);
