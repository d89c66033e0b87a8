/* CRC-16 of the adapter's I2C log exchange. Compiles as C99 and C++; the
   call has C++ linkage (its exported name is type-qualified). */
#ifndef PELBIN_CRC16_H
#define PELBIN_CRC16_H

#include "stdafx.h"

#ifdef __cplusplus
/* CRC-16 of len bytes: polynomial 0x1021, initial value 0, no reflection,
   no final XOR ("123456789" gives 0x31C3). A null buffer or a length of 0
   or less gives 0. */
PELBIN_API uint16_t crc16_ccitt(const uint8_t* buf, int32_t len);
#endif

#endif
