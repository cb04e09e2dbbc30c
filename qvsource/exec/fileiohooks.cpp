// Stand-ins of the datalog files, VI libraries and the
// other refnum registries for the file primitives (fileiohooks.h).
#include "qvsource/exec/fileiohooks.h"

#include "qvsource/exec/mechfactory.h"
#include "qvsource/exec/rtmenu.h"

namespace {

Bool32 NoRefnum(uint32_t) { return 0; }

}  // namespace

// Network connections, VI-server references and objects, data publishing
// and VISA sessions hold no refnum yet; run-time menus, notifiers and
// queues answer for themselves.
const RefnumRegistries kRefnumRegistries = {
    NoRefnum, NoRefnum, NoRefnum, NoRefnum, NoRefnum, RTMenuIsRefnum, NoRefnum, NoRefnum, NotifierRefnumIsValid,
    QueueRefnumIsValid,
};

MgErr CheckDatalogHeader(FileRefnum, int32_t* mismatch, const TD*, uint32_t* version, int32_t* changed) {
    if (mismatch) *mismatch = 1;
    if (version) *version = 0;
    if (changed) *changed = 0;
    return mgNotSupported;
}

Bool32 IsDatalogOfType(Path, const TD*) { return 0; }

MgErr ConvertDatalogFile(FileRefRec*, int32_t, int32_t) { return mgNotSupported; }

MgErr WriteDatalogHead(FileRefnum, const TD*) { return mgNotSupported; }

MgErr AppendDatalogRecords(FileRefRec*, const TD*, const void*, const TD*, int32_t*) { return mgNotSupported; }

MgErr ReadDatalog(FileRefRec*, const TD*, int32_t, int32_t, const int32_t*, int32_t*, void*, const TD*, int32_t) {
    return mgNotSupported;
}

MgErr DatalogSeek(FileRefRec*, const TD*, int32_t, int32_t, int32_t, int32_t*) { return mgNotSupported; }

MgErr DatalogSeekRecord(FileRefRec*, const TD*, int32_t, int32_t) { return mgNotSupported; }

MgErr DatalogRecordCount(FileRefRec*, int32_t* count) {
    if (count) *count = 0;
    return mgNotSupported;
}

