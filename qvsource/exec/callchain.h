// The call chain of the running VI and the error clusters whose source
// text names a primitive and that chain: what compiled code and the
// engine's primitives report errors with.
#pragma once
#include "mgsource/exporttab.h"
#include "mgsource/mgtypes.h"
#include "mgsource/resource.h"
#include "qvsource/exec/execlayout.h"

// An error cluster as compiled code lays it out: packed.
#pragma pack(push, 1)
struct ErrCluster {
    uint8_t status;     // 1 = error
    int32_t code;
    LStrHandle source;  // the source text
};
#pragma pack(pop)
static_assert(sizeof(ErrCluster) == 9 && offsetof(ErrCluster, code) == 1 && offsetof(ErrCluster, source) == 5);

// Source kinds of BuildErrorCluster; any other means no source.
constexpr int32_t kErrSourceLStr = 0x30;  // a long-string handle
constexpr int32_t kErrSourceCStr = 0x34;  // zero-terminated
constexpr int32_t kErrSourcePStr = 0x35;  // short string

// The engine resource file's list that holds the format of a source with
// a chain (string 1) and the word for a chain without a source (string 2).
constexpr int32_t kErrFormatList = 10008;

// A call chain: a 1-D array of string handles.
struct CallChainArray {
    int32_t count;
    LStrHandle names[1];
};

extern "C" {

// Exported: fills the existing array handle with the chain of the calling
// exec thread's current QE; 1 off exec threads or for a null handle.
int32_t CallChain(UHandle chain);
// Callback slot 457: one name per VI from the data space up to its
// top-level VI (a custom probe VI goes on with the QE it runs for, after
// "*** PROBE of signal #n"). 1 when an argument or the context is missing,
// off exec threads, or when the data space is not the current QE's; 2 when
// memory runs out.
MgErr GetCallChain(VIDataSpace* ds, UHandle* chain, int32_t* count, int32_t* totalLength);
// The names joined by "->" into *out (made when null).
MgErr CallChainText(int32_t count, const LStrHandle* names, LStrHandle* out);
// Callback slot 458: status, code and the source text with the data
// space's call chain (data space 0: none); 0 or 2.
MgErr BuildErrorCluster(void* cluster, int32_t status, int32_t code, int32_t kind, const void* source,
                        VIDataSpace* ds);
// Callback slots 459 and 460: the cluster with the primitive's name (and
// " (arg n)" for a positive argument index) as its source.
MgErr SetPrimError(void* cluster, int32_t status, int32_t code, int32_t primitive, VIDataSpace* ds);
MgErr SetPrimErrorWithArg(void* cluster, int32_t status, int32_t code, int32_t primitive, int32_t argument,
                          VIDataSpace* ds);
// A primitive's name from the file: kind 0 its data name ('DNm#', else its
// 'STR#' name), 1 its user name ('STR#'), 2 both; any other kind the
// empty string.
MgErr GetDiagramNameString(RsrcRefnum file, int32_t id, int32_t index, PStr out, int32_t kind);
// Callback slot 633: (cluster, status, code, a word not looked at,
// context) with the context's chain when it is a data space.
MgErr ErrClusterFromContext(void* cluster, int32_t status, int32_t code, uint32_t word, void* context);

}  // extern "C"

// Frees the names of a chain and the array.
void DisposeCallChain(UHandle chain);
// The format is read from the engine resource file once; tests that
// change the file read it again.
void CallChainForgetFormat();

// The exported entries.
extern const ExportSection kCallChainExports;
