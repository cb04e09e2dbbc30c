// The kernel's file mappings: a read-only view of a whole file in memory,
// over the open files of platform/files.h. A view stays valid after its
// mapping handle is closed, until UnmapViewOfFile.
#pragma once
#include "platform/win32.h"

#define PAGE_READONLY 0x02u
#define FILE_MAP_READ 0x0004u
#define ERROR_FILE_INVALID 1006u
#define ERROR_INVALID_ADDRESS 487u
#define ERROR_MAPPED_ALIGNMENT 1132u

extern "C" {
// Only unnamed read-only mappings (PAGE_READONLY) of a non-empty file; a
// maximum size of 0 is the file's size.
HANDLE WINAPI CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD maxSizeHigh, DWORD maxSizeLow,
                                 LPCSTR name);
// FILE_MAP_READ only; the offset is a multiple of 64 KiB and a byte count
// of 0 maps to the end of the mapping.
LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, DWORD bytes);
BOOL WINAPI UnmapViewOfFile(LPCVOID base);
}
