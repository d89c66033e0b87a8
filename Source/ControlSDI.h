/* SDI-12 adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLSDI_H
#define PELBIN_CONTROLSDI_H

#include "kx_bootloader.h"
#include "stdafx.h"

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t SDI_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t SDI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t SDI_CloseDevice(int32_t DevType, int32_t DevIndex);

/* Initialises SDI-12 port SDIIndex (0 or 1). 0, -15 device type, -13 not
   connected, -4 port above 1, -5 not sent, -10 status other than 6. */
PELBIN_API int32_t SDI_InitSDI(int32_t DevType, int32_t DevIndex, uint8_t SDIIndex);
/* Sends the command pCommand (NUL-terminated, at most 511 characters, up to
   and including its first '!', each character with its even-parity bit)
   and stores the response through its first CR LF, then a NUL, in
   pRespond, which must have room for it (SDI-12 responses are short; the
   reply is never longer than the adapter's message). With CheckCRC set the
   response's CRC is checked: -15 when it does not hold (or the response is
   longer than 511 characters and cannot be checked), the response still in
   pRespond. Else 0, -15 device type, -13 not connected, -4 port above 1 or
   a command without '!' or longer than 511 characters, -1 a NULL pointer,
   -5 not sent or no reply, -10 status other than 6 or a reply shorter than
   2 bytes, -7 no CR LF in the reply. */
PELBIN_API int32_t SDI_SendCmd(int32_t DevType, int32_t DevIndex, uint8_t SDIIndex, uint8_t* pCommand,
                               uint8_t* pRespond, uint8_t CheckCRC);

PELBIN_END_DECLS

#endif
