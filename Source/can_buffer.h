/* Ring queues of received CAN frames: 10001 slots, at most 10000 frames,
   the oldest overwritten when full. The records compile as C99 and C++; the
   queue operations have C++ linkage. */
#ifndef PELBIN_CAN_BUFFER_H
#define PELBIN_CAN_BUFFER_H

#include "ControlCAN.h"
#include "can_driver.h"

#define CAN_QUEUE_SLOTS 10001

typedef uint32_t CAN_QElemType;
typedef CanRxMsg CAN_ElemType;
typedef VCI_CAN_OBJ VCI_CAN_ElemType;

typedef struct _CAN_SqQueue {
    CAN_QElemType head; /* oldest frame */
    CAN_QElemType tail; /* next slot to write */
    CAN_ElemType data[CAN_QUEUE_SLOTS];
} CAN_SqQueue;

typedef struct _VCI_CAN_SqQueue {
    CAN_QElemType head;
    CAN_QElemType tail;
    VCI_CAN_ElemType data[CAN_QUEUE_SLOTS];
} VCI_CAN_SqQueue;

#ifdef __cplusplus
PELBIN_API uint8_t CAN_InitQueue(CAN_SqQueue* Q);
PELBIN_API int32_t CAN_QueueLength(CAN_SqQueue* Q);
PELBIN_API uint8_t CAN_EnQueue(CAN_SqQueue* Q, CAN_ElemType e);
PELBIN_API uint8_t CAN_DeQueue(CAN_SqQueue* Q, CAN_ElemType* e);
PELBIN_API uint8_t VCI_CAN_InitQueue(VCI_CAN_SqQueue* Q);
PELBIN_API int32_t VCI_CAN_QueueLength(VCI_CAN_SqQueue* Q);
PELBIN_API uint8_t VCI_CAN_EnQueue(VCI_CAN_SqQueue* Q, VCI_CAN_ElemType e);
PELBIN_API uint8_t VCI_CAN_DeQueue(VCI_CAN_SqQueue* Q, VCI_CAN_ElemType* e);
#endif

#endif
