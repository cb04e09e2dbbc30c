// The entries through which generated code reaches notifiers and queues:
// callback slots 655-665 and 666-675. Each finds the queue factory, checks the arguments it must have
// and calls one factory operation or adapter. Arguments are 32-bit words;
// byte flags count only by their low byte. Values passed in stay the
// caller's; values and arrays handed out are the caller's to dispose of.
//
// A node that must wait follows the protocol of synchrec.h: it sets up its
// record (651), calls the take or put entry, and on retry 1 parks its QE
// until the record is settled; a time-out or an abandoned wait cancels it
// (674, 675). A take or put whose record was already settled (a time-out
// that came first) keeps the record as it is, registers nothing, schedules
// the QE at once and answers retry 1.
#pragma once
#include "mgsource/mgtypes.h"

struct QvVariant;
struct RelaunchData;

typedef uint8_t TD;

extern "C" {
// 655: as 666 with capacity -1; 42 without a factory (reported).
MgErr ObtainNotifier(LStrHandle name, const QvVariant* type, uint32_t create, uint8_t* createdOut,
                     uint32_t* refnumOut);
// 656: 0, 1, 2.
MgErr ReleaseNotifier(uint32_t refnum, uint32_t forceDestroy, UHandle* elements, LStrHandle* nameOut);
// 657: the name, the nodes waiting, the current notification as a
// one-element array (null when none). 0, 1, 2.
MgErr GetNotifierStatus(uint32_t refnum, LStrHandle* nameOut, int32_t* waiting, UHandle* elements);
// 658: 0, 1, 1094. A send that fails uses its number up all the same.
MgErr SendNotification(uint32_t refnum, const QvVariant* notification);
// 659: the number of the last notification sent, 0 when none. 0, 1.
MgErr GetNotifierSequence(uint32_t refnum, uint32_t* numberOut);
// 660: receives the stored notification when it is newer than *lastSeen
// (and ignorePrevious is 0), else registers (retry 1). *lastSeen becomes
// the number delivered, or the last put on registering; after a wake the
// node takes the record's sequence when it is newer. 0, 1, 2.
MgErr WaitOnNotification(uint32_t refnum, QvVariant** valueOut, uint32_t key, RelaunchData* r,
                         uint32_t ignorePrevious, uint32_t* lastSeen, uint8_t* retry);
// 661: called once per refnum of an array of n notifiers, index i from 0
// to n - 1, with the same record, key and outputs. Call 0 prepares (the
// variants slot receives the engine's own gathering block; the scratch
// slot must be given and empty), each call takes or registers on its
// notifier, call n - 1 hands over the notifications and refnums out (the
// refnums that failed, when any did) and answers retry 1 when the node is
// to park: nothing collected and a call registered, or the wait's record
// settled destroyed with nothing collected (its QE is scheduled already).
// Otherwise the node cancels its registrations (664). Calls 0 to n - 2
// answer the retry of their own notifier, which the node ignores.
// 0, 1 (this call's notifier, or bad arguments), 2 (memory, no factory,
// no scratch slot, no gathering block).
MgErr WaitOnNotificationMultiple(uint32_t refnum, void** variants, int32_t n, int32_t i, int32_t* collected,
                                 uint32_t key, UHandle* arrayOut, RelaunchData* r, uint32_t ignorePrevious,
                                 uint32_t* lastSeen, UHandle* refnumsOut, UHandle* scratch, uint8_t* retry);
// 662: removes the current notification into a one-element array (null
// when none). 0, 1, 2.
MgErr CancelNotification(uint32_t refnum, UHandle* elements);
// 663, 664: the record's wait on the notifier's readers' set ends (the
// record's refnum, or the one given with the key). 0, 1.
MgErr CancelNotifierWait(RelaunchData* r);
MgErr CancelNotifierWaitByRefnum(uint32_t refnum, uint32_t key);
// 665: the first element of the array in *slot into dst (the element type
// at *tdBase + elemOffset), then the array disposed of and the slot
// cleared; an empty slot does nothing. 0.
MgErr ExtractSingleElement(const TD* const* tdBase, int32_t arrayOffset, UHandle* slot, int32_t elemOffset,
                           void* dst);
// 666: 0, 1, 2, 1094, 1100; 42 without a factory (reported).
MgErr ObtainQueue(LStrHandle name, const QvVariant* type, uint32_t create, uint8_t* createdOut, uint32_t* refnumOut,
                  int32_t capacity);
// 667: 0, 1, 2.
MgErr ReleaseQueue(uint32_t refnum, uint32_t forceDestroy, UHandle* elements, LStrHandle* nameOut);
// 668: 0, 1, 2. With every output null, the validity test of a refnum.
MgErr GetQueueStatus(uint32_t refnum, LStrHandle* nameOut, int32_t* readers, int32_t* writers, int32_t* count,
                     UHandle* elements, uint32_t returnElements);
// 669, 670: at the back, at the front. 0, 1, 2, 1094.
MgErr EnqueueElement(uint32_t refnum, const QvVariant* element, uint32_t key, RelaunchData* r, uint8_t* retry);
MgErr EnqueueElementAtFront(uint32_t refnum, const QvVariant* element, uint32_t key, RelaunchData* r,
                            uint8_t* retry);
// 671, 672: the record's pass-on flag chooses dequeue (0) or preview. 0, 1, 2.
MgErr DequeueElement(uint32_t refnum, QvVariant** valueOut, uint32_t key, RelaunchData* r, uint8_t* retry);
MgErr PreviewQueueElement(uint32_t refnum, QvVariant** valueOut, uint32_t key, RelaunchData* r, uint8_t* retry);
// 673: 0, 1, 2.
MgErr FlushQueue(uint32_t refnum, UHandle* elements);
// 674, 675: the record's wait on the queue's readers' or writers' set
// ends: a record still waiting is settled as removed. 0, 1.
MgErr CancelQueueWait(RelaunchData* r);
MgErr CancelQueueEnqueueWait(RelaunchData* r);
}
