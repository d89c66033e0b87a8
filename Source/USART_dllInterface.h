/* UART string commands over USART_Data. They always address adapter 0 (the
   family has no select command), take no lock and check no value ranges.
   Fields are separated by "|" and converted as strtol with base 0; each
   value keeps its low-order bits in the field that receives it. Rejected
   input sends nothing. Compiles as C99 and C++. */
#ifndef PELBIN_USART_DLLINTERFACE_H
#define PELBIN_USART_DLLINTERFACE_H

#include "stdafx.h"

PELBIN_BEGIN_DECLS

/* Line settings: channel|baud rate|stop bits|word length|parity|mode, a
   seventh field is ignored. Sends them and returns 0, or the driver's code
   (-5, -10) with out untouched. Refused, with nothing sent:
     no field                        "please input data!"      -3
     1 to 5 fields                   "input data error!"       -3
     8 fields or more                "input data error!"       -2
     input above 511 characters      "Input data is too long!" -2
     in or out null                  -1, nothing written
   out: at most 23 characters. */
PELBIN_API int32_t KXIF_USART_Init(char* in, char* out);

/* Sends 1 to 20480 data bytes (one per field) in packages of 510 bytes;
   each package's PackNum counts the packages after it. 0 with out
   untouched when every package was accepted; the first package refused or
   not sent ends the write with the empty text and the driver's code (-5,
   -10). Refused, with nothing sent:
     no field                        "please input data!"      -3
     20481 fields or more            "input data error!"       -2
     input above 102499 characters   "Input data is too long!" -2
     in or out null                  -1, nothing written
   out: at most 23 characters. */
PELBIN_API int32_t KXIF_USART_WriteData(char* in, char* out);

/* Reads what the adapter received: the bytes as "0x%02X" joined by "|"
   and 0. in is not read and may be null. Otherwise "no data" and:
     -7  no status came, or the adapter had nothing waiting (status 0)
     -7  the reply carried no data bytes
      1  the fetch request or the reply failed
   out null: -1, nothing sent. out: at most 2524 characters (505 bytes, the
   most one reply carries). */
PELBIN_API int32_t KXIF_USART_ReadData(char* in, char* out);

PELBIN_END_DECLS

#endif
