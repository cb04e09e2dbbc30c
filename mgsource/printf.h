// Formatted printing: the manager layer's own printf engine (SPrintfv) and
// its front ends into C buffers, short strings, long-string handles, handles
// holding C strings and open files.
//
// The directives are C's, narrowed and extended: integers and floats go
// through the number-text conversion (so any numeric kind prints, chosen by
// a kind prefix such as "%{uB}d", which passes the value's address), "%p" is
// a short string, "%P" a long string, "%H" a long-string handle, "%q"/"%Q" a
// point, "%r"/"%R" a rectangle, "%z" a path; "%,;" sets the decimal point
// for the rest of the call and "%;" restores the global one; a backslash in
// the format starts an escape (backslash-n writes CR LF); "%2$s" names a
// parameter (1 to 10). The C library's printf never sees these formats.
#pragma once
#include <cstdarg>

#include "mgsource/mgtypes.h"
#include "mgsource/numkind.h"

// A path: an AZ handle of {i16 type, i16 count, names}.
// An open file is the operating system's file handle itself; 0 means none.

extern "C" {

// The engine. Formats at most size bytes into buf and returns the number
// written; with a null buf only measures and returns the number that would
// be written. Never writes a NUL. The format is fmtLen bytes (a NUL in it is
// an ordinary character).
int32_t SPrintfv(CStr buf, int32_t size, ConstCStr fmt, int32_t fmtLen, va_list args);

// Front ends for callers. SPrintf and SPrintfp take no size: the caller's
// buffer must hold the whole text and its NUL. Engine code uses the sized
// forms below instead.
int32_t SPrintf(CStr buf, ConstCStr fmt, ...);              // NUL after; null buf measures
int32_t SNPrintf(CStr buf, int32_t size, ConstCStr fmt, ...);  // at most size bytes, no NUL
int32_t SPrintfp(CStr buf, ConstPStr fmt, ...);             // short-string format; null buf measures
int32_t PPrintf(PStr out, ConstCStr fmt, ...);              // at most 255 bytes, length byte set
int32_t PPrintfp(PStr out, ConstPStr fmt, ...);
// Sets the handle's size to length + 4 and its count; 0, or the resize error
// with the handle unchanged (1 for a null handle).
MgErr LStrPrintf(LStrHandle h, ConstCStr fmt, ...);
// A C string in an AZ handle: a null h gets a new handle (null when that
// fails); when an existing one cannot be resized it comes back untouched.
UHandle HPrintf(UHandle h, ConstCStr fmt, ...);
// Writes the text to the file; its length, or -1 when the block for it
// cannot be had or the file took fewer bytes.
int32_t FPrintf(FileRefnum f, ConstCStr fmt, ...);

// Sized forms of SPrintf: at most size - 1 bytes and a NUL (nothing when
// size is 0 or less); the bytes written, without the NUL. A null buf
// measures, as SPrintf does.
int32_t SPrintfSized(CStr buf, int32_t size, ConstCStr fmt, ...);
int32_t SPrintfvSized(CStr buf, int32_t size, ConstCStr fmt, va_list args);
// PPrintf with an argument list.
int32_t PPrintfv(PStr out, ConstCStr fmt, va_list args);

// Shared with the format-into-string and scan-from-string engines.
// One character at *text, a backslash escape read as such (backslash-4-1 is
// 'A', backslash-n 10, backslash-s a blank); *text is left after it.
uint8_t ParseEscChar(ConstCStr* text, ConstCStr end);
// A decimal-point directive after a '%': ";" (the global decimal point) or a
// punctuation character (escapes allowed) followed by ';'. 1 with *out set
// and *text past the ';', else 0 with *text unchanged.
int32_t ParseDecPtSpec(ConstCStr* text, ConstCStr end, uint8_t* out);
// Whether a value's fixed-point text stays within about maximum characters
// (the %f test); true for a null address.
Bool32 FixedFormatFits(NumKind kind, const void* value, int32_t maximum);

}  // extern "C"

