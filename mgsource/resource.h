// Resource files: typed, numbered blocks of data in one file (or in an
// image of one held in memory), reached through a refnum of the
// resource-file jar. A resource is named by a four-character type and a
// 32-bit id and may carry a name; loaded resources are AZ handles owned by
// the file's map until they are released, detached or the file is closed.
#pragma once
#include "mgsource/filemgr.h"
#include "mgsource/mgtypes.h"

typedef uint32_t RsrcRefnum;  // a cookie of the resource-file jar; 0 is none
typedef uint32_t ResType;     // four characters in reading order (MemTag)

// Open modes.
enum : int32_t { kRsrcReadWrite = 0, kRsrcReadOnly = 1 };
// Image kinds of ROpenFileEx: a detached resource handle, an expanded image.
enum : int32_t { kRsrcImageResource = 1, kRsrcImageExpanded = 3 };
// Map attribute bits.
enum : uint32_t { kMapChanged = 0x20, kMapReadOnly = 0x80 };
// Resource attribute bits.
enum : uint32_t { kResChanged = 2, kResProtected = 8 };

// The unique-id search stops here.
constexpr int32_t kRsrcMaxUniqueID = 134217727;
constexpr int32_t kRsrcFirstUniqueID = 128;

// ---- the file format; every number big-endian in the file ----

// At offset 0, or at the start of an embedded resource file.
struct RsrcHeader {
    uint8_t magic[4];    // "RSRC"
    uint8_t lineEnd[2];  // CR LF; required from version 3 on
    uint16_t version;    // 2, or 3 and more; written as 3
    uint32_t fileType;
    uint32_t creator;
    uint32_t mapOffset;
    uint32_t mapSize;  // 0: no map; 32 or less: no resources
    uint32_t dataOffset;
    uint32_t dataSize;
};
static_assert(sizeof(RsrcHeader) == 32);
static_assert(offsetof(RsrcHeader, magic) == 0 && offsetof(RsrcHeader, lineEnd) == 4 &&
              offsetof(RsrcHeader, version) == 6 && offsetof(RsrcHeader, fileType) == 8 &&
              offsetof(RsrcHeader, creator) == 12 && offsetof(RsrcHeader, mapOffset) == 16 &&
              offsetof(RsrcHeader, mapSize) == 20 && offsetof(RsrcHeader, dataOffset) == 24 &&
              offsetof(RsrcHeader, dataSize) == 28);

// The map's head, at the map offset.
struct RsrcMapHead {
    RsrcHeader header;  // copy of the file's header
    uint32_t reserved;
    uint32_t refnum;          // the writer stores the open file's refnum
    uint32_t attrs;           // map attribute bits
    uint32_t typeListOffset;  // from the start of the map
    uint32_t nameListOffset;  // from the start of the map; 0 when no names
};
static_assert(sizeof(RsrcMapHead) == 52);
static_assert(offsetof(RsrcMapHead, header) == 0 && offsetof(RsrcMapHead, reserved) == 32 &&
              offsetof(RsrcMapHead, refnum) == 36 && offsetof(RsrcMapHead, attrs) == 40 &&
              offsetof(RsrcMapHead, typeListOffset) == 44 && offsetof(RsrcMapHead, nameListOffset) == 48);

// The type list is a u32 holding the number of types minus 1, then these.
struct RsrcTypeEntry {
    uint32_t type;
    uint32_t countMinus1;    // references of the type, minus 1
    uint32_t refListOffset;  // from the start of the type list
};
static_assert(sizeof(RsrcTypeEntry) == 12);
static_assert(offsetof(RsrcTypeEntry, type) == 0 && offsetof(RsrcTypeEntry, countMinus1) == 4 &&
              offsetof(RsrcTypeEntry, refListOffset) == 8);

// A reference; each type's references are sorted by id (signed).
struct RsrcRef {
    int32_t id;
    int32_t nameOffset;  // into the name list; -1 for none
    uint32_t attrs;      // resource attribute bits
    uint32_t dataOffset;  // from the start of the data section
    uint32_t handle;      // the loaded handle in memory; cleared on reading
};
static_assert(sizeof(RsrcRef) == 20);
static_assert(offsetof(RsrcRef, id) == 0 && offsetof(RsrcRef, nameOffset) == 4 && offsetof(RsrcRef, attrs) == 8 &&
              offsetof(RsrcRef, dataOffset) == 12 && offsetof(RsrcRef, handle) == 16);

// ---- in memory ----

// The jar's record of an open resource file.
struct RsrcFileRec {
    int32_t kind;        // always 1, a file
    FileRefnum file;     // 0 for an image in memory
    UHandle mapHandle;   // 0 when an image's map is used in place
    uint8_t* map;        // the map's data, renewed after every change
    void* view;          // base of the memory view, or the image handle
    uint8_t* dataBase;   // the data section in memory; 0 when read from the file
    int32_t size;        // bytes of the file or image
    int32_t imageKind;   // 0 for a file
};
static_assert(sizeof(RsrcFileRec) == 32);
static_assert(offsetof(RsrcFileRec, kind) == 0 && offsetof(RsrcFileRec, file) == 4 &&
              offsetof(RsrcFileRec, mapHandle) == 8 && offsetof(RsrcFileRec, map) == 12 &&
              offsetof(RsrcFileRec, view) == 16 && offsetof(RsrcFileRec, dataBase) == 20 &&
              offsetof(RsrcFileRec, size) == 24 && offsetof(RsrcFileRec, imageKind) == 28);

extern "C" {

// ---- start-up and shutdown ----
MgErr RInit(void);
MgErr RExit(void);  // files still open are not closed

// ---- files ----
MgErr ROpenFile(Path path, int32_t mode, RsrcRefnum* refnum, ResType* type, ResType* creator);
MgErr ROpenFileEx(FileRefnum fd, int32_t mode, RsrcRefnum* refnum, ResType* type, ResType* creator, UHandle image,
                  int32_t imageKind);
MgErr ROpenFileOrApp(Path path, int32_t mode, RsrcRefnum* refnum);
MgErr RCreateFile(Path path, Bool32 replace, ResType creator, ResType type, int32_t permissions);
MgErr RProbeFileType(Path path, ResType* type, ResType* creator);
MgErr RUpdateFile(RsrcRefnum refnum);
MgErr RCloseFile(RsrcRefnum refnum);
MgErr RGetModDate(Path path, RsrcRefnum refnum, uint32_t* date, int32_t* readOnly);

// ---- getting resources; the handles belong to the map ----
MgErr RGet(RsrcRefnum refnum, ResType type, int32_t id, UHandle* h);
MgErr RGetNamed(RsrcRefnum refnum, ResType type, ConstPStr name, UHandle* h);
MgErr RGetInd(RsrcRefnum refnum, ResType type, int32_t index, UHandle* h);
MgErr RGetString(RsrcRefnum refnum, int32_t id, UHandle* h);
MgErr RGetIndString(RsrcRefnum refnum, PStr out, int32_t id, int32_t index);
MgErr RGetIndStringPtr(RsrcRefnum refnum, PStr* out, int32_t id, int32_t index, ResType type);
MgErr RGetPath(RsrcRefnum refnum, ResType type, int32_t id, Path* path);

// ---- counting and ids ----
MgErr RCount(RsrcRefnum refnum, ResType type, int32_t* count);
MgErr RCountTypes(RsrcRefnum refnum, int32_t* count);
MgErr RGetIndType(RsrcRefnum refnum, ResType* type, int32_t index);
int32_t RUniqueID(RsrcRefnum refnum, ResType type);

// ---- operations on a loaded resource, found by its handle ----
MgErr RGetInfo(UHandle h, int32_t* id, ResType* type, PStr name);
MgErr RGetAttrs(UHandle h, uint32_t* attrs);
MgErr RSetAttrs(UHandle h, uint32_t attrs);
MgErr RChanged(UHandle h);
MgErr RSize(UHandle h, int32_t* size);
MgErr RLoad(UHandle h);
MgErr RWrite(UHandle h);
MgErr RRelease(UHandle h);
MgErr RDetach(UHandle h);
MgErr RAdd(UHandle h, RsrcRefnum refnum, ResType type, int32_t id, ConstPStr name);
MgErr RRemove(UHandle h, RsrcRefnum refnum);

}  // extern "C"

// Closes a file without writing anything back, for a caller that removes
// the file afterwards (resource-file editing after a failed save).
MgErr RDiscardFile(RsrcRefnum refnum);
