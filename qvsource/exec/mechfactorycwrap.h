// The entries through which generated code reaches queues: callback slots
// 666-675. Each finds the queue factory, checks the arguments it must have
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

extern "C" {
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
