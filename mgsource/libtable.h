// The library table and the engine's only way to load a library
// (PharLapLoadLibrary): images held in memory and images fetched from the
// host become memory files of the table for the length of one load, and
// the loader reads every library through the six file functions here, which
// serve a memory file first, then the board's file system (with a search
// along "PATH"), and last the host.
#pragma once
#include "mgsource/mgtypes.h"
#include "platform/loader.h"

constexpr int32_t kDllNameMax = 260;
constexpr int32_t kDllTableGrowth = 8;

enum DllEntryState : int32_t {
    kDllFree = 0,
    kDllReserved = 1,      // made by DllTableAdd, no image yet
    kDllWaitingHost = 2,   // requested from the host
    kDllInMemory = 3,      // image in memory: a memory file
    kDllHostFailed = 6,    // the host did not deliver
};

struct DllTableEntry {
    int32_t state;
    char name[kDllNameMax + 1];  // as asked for
    char path[kDllNameMax + 1];  // the file name the loader sees
    uint8_t* image;              // AZ pointer block, or null
    uint32_t size;
    uint32_t position;
    int32_t attributes;  // -1 none; 0x80 for given images; the host's word for fetched ones
};
static_assert(offsetof(DllTableEntry, name) == 4 && offsetof(DllTableEntry, path) == 265 &&
              offsetof(DllTableEntry, image) == 528 && offsetof(DllTableEntry, size) == 532 &&
              offsetof(DllTableEntry, position) == 536 && offsetof(DllTableEntry, attributes) == 540);
static_assert(sizeof(DllTableEntry) == 544);

struct DllTable {
    int32_t count;
    int32_t capacity;
    DllTableEntry entries[1];
};
static_assert(offsetof(DllTable, entries) == 8);

// The host's reply to a library request (the payload of kOpDLLImage),
// native byte order; the image follows the fixed part.
struct DllImageMsg {
    char fullName[256];
    char targetFile[256];
    int32_t size;  // 0 or less: the host does not have the library
    int32_t attributes;
    uint8_t image[1];
};
static_assert(offsetof(DllImageMsg, targetFile) == 256 && offsetof(DllImageMsg, size) == 512 &&
              offsetof(DllImageMsg, attributes) == 516 && offsetof(DllImageMsg, image) == 520);
constexpr uint32_t kDllImageMsgHead = 520;

extern "C" {
HMODULE PharLapLoadLibrary(const char* name, const void* image, uint32_t size);
MgErr InitDllTable(void);
void DllTableReset(void);
int32_t DllTableAdd(const char* name, const char* path, const void* image, uint32_t size);
HANDLE FetchDLLFromHost(const char* name);
// Stores an image that the host sent for a waiting entry. length is the
// payload's length: a reply whose names are not terminated or whose image
// is longer than the payload is refused (false) and changes nothing.
Bool32 ReceiveDllImage(const DllImageMsg* msg, uint32_t length);

HANDLE WINAPI DllLoaderOpen(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                            HANDLE templateFile);
BOOL WINAPI DllLoaderRead(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead, void* overlapped);
DWORD WINAPI DllLoaderSeek(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
DWORD WINAPI DllLoaderFullPath(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
DWORD WINAPI DllLoaderAttributes(LPCSTR name);
BOOL WINAPI DllLoaderClose(HANDLE file);

const char* FileNamePart(const char* path);
void ShortFileName(char* destination, const char* name);
Bool32 SearchPathForFile(const char* name, char* buffer, int32_t bufferSize);
}

// Whether a DllImageMsg payload of length bytes is whole: both names end
// within their fields and the image (when size > 0) lies within the payload.
bool DllImageMsgValid(const void* payload, uint32_t length);

// For tests: the table's entry count (0 without a table), whether a load is
// in progress, and a reset of the temporary-name counter and search memory.
int32_t DllTableCount();
Bool32 DllLoadInProgress();
void LibTableResetForTest();
