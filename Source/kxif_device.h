/* String commands for the adapters themselves: list, open, close. Every
   string command takes an input text of fields separated by "|" and a
   buffer for its output text, and returns 0 or a negative code (see each
   family's header). Compiles as C99 and C++. */
#ifndef PELBIN_KXIF_DEVICE_H
#define PELBIN_KXIF_DEVICE_H

#include "stdafx.h"

PELBIN_BEGIN_DECLS

/* Rescans the bus and lists the adapters as "1,<index>" joined by "|"
   (the empty text for none); returns their number. in: a number, at most
   100 (else -4, out untouched). out: 4 + 5 x adapters characters at most
   (the registry numbers adapters below 1000). */
PELBIN_API int32_t KXIF_USB_EnumBoard(char* in, char* out);
/* Opens adapter <index>: "Open device %d success!" and 0, "Open device
   faild! " and -8; "No input data!" -3, "Data input is too more!" -2; -2
   with "Input data is too long!" for input above 511 characters. out: at
   most 36 characters. */
PELBIN_API int32_t KXIF_OpenDevice(char* in, char* out);
/* Closes adapter <index>: "Close device %d success!" and 0, "Close device
   faild! " and -9; input errors as KXIF_OpenDevice. */
PELBIN_API int32_t KXIF_CloseDevice(char* in, char* out);

PELBIN_END_DECLS

#endif
