// Asynchronous requests (see asyncreq.h): slot 427, the completion on the
// main thread, the currency check, the ring of recycled requests, the kind
// table and the dialog routines.
#include "qvsource/exec/asyncreq.h"

#include <cstring>

#include "mgsource/config.h"
#include "mgsource/diag.h"
#include "mgsource/fileinfo.h"
#include "mgsource/mainloop.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/mgstring.h"
#include "mgsource/pathmgr.h"
#include "mgsource/printf.h"
#include "mgsource/resource.h"
#include "mgsource/threads.h"
#include "qvsource/desktopcalls.h"
#include "qvsource/exec/exec.h"
#include "qvsource/exec/datalog.h"
#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/fileio_int.h"
#include "qvsource/exec/fileiohooks.h"
#include "qvsource/exec/profhooks.h"
#include "qvsource/host/fpserver.h"
#include "qvsource/host/hostlink.h"
#include "qvsource/loader/instr.h"
#include "qvsource/loader/qvinit.h"

namespace {

// Carries out a node's dialogs and similar work as requests that finish at once or later on the
// main thread. StartAsyncRequest takes a request from the ring and fills it, then either calls its
// routine in RunAtOnce or posts it, and CompleteAsyncRequest runs the posted ones. A routine
// returns 0 when it is done, and nonzero when the work is handed on, in which case the request
// stays alive. Since a VI can stop or go away meanwhile, AsyncRequestIsCurrent decides whether a
// posted routine still runs, and the routines ask it before they store a dialog's outcome.
// Released requests are zeroed, so that an old event word naming one is recognised by LiveRequest.
constexpr int32_t kDefaultPosition = -32768;
constexpr int32_t kStringHandleText = 48;
constexpr int32_t kShortStringText = 53;
constexpr int32_t kDialogTypes = 9;
constexpr int32_t kModeNewFile = 2;
// The answers of the two-button alert that name a button.
constexpr int32_t kFirstButton = 1;
constexpr int32_t kSecondButton = 2;

// Events and host messages carry 32-bit words, so handles travel as words and LiveRequest turns
// them back. This relies on pointers of four bytes.
template <class T>
uint32_t WordOf(T* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// ---- the ring ----

struct AsyncRequestCache {
    ThMutex* mutex;  // null: no ring (before set-up, after shutdown)
    AsyncRequestHandle slots[kAsyncCacheSlots];
    // Starting points for the searches: TakeAsyncRequest looks upward from take and
    // ReleaseAsyncRequest downward from put, and each sets the other's start to the slot it used.
    int32_t take;
    int32_t put;
};
AsyncRequestCache gCache = {};

// The acquire pairs with the release store in SetupAsyncRequestCache, so a thread that sees the
// mutex also sees the slots filled before it.
ThMutex* CacheMutex() { return __atomic_load_n(&gCache.mutex, __ATOMIC_ACQUIRE); }

void Clear(AsyncRequestHandle r) { memset(*r, 0, sizeof(AsyncRequest)); }

// ---- the kind table ----

// The VI-server nodes (3-7, 9-12) and the remote-panel requests (14-17)
// finish at once until their components exist: nothing is written.
int32_t AsyncKindNotBuilt(AsyncNode*) { return 0; }

// Indexed by kind, so the order is fixed: 0, 1, 2, 8 and 13 have routines of their own.
// NewAsyncRequest checks the range before it looks here.
const AsyncRoutine kKindRoutines[kAsyncKindCount] = {
    FileDialogRequest, OneButtonRequest,  TwoButtonRequest,  AsyncKindNotBuilt,    AsyncKindNotBuilt,
    AsyncKindNotBuilt, AsyncKindNotBuilt, AsyncKindNotBuilt, ConvertDatalogPrompt, AsyncKindNotBuilt,
    AsyncKindNotBuilt, AsyncKindNotBuilt, AsyncKindNotBuilt, PathDialogRequest,    AsyncKindNotBuilt,
    AsyncKindNotBuilt, AsyncKindNotBuilt, AsyncKindNotBuilt,
};

// What a node of the kind holds when no request could be made: error 2 in
// the file dialogs, no choice in the questions.
void WriteNoRequestAnswer(AsyncNode* node, int32_t kind) {
    // A one-button dialog falls to the default, as it has no answer to write.
    switch (kind) {
        case kAsyncFileDialog:
        case kAsyncPathDialog: reinterpret_cast<AsyncFileDialogNode*>(node)->error = mFullErr; break;
        case kAsyncTwoButton:
            if (uint8_t* a = reinterpret_cast<AsyncTwoButtonNode*>(node)->answer) *a = 0;
            break;
        case kAsyncConvertDatalog: reinterpret_cast<AsyncConvertNode*>(node)->answer = 0; break;
        default: break;
    }
}

// ---- slot 427's steps ----

ExecContext* RunningContext(const QElement* qe) {
    // A context bound to the queue element wins over the one the calling thread is in.
    return qe && qe->boundContext ? qe->boundContext : GetCurrentEC();
}

// Also strips kAsyncRunLater from the mode, so that what PostCompletion hands to WPostCallback is
// the plain post mode.
bool RunsLater(const ExecContext* c, uint32_t* mode) {
    bool later = (*mode & kAsyncRunLater) != 0;
    *mode &= ~kAsyncRunLater;
    // Without a context, or in one whose row is not 0, the routine cannot run here, whatever the
    // mode says.
    if (!c || c->row != 0) return true;
    // A root-only request still runs at once when the caller is already at root level.
    return later || (*mode == kWPostRootOnly && !WIsAtRootLevel());
}

void ChargeTimeSoFar(const ExecContext* c, QElement* qe) {
    if (qe && c && __atomic_load_n(&c->profiling, __ATOMIC_RELAXED)) ProfStopQETimer(qe);
}

void ArmWakeHandler(AsyncNode* node) {
    if (node->wakeHandler) OnOccurrence(node->wakeHandler, 1);
}

void CompleteAsyncRequestEvent(uint32_t request, uint32_t, uint32_t, uint32_t) { CompleteAsyncRequest(request); }

// The routine on the main thread, later. A failed post has nothing to run:
// the node gets the no-request answer and the clump is woken.
int32_t PostCompletion(AsyncRequestHandle r, AsyncNode* node, int32_t kind, const ExecContext* c, QElement* qe,
                       uint32_t mode) {
    ChargeTimeSoFar(c, qe);
    // Armed before the post, because the main thread may run the routine and fire the occurrence
    // before this function returns.
    ArmWakeHandler(node);
    if (WPostCallback(CompleteAsyncRequestEvent, 0, static_cast<int32_t>(mode), WordOf(r), 0, 0, 0) != noErr) {
        // The release zeroes the request, so the answer and the occurrence below come from the
        // node.
        ReleaseAsyncRequest(r);
        WriteNoRequestAnswer(node, kind);
        if (node->occurrence) Occur(node->occurrence);
    }
    // Also the answer after a failed post: the caller waits either way, and the occurrence fired
    // above ends that wait.
    return 1;
}

int32_t RunAtOnce(AsyncRequestHandle r, AsyncNode* node, ExecContext* c, QElement* qe) {
    if (!qe || c->currentQE != qe) DBAssert(kFileIOSrc, 514, "StartAsyncRequest: the QE is not running", kEmptyCtx);
    // Saved and restored, so that a request started while the routine runs does not lose the outer
    // one's element.
    QElement* saved = c->inlineRequestQE;
    c->inlineRequestQE = qe;
    AsyncRoutine routine = (*r)->routine;
    int32_t result = routine ? routine(node) : 0;
    c->inlineRequestQE = saved;
    if (result != 0) {
        // Handed on: its occurrence fires from the main thread once this
        // call has returned.
        ChargeTimeSoFar(c, qe);
        ArmWakeHandler(node);
        return result;
    }
    ReleaseAsyncRequest(r);
    // The routine may leave another element current in the context. Then the caller cannot simply
    // go on: qe is put back on the run queue and the answer is 1, as for a wait.
    if (c->currentQE == qe) return 0;
    ChargeTimeSoFar(c, qe);
    if (qe) PrEQEnqueue(c->runQueue, qe);
    return 1;
}

// ---- currency ----

// Compares handles only: a data space taken from the VI may be gone.
bool VIOwnsDataSpace(VIHandle vi, DSHandle h) {
    if (!vi || !*vi) return false;
    // A null block ends the walk, as there is no chain to read from it.
    for (DSHandle d = (*vi)->dataSpace; d; d = *d ? (*d)->chain : nullptr)
        if (d == h) return true;
    return false;
}

// A live request of this engine: an AZ handle of seven words naming a node
// (a request in the ring is zeroed).
AsyncRequestHandle LiveRequest(uint32_t word) {
    auto r = reinterpret_cast<AsyncRequestHandle>(static_cast<uintptr_t>(word));
    // The order matters: the word may be stale, so it is dereferenced for its node only after the
    // zone has confirmed the handle and its size has matched.
    if (!r || AZCheckHandle(reinterpret_cast<UHandle>(r)) != noErr) return nullptr;
    if (AZGetHandleSize(reinterpret_cast<UHandle>(r)) != static_cast<int32_t>(sizeof(AsyncRequest))) return nullptr;
    return (*r)->node ? r : nullptr;
}

AsyncRequestHandle RequestOf(AsyncNode* node) { return node ? node->request : nullptr; }

// ---- the dialogs ----

// The node's data space while its request names one.
uint32_t DataSpaceWord(AsyncNode* node) {
    // This is the word of the data space itself, while FlushAsyncRequestEvent compares the word of
    // its handle.
    AsyncRequestHandle r = RequestOf(node);
    DSHandle h = r && *r ? (*r)->dataSpace : nullptr;
    return h ? WordOf(*h) : 0;
}

bool Current(AsyncNode* node) {
    AsyncRequestHandle r = RequestOf(node);
    return r && AsyncRequestIsCurrent(r);
}

// A host that watches the node's VI or a caller: its connection and word.
bool WatchingHost(AsyncNode* node, void** connection, uint32_t* word) {
    *connection = nullptr;
    *word = 0;
    uint32_t ds = DataSpaceWord(node);
    return ds && FPFindWatchedCaller(ds, connection, word) != 0;
}

// A button text as the alerts take it: a short string, long ones cut.
ConstPStr ButtonText(LStrHandle s, uint8_t (&buf)[256]) {
    if (!s || !*s) return nullptr;
    // The result points into the caller's buffer, which must outlive the alert. A null result
    // stands for no text.
    LToPStr(*s, buf);
    return buf;
}

// The two-button alert's choice as the first button's flag: no choice (no
// host, or the alert could not be sent) takes the default, the first.
uint8_t FirstButtonChosen(int32_t answer) { return answer == kSecondButton ? 0 : 1; }

// The file dialog of the platform, which on this target always cancels.
MgErr AskFileDialog(AsyncFileDialogNode* n, Path start) {
    // The option word for dialogType 3 by the type table is 0x103. Without the table, mode 0 gives
    // 1, mode 2 gives 2 and any other mode gives 0.
    uint8_t prompt[256], name[256], pattern[256];
    ConstPStr p = ButtonText(n->prompt, prompt);
    ConstPStr d = ButtonText(n->defaultName, name);
    ConstPStr pat = ButtonText(n->pattern, pattern);
    // Option words: by the type table when asked, else by mode (open an
    // existing file, a new file, any file).
    uint32_t options = n->byTypeTable ? 0x100u | n->dialogType : n->mode == 0 ? 1u : n->mode == kModeNewFile ? 2u : 0u;
    // The filter gets this local by address, so it holds only for the duration of the
    // FileDlgPrompt call. Without a record type neither filter nor type is passed.
    DatalogTypeRef type = {n->recordType, n->recordOffset};
    auto filter = reinterpret_cast<void*>(DatalogTypeFilter);
    intptr_t pos = kDefaultPosition;
    return FileDlgPrompt(reinterpret_cast<void*>(pos), reinterpret_cast<void*>(pos), const_cast<uint8_t*>(p), start,
                         const_cast<uint8_t*>(d), const_cast<uint8_t*>(pat), nullptr,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(options)), n->recordType ? filter : nullptr,
                         n->recordType ? &type : nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// ---- slot 427 ----

extern "C" int32_t StartAsyncRequest(VIDataSpace* ds, AsyncNode* node, int32_t kind, uint32_t mode) {
    if (!node) return 0;
    // The run counter goes in twice, as an address and as its value now, so that a later run shows
    // as a difference between them.
    AsyncRequestHandle r =
        ds ? NewAsyncRequest(node, kind, node->occurrence, &ds->runCounter, ds->runCounter, ds->ownHandle) : nullptr;
    // Stored before any routine can run, since the routines find their request through the node. A
    // null here also replaces the request of an earlier call.
    node->request = r;
    if (!r) {
        WriteNoRequestAnswer(node, kind);
        return 0;
    }
    QElement* qe = node->waitingQE;
    ExecContext* c = RunningContext(qe);
    if (RunsLater(c, &mode)) return PostCompletion(r, node, kind, c, qe, mode);
    return RunAtOnce(r, node, c, qe);
}

extern "C" int32_t CompleteAsyncRequest(uint32_t word) {
    AsyncRequestHandle r = LiveRequest(word);
    if (!r) {
        DBPrintf("CompleteAsyncRequest: 0x%lx is no asynchronous request", static_cast<unsigned long>(word));
        return 0;
    }
    // A request that is no longer current skips both its routine and its occurrence and is only
    // released.
    if (AsyncRequestIsCurrent(r)) {
        if (AsyncRoutine routine = (*r)->routine) {
            int32_t result = routine((*r)->node);
            // Handed on, for example to a host that was sent the request's word, so the request
            // must not go back to the ring yet.
            if (result != 0) return result;
        }
        Occurrence occ = (*r)->occurrence;
        // Asked a second time because the routine may have waited on a dialog, during which the VI
        // can have stopped or left.
        if (occ && AsyncRequestIsCurrent(r) && Occur(occ) != noErr) {
            DevAssertSite site(kFileIOSrc, 484, kEmptyCtx, 0);
            DevAssert(&site, "CompleteAsyncRequest: the occurrence 0x%lx cannot be fired",
                      static_cast<unsigned long>(occ));
        }
    }
    ReleaseAsyncRequest(r);
    return 0;
}

extern "C" Bool32 AsyncRequestIsCurrent(AsyncRequestHandle r) {
    if (!r || !*r) return 0;
    const AsyncRequest* q = *r;
    // IsLoadedVI comes first, because VIOwnsDataSpace reads through the VI. A request made without
    // a VI skips this test.
    if (q->vi && (!IsLoadedVI(q->vi) || !q->dataSpace || !VIOwnsDataSpace(q->vi, q->dataSpace))) return 0;
    // With no counter to compare, the test above decides alone.
    if (!q->runCounter) return 1;
    // A request made in run 5 stops being current once the counter reads 6.
    return q->runNumber == __atomic_load_n(q->runCounter, __ATOMIC_RELAXED) ? 1 : 0;
}

extern "C" AsyncRequestHandle NewAsyncRequest(AsyncNode* node, int32_t kind, Occurrence occ, uint32_t* runCounter,
                                              uint32_t runNumber, DSHandle dataSpace) {
    AsyncRequestHandle r = TakeAsyncRequest();
    if (!r) return nullptr;
    (*r)->node = node;
    if (kind < 0 || kind >= kAsyncKindCount) {
        DBAssert(kFileIOSrc, 421, "NewAsyncRequest: no such request kind", kEmptyCtx);
        // Disposed, not put back in the ring; the kind must lie from 0 to kAsyncKindCount - 1 to
        // index the table.
        AZDisposeHandle(reinterpret_cast<UHandle>(r));
        return nullptr;
    }
    AsyncRequest* q = *r;
    q->routine = kKindRoutines[kind];
    q->occurrence = occ;
    // A request without a data space gets no VI, and its currency then rests on the run counter
    // alone.
    q->vi = dataSpace && *dataSpace ? (*dataSpace)->vi : nullptr;
    q->dataSpace = dataSpace;
    q->runNumber = runNumber;
    q->runCounter = runCounter;
    return r;
}

// ---- the ring ----

extern "C" AsyncRequestHandle TakeAsyncRequest(void) {
    AsyncRequestHandle found = nullptr;
    if (ThMutex* m = CacheMutex()) {
        ThMutexGuard g(m);
        // At most one full turn. From a full ring with take at 0, the first call empties slot 0
        // and the second passes it and empties slot 1, leaving put at 1.
        for (int32_t n = 0, i = gCache.take; n < kAsyncCacheSlots; ++n, i = (i + 1) % kAsyncCacheSlots) {
            if (!gCache.slots[i]) continue;
            found = gCache.slots[i];
            gCache.slots[i] = nullptr;
            gCache.put = i;
            break;
        }
    }
    // An empty or absent ring costs only an allocation, made outside the lock and already zeroed.
    if (!found) return reinterpret_cast<AsyncRequestHandle>(AZNewHClr(sizeof(AsyncRequest)));
    Clear(found);
    return found;
}

extern "C" void ReleaseAsyncRequest(AsyncRequestHandle r) {
    if (!r) return;
    // Zeroed in the ring, so that a stale word naming it is no live request.
    Clear(r);
    if (ThMutex* m = CacheMutex()) {
        ThMutexGuard g(m);
        // Looks downward from the slot emptied last. With slots 0 and 1 empty and put at 1, the
        // first release fills slot 1 and the second slot 0, each setting take to its slot so that
        // the next request taken is the one released last.
        for (int32_t n = 0, i = gCache.put; n < kAsyncCacheSlots;
             ++n, i = (i + kAsyncCacheSlots - 1) % kAsyncCacheSlots) {
            if (gCache.slots[i]) continue;
            gCache.slots[i] = r;
            gCache.take = i;
            return;
        }
    }
    // Reached without a ring or with a full one: requests allocated while the ring was empty can
    // come back in greater number than it has slots.
    AZDisposeHandle(reinterpret_cast<UHandle>(r));
}

extern "C" MgErr SetupAsyncRequestCache(int32_t on) {
    if (on) {
        // A second set-up changes nothing, so the requests already in the ring are kept.
        if (CacheMutex()) return noErr;
        ThMutex* m = nullptr;
        if (ThMutexCreate(&m, "AsyncRequestCache") != noErr || !m) return mFullErr;
        gCache.take = gCache.put = 0;
        MgErr err = noErr;
        for (AsyncRequestHandle& slot : gCache.slots) {
            slot = reinterpret_cast<AsyncRequestHandle>(AZNewHClr(sizeof(AsyncRequest)));
            // The ring is still put to use when a slot stays null: TakeAsyncRequest passes over it
            // and ReleaseAsyncRequest can fill it later. The caller learns of the shortage from
            // the error.
            if (!slot) err = mFullErr;
        }
        __atomic_store_n(&gCache.mutex, m, __ATOMIC_RELEASE);
        return err;
    }
    ThMutex* m = CacheMutex();
    if (!m) return noErr;
    // The handles are copied out under the lock and disposed after it. Requests still in use at
    // shutdown are not among them; ReleaseAsyncRequest disposes them when it finds no ring.
    AsyncRequestHandle held[kAsyncCacheSlots];
    {
        ThMutexGuard g(m);
        memcpy(held, gCache.slots, sizeof held);
        memset(gCache.slots, 0, sizeof gCache.slots);
        __atomic_store_n(&gCache.mutex, nullptr, __ATOMIC_RELEASE);
    }
    ThMutexDestroy(m);
    MgErr first = noErr;
    for (AsyncRequestHandle r : held) {
        MgErr err = r ? AZDisposeHandle(reinterpret_cast<UHandle>(r)) : noErr;
        // Keeps the first error, but goes on to dispose the remaining requests.
        if (first == noErr) first = err;
    }
    return first;
}

// ---- the data-space flush ----

bool FlushAsyncRequestEvent(const WEventRec* e, uint32_t dataSpaceHandle) {
    uint32_t word;
    // PostCompletion's events have the callback in data[0] and the request in data[1]. The other
    // two kinds of event carry a request in data[1] only when data[0] is 3.
    if (e->code == kEvCallback && e->data[0] == WordOf(CompleteAsyncRequestEvent))
        word = e->data[1];
    else if ((e->code == kEvDeferredRequest || e->code == kEvHostRequest) && e->data[0] == 3)
        word = e->data[1];
    else
        return false;
    AsyncRequestHandle r = LiveRequest(word);
    // True is answered only when a request was released here; an event that names another data
    // space, or no live request, is left alone.
    if (!r || WordOf((*r)->dataSpace) != dataSpaceHandle) return false;
    ReleaseAsyncRequest(r);
    return true;
}

// ---- the dialogs ----

extern "C" int32_t OneButtonRequest(AsyncNode* node) {
    auto* n = reinterpret_cast<AsyncOneButtonNode*>(node);
    uint8_t button[256];
    ConstPStr b = ButtonText(n->button, button);
    void* connection;
    uint32_t word;
    // A watching host gets the alert with the request's word. Returning 1 then keeps the request
    // alive, while a failed send falls through to the local alert.
    if (WatchingHost(node, &connection, &word)) {
        void* reply = nullptr;
        if (FPPSendOneButtonAlert(connection, n->message, b, kDefaultPosition, kDefaultPosition,
                                  WordOf(RequestOf(node)), &reply, word) == noErr) {
            n->reply = reply;
            return 1;
        }
    }
    OneButtonAlert(kStringHandleText, n->message, b, kDefaultPosition, kDefaultPosition);
    return 0;
}

extern "C" int32_t TwoButtonRequest(AsyncNode* node) {
    auto* n = reinterpret_cast<AsyncTwoButtonNode*>(node);
    uint8_t first[256], second[256];
    ConstPStr b1 = ButtonText(n->button1, first);
    ConstPStr b2 = ButtonText(n->button2, second);
    void* connection;
    uint32_t word;
    if (WatchingHost(node, &connection, &word)) {
        void* reply = nullptr;
        if (FPPSendTwoButtonBoolAlert(connection, n->message, b1, b2, kFirstButton, kDefaultPosition,
                                      kDefaultPosition, WordOf(RequestOf(node)), &reply, word) == noErr) {
            n->reply = reply;
            return 1;
        }
    }
    int32_t answer =
        TwoButtonAlert(kStringHandleText, n->message, b1, b2, kFirstButton, kDefaultPosition, kDefaultPosition);
    // Checked after the alert closes, since the answer must not be written for a run that ended
    // while it was open.
    if (n->answer && Current(node)) *n->answer = FirstButtonChosen(answer);
    return 0;
}

extern "C" int32_t ConvertDatalogPrompt(AsyncNode* node) {
    auto* n = reinterpret_cast<AsyncConvertNode*>(node);
    if (n->mustBeZero != 0) {
        DBAssert(kFileIOSrc, 809, "ConvertDatalogPrompt: the node's word is not 0", kEmptyCtx);
        return 0;
    }
    // A nonzero setting is stored as the answer as it stands, and no question is asked.
    int32_t answer = CfgGetInt(kCfgBool, kSilentDatalogConvertKey, 0);
    if (!answer) {
        uint8_t format[256], button[256], question[256];
        RsrcRefnum file = EngineRsrcFile();
        // Without both texts there is no question to put, so the answer is 0 and nothing is
        // converted.
        if (RGetIndString(file, format, kAsyncConvertList, kAsyncConvertQuestion) != noErr || format[0] == 0 ||
            RGetIndString(file, button, kAsyncConvertList, kAsyncConvertButton) != noErr || button[0] == 0) {
            if (Current(node)) n->answer = 0;
            return 0;
        }
        // The file name is a long string (%H); the question is cut at 255.
        PPrintfp(question, format, n->fileName);
        void* connection;
        uint32_t word;
        // The host's reply arrives later, so n->answer is not written on this path.
        if (WatchingHost(node, &connection, &word)) {
            void* reply = nullptr;
            if (FPPSendTwoButtonAlert(connection, question, button, kFirstButton, word, WordOf(RequestOf(node)),
                                      &reply) == noErr) {
                n->reply = reply;
                return 1;
            }
        }
        // Only the first button converts; no choice (no host) converts
        // nothing.
        answer = TwoButtonAlert(kShortStringText, question, button, nullptr, kFirstButton, kDefaultPosition,
                                kDefaultPosition) == kFirstButton
                     ? 1
                     : 0;
    }
    if (Current(node)) n->answer = answer;
    return 0;
}

extern "C" int32_t FileDialogRequest(AsyncNode* node) {
    auto* n = reinterpret_cast<AsyncFileDialogNode*>(node);
    void* connection;
    uint32_t word;
    // With a host watching, no dialog is opened, and the node reads as cancelled.
    if (WatchingHost(node, &connection, &word)) {
        if (Current(node)) n->error = cancelError;
        return 0;
    }
    // Types 0 to 8 pass. A null startPath is allowed and is replaced below.
    if (n->dialogType >= kDialogTypes || (n->startPath && !FIsAPathOrNotAPath(n->startPath))) {
        n->error = mgArgErr;
        return 0;
    }
    // Kept apart from start, so that only a path made here is disposed and the node's own
    // startPath is left alone.
    Path made = nullptr;
    Path start = n->startPath;
    if (!start) {
        start = made = FNotAPath(nullptr);
        if (!made) {
            n->error = mFullErr;
            return 0;
        }
    }
    MgErr err = AskFileDialog(n, start);
    if (made) FDisposePath(made);
    if (Current(node)) n->error = err;
    return 0;
}

extern "C" int32_t PathDialogRequest(AsyncNode* node) {
    auto* n = reinterpret_cast<AsyncFileDialogNode*>(node);
    // Only a node without a start path gets a dialog. The result path is made ready first, so that
    // a lack of memory shows before the user is asked.
    if (!n->startPath) {
        // Into the path the node holds: a new one only when it holds none.
        Path result = FNotAPath(n->resultPath);
        if (!result) {
            n->error = mFullErr;
            return 0;
        }
        n->resultPath = result;
        return FileDialogRequest(node);
    }
    // With a start path nobody is asked: the path itself becomes the result, unless the mode wants
    // a new file and one already exists there.
    bool exists = FIsAPath(n->startPath) && FExists(n->startPath) != 0;
    MgErr err = noErr;
    if (n->mode == kModeNewFile && exists) {
        err = cancelError;
    } else if (n->resultPath) {
        err = FPathCpy(n->resultPath, n->startPath);
    } else {
        Path copy = n->startPath;
        // Until this call copy is the node's own startPath; the call replaces it with a duplicate.
        // resultPath is set only on success, so the two fields never share one path.
        err = FPathToPath(&copy);
        if (err == noErr) n->resultPath = copy;
    }
    if (Current(node)) {
        n->exists = exists ? 1 : 0;
        n->error = err;
    }
    return 0;
}

extern "C" Bool32 DatalogTypeFilter(Path path, const DatalogTypeRef* type) {
    // Each missing part refuses the file before the type handle is dereferenced. The address is
    // worked out anew on every call, as a handle's block can move between calls.
    if (!path || !type || !type->type || !*type->type || type->offset < 0) return 0;
    return IsDatalogOfType(path, *type->type + type->offset) ? 1 : 0;
}
