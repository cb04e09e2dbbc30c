// External code: libraries (DLLs) that VIs name and code resources, blocks
// of machine code from a resource of a VI or a driver file. A code resource
// is either a relocatable "MQ" image, copied into an executable block and
// relocated here, or a whole library image, loaded from memory through the
// library table and asked for its code header.
#pragma once
#include "mgsource/mgtypes.h"
#include "platform/loader.h"

// The first bytes of external code, shared with the code itself: u32 words.
struct ExtCodeHeader {
    uint32_t word0;        // cleared for relocatable code of versions 2 and 3
    uint32_t word4;        // likewise
    uint32_t word8;
    uint32_t version;      // 2, 3 or 4
    uint32_t entry;        // relocatable code of versions 2 and 3: the entry address
    uint32_t word20;
    uint32_t word24;       // cleared
    uint32_t module;       // the library holding the code; 0 for relocatable code
    uint32_t word32;       // cleared
    uint32_t compatTable;  // the compatibility export table given by the caller
    uint32_t self;         // relocatable: block + entry offset; library: the header itself
};
static_assert(sizeof(ExtCodeHeader) == 44);
static_assert(offsetof(ExtCodeHeader, version) == 12 && offsetof(ExtCodeHeader, entry) == 16 &&
              offsetof(ExtCodeHeader, word24) == 24 && offsetof(ExtCodeHeader, module) == 28 &&
              offsetof(ExtCodeHeader, word32) == 32 && offsetof(ExtCodeHeader, compatTable) == 36 &&
              offsetof(ExtCodeHeader, self) == 40);

// The header of a relocatable image ("MQ"), little-endian.
#pragma pack(push, 1)
struct MQImageHeader {
    uint8_t signature[2];   // "MQ"
    uint16_t lastPageBytes;  // bytes used in the last 512-byte page; 0: full
    int16_t pages;           // 512-byte pages of the file image
    int16_t relocCount;      // 0 or less: none
    int16_t headerParas;     // header size in 16-byte paragraphs
    int16_t extraPages;      // zero-filled 4096-byte pages after the image
    uint8_t unread12[8];
    uint32_t entryOffset;    // from the first byte after the header
    int16_t relocOffset;     // relocation table, from the start of the image
};
#pragma pack(pop)
static_assert(sizeof(MQImageHeader) == 26);
static_assert(offsetof(MQImageHeader, lastPageBytes) == 2 && offsetof(MQImageHeader, pages) == 4 &&
              offsetof(MQImageHeader, relocCount) == 6 && offsetof(MQImageHeader, headerParas) == 8 &&
              offsetof(MQImageHeader, extraPages) == 10 && offsetof(MQImageHeader, entryOffset) == 20 &&
              offsetof(MQImageHeader, relocOffset) == 24);

constexpr uint32_t kRelocWide = 0x80000000u;  // the 32-bit word gets the block address

extern "C" {
MgErr ExtCodeInit(void);
MgErr LoadCodeResource(UHandle code, ExtCodeHeader** out, ConstPStr name, void* compatTable);
void UnloadCodeResource(ExtCodeHeader* header);
MgErr LoadExternalLib(const char* name, HMODULE* module, char* errorText);
MgErr LoadExternalFunc(const char* name, HMODULE* module, void** function);
void UnloadExternalLib(HMODULE module);
void PassEngineModule(HMODULE library);
}

// The compatibility export table's address, handed to every code resource
// and library; the compiled-code callback set-up publishes it and clears it
// at shutdown (0 until then).
void ExtCodeSetCompatTable(void* table);
void* ExtCodeCompatTable();
