/* GPIO string commands: pin mode, levels and the pin word of the adapter
   GPIO_Data.deviceNumber selects, over the record GPIO_Data. Input: fields
   separated by "|", numbers as strtol with base 0 (0x.. hexadecimal, 0..
   octal), kept to their low 32 bits. Pins are given by a mask, bit n for
   pin n. The commands take no lock: one thread at a time. A null in or out
   returns -1 and writes nothing. Compiles as C99 and C++. */
#ifndef PELBIN_GPIO_DLLINTERFACE_H
#define PELBIN_GPIO_DLLINTERFACE_H

#include "gpio_driver.h"
#include "stdafx.h"

PELBIN_BEGIN_DECLS

/* Input of the three pin commands: at most 63 characters, copied before it
   is split (in is left as it was); a longer one is refused with "Input
   data is too long!" and -2 before anything is copied. No field: "please
   input data!", -3. Too many fields: "input data is too more!", -2. */

/* mask|mode word: sets the modes of the masked pins (0x0600), not
   answered. 0 with the empty text; -5 with the empty text when the request
   cannot be sent. A third field is ignored, four are too many. One field:
   "please input data!" and -3, nothing sent. out: at most 23 characters. */
PELBIN_API int32_t KXIF_GPIO_Init(char* in, char* out);
/* mask|levels: sets the output levels of the masked pins (0x0602), not
   answered. Exactly two fields; codes and texts as KXIF_GPIO_Init. out: at
   most 23 characters. */
PELBIN_API int32_t KXIF_GPIO_WriteData(char* in, char* out);
/* mask: reads the levels of the masked pins (0x0604) into GPIO_Data.data
   and writes the pin word as "0x%08X" (10 characters). Up to 62 fields,
   those after the first ignored (63 characters hold at most 32). Of the
   reply only the first 64 payload bytes are kept, the word being the
   first four. 0; -5 or -6 when the exchange fails, and the text then
   shows the last pin word written or read. out: at most 23 characters
   (the input errors). */
PELBIN_API int32_t KXIF_GPIO_ReadData(char* in, char* out);
/* adapter index: selects the GPIO adapter. Splits in in place (in must be
   writable). "Select device %d success!" and 0; "Device %d isn't exist or
   isn't opened!" and -11, the selection then falls back to adapter 0;
   indexes above 99 are taken as 99. "please input data!" -3, "input data
   is too more!" -2. out: at most 47 characters. */
PELBIN_API int32_t KXIF_GPIO_SelectDevice(char* in, char* out);

PELBIN_END_DECLS

#endif
