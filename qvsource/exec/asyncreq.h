// Asynchronous requests: the operations that compiled code starts through
// callback slot 427 and that finish on the main thread (the file dialog,
// the message dialogs, the datalog-conversion question, the VI-server
// nodes, the remote-panel requests). A request remembers which VI, data
// space and run asked, so that nothing is run for, fired at or written into
// a clump that has gone. Requests are recycled through a 32-slot ring.
// This file owns the request record, the ring, the kind table and the
// completion routines of kinds 0, 1, 2, 8 and 13.
#pragma once
#include "mgsource/eventq.h"
#include "mgsource/mgtypes.h"
#include "mgsource/occur.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/execlayout.h"

struct AsyncNode;
typedef int32_t (*AsyncRoutine)(AsyncNode* node);

// A relocatable AZ handle of seven words.
struct AsyncRequest {
    AsyncRoutine routine;   // of the request's kind: 0 finished, else going on elsewhere
    AsyncNode* node;        // in the VI's data space
    Occurrence occurrence;  // fired when the operation has finished
    VIHandle vi;            // owner of the data space at creation; 0 when it named none
    DSHandle dataSpace;
    uint32_t runNumber;     // the data space's run counter at creation
    uint32_t* runCounter;   // 0: the run is not checked
};
typedef AsyncRequest** AsyncRequestHandle;
static_assert(sizeof(AsyncRequest) == 28);
static_assert(offsetof(AsyncRequest, routine) == 0 && offsetof(AsyncRequest, node) == 4 &&
              offsetof(AsyncRequest, occurrence) == 8 && offsetof(AsyncRequest, vi) == 12 &&
              offsetof(AsyncRequest, dataSpace) == 16 && offsetof(AsyncRequest, runNumber) == 20 &&
              offsetof(AsyncRequest, runCounter) == 24);

// Records compiled code lays out in its data space, with no gaps.
#pragma pack(push, 1)
struct AsyncNode {
    Occurrence occurrence;  // fired when the request finishes
    OccurHdlr wakeHandler;  // schedules the waiting QE when the occurrence fires
    QElement* waitingQE;
    AsyncRequestHandle request;  // written by StartAsyncRequest, never cleared
};
// Kind 1.
struct AsyncOneButtonNode {
    AsyncNode head;
    void* reply;  // the pending host reply object while a host answers
    LStrHandle message;
    LStrHandle button;  // may be null
};
// Kind 2.
struct AsyncTwoButtonNode {
    AsyncNode head;
    void* reply;
    LStrHandle message;
    LStrHandle button1;  // may be null
    LStrHandle button2;  // may be null
    uint8_t* answer;     // 1 when the first button was chosen, else 0; may be null
};
// Kind 8.
struct AsyncConvertNode {
    AsyncNode head;
    void* reply;
    LStrHandle fileName;  // inserted into the question
    uint32_t mustBeZero;
    int32_t answer;  // non-zero: convert
};
// Kinds 0 and 13.
struct AsyncFileDialogNode {
    AsyncNode head;
    Path startPath;   // may be null
    Path resultPath;  // written (kind 13)
    LStrHandle prompt;
    LStrHandle defaultName;
    TD** recordType;  // of wanted datalog files, or null
    int32_t recordOffset;
    LStrHandle pattern;
    uint16_t dialogType;  // 0..8
    uint8_t exists;       // written: the chosen file exists
    int32_t error;        // written
    uint8_t byTypeTable;  // select files through the type table
    int32_t mode;         // 0 open an existing file, 2 create a new one, other any
};
#pragma pack(pop)
static_assert(sizeof(AsyncNode) == 16);
static_assert(offsetof(AsyncNode, occurrence) == 0 && offsetof(AsyncNode, wakeHandler) == 4 &&
              offsetof(AsyncNode, waitingQE) == 8 && offsetof(AsyncNode, request) == 12);
static_assert(sizeof(AsyncOneButtonNode) == 28);
static_assert(offsetof(AsyncOneButtonNode, reply) == 16 && offsetof(AsyncOneButtonNode, message) == 20 &&
              offsetof(AsyncOneButtonNode, button) == 24);
static_assert(sizeof(AsyncTwoButtonNode) == 36);
static_assert(offsetof(AsyncTwoButtonNode, reply) == 16 && offsetof(AsyncTwoButtonNode, message) == 20 &&
              offsetof(AsyncTwoButtonNode, button1) == 24 && offsetof(AsyncTwoButtonNode, button2) == 28 &&
              offsetof(AsyncTwoButtonNode, answer) == 32);
static_assert(sizeof(AsyncConvertNode) == 32);
static_assert(offsetof(AsyncConvertNode, reply) == 16 && offsetof(AsyncConvertNode, fileName) == 20 &&
              offsetof(AsyncConvertNode, mustBeZero) == 24 && offsetof(AsyncConvertNode, answer) == 28);
static_assert(sizeof(AsyncFileDialogNode) == 56);
static_assert(offsetof(AsyncFileDialogNode, startPath) == 16 && offsetof(AsyncFileDialogNode, resultPath) == 20 &&
              offsetof(AsyncFileDialogNode, prompt) == 24 && offsetof(AsyncFileDialogNode, defaultName) == 28 &&
              offsetof(AsyncFileDialogNode, recordType) == 32 && offsetof(AsyncFileDialogNode, recordOffset) == 36 &&
              offsetof(AsyncFileDialogNode, pattern) == 40 && offsetof(AsyncFileDialogNode, dialogType) == 44 &&
              offsetof(AsyncFileDialogNode, exists) == 46 && offsetof(AsyncFileDialogNode, error) == 47 &&
              offsetof(AsyncFileDialogNode, byTypeTable) == 51 && offsetof(AsyncFileDialogNode, mode) == 52);

// Request kinds.
enum : int32_t {
    kAsyncFileDialog = 0,
    kAsyncOneButton = 1,
    kAsyncTwoButton = 2,
    kAsyncConvertDatalog = 8,
    kAsyncPathDialog = 13,
    kAsyncKindCount = 18,
};
// StartAsyncRequest's mode: bit 31 always runs the routine later on the
// main thread; the rest is the event queue's posting mode.
constexpr uint32_t kAsyncRunLater = 0x80000000u;
constexpr int32_t kAsyncCacheSlots = 32;
// The engine resource file's list of the conversion question (8) and its
// button (12).
constexpr int32_t kAsyncConvertList = 701;
constexpr int32_t kAsyncConvertQuestion = 8;
constexpr int32_t kAsyncConvertButton = 12;
constexpr char kSilentDatalogConvertKey[] = "silentDatalogConvert";

// The record type a file-dialog node names (its handle and an offset).
struct DatalogTypeRef {
    TD** type;
    int32_t offset;
};
static_assert(sizeof(DatalogTypeRef) == 8 && offsetof(DatalogTypeRef, offset) == 4);

extern "C" {

// Callback slot 427: 0 when the operation finished on this thread and the
// clump goes on; otherwise the clump yields until its QE is scheduled
// again.
int32_t StartAsyncRequest(VIDataSpace* ds, AsyncNode* node, int32_t kind, uint32_t mode);
// On the main thread: the routine when the request is current (a non-zero
// answer leaves the request with whoever finishes it), then the firing,
// then the release. Also deferred request 3, posted by libraries: a word
// that is no live request is reported and left alone.
int32_t CompleteAsyncRequest(uint32_t request);
Bool32 AsyncRequestIsCurrent(AsyncRequestHandle r);
AsyncRequestHandle NewAsyncRequest(AsyncNode* node, int32_t kind, Occurrence occ, uint32_t* runCounter,
                                   uint32_t runNumber, DSHandle dataSpace);
// A zeroed request or null; the ring when it holds one.
AsyncRequestHandle TakeAsyncRequest(void);
// Into the ring, or disposed when the ring is full.
void ReleaseAsyncRequest(AsyncRequestHandle r);
// 1: the mutex and 32 new requests (2 when one cannot be made); 0: every
// cached request and the mutex disposed (the first disposal error).
MgErr SetupAsyncRequestCache(int32_t on);

// The completion routines of this file's kinds.
int32_t FileDialogRequest(AsyncNode* node);
int32_t OneButtonRequest(AsyncNode* node);
int32_t TwoButtonRequest(AsyncNode* node);
int32_t ConvertDatalogPrompt(AsyncNode* node);
int32_t PathDialogRequest(AsyncNode* node);
// The file dialog's filter: 1 only for a datalog file of exactly the type.
Bool32 DatalogTypeFilter(Path path, const DatalogTypeRef* type);

}  // extern "C"

// The data-space flush's part: true for a posted completion of a request
// of that data space (its handle), whose request is released, so that it
// never runs after the data space has gone.
bool FlushAsyncRequestEvent(const WEventRec* e, uint32_t dataSpaceHandle);
