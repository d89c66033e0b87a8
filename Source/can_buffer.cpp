// Ring queues of received CAN frames. Index arithmetic is modulo 10001 on
// unsigned 32-bit values; one slot always stays free, so a queue holds at
// most 10000 frames, and a full queue drops its oldest frame to make room.
// The queues have no lock of their own: their users hold the library lock.
#include "can_buffer.h"

namespace {
template <class Queue>
uint8_t init(Queue* q) {
    q->head = 0;
    q->tail = 0;
    return 1;
}

template <class Queue>
int32_t length(const Queue* q) {
    return static_cast<int32_t>((q->tail - q->head + CAN_QUEUE_SLOTS) % CAN_QUEUE_SLOTS);
}

template <class Queue, class Elem>
uint8_t enqueue(Queue* q, const Elem& e) {
    if ((q->tail + 1) % CAN_QUEUE_SLOTS == q->head) q->head = (q->head + 1) % CAN_QUEUE_SLOTS;
    q->data[q->tail] = e;
    q->tail = (q->tail + 1) % CAN_QUEUE_SLOTS;
    return 1;
}

template <class Queue, class Elem>
uint8_t dequeue(Queue* q, Elem* e) {
    if (q->head == q->tail) return 0;
    *e = q->data[q->head];
    q->head = (q->head + 1) % CAN_QUEUE_SLOTS;
    return 1;
}
}  // namespace

uint8_t CAN_InitQueue(CAN_SqQueue* Q) { return init(Q); }
int32_t CAN_QueueLength(CAN_SqQueue* Q) { return length(Q); }
uint8_t CAN_EnQueue(CAN_SqQueue* Q, CAN_ElemType e) { return enqueue(Q, e); }
uint8_t CAN_DeQueue(CAN_SqQueue* Q, CAN_ElemType* e) { return dequeue(Q, e); }

uint8_t VCI_CAN_InitQueue(VCI_CAN_SqQueue* Q) { return init(Q); }
int32_t VCI_CAN_QueueLength(VCI_CAN_SqQueue* Q) { return length(Q); }
uint8_t VCI_CAN_EnQueue(VCI_CAN_SqQueue* Q, VCI_CAN_ElemType e) { return enqueue(Q, e); }
uint8_t VCI_CAN_DeQueue(VCI_CAN_SqQueue* Q, VCI_CAN_ElemType* e) { return dequeue(Q, e); }
