/* ADC string commands: channel setup and sample reads on the adapter
   ADC_Data.deviceNumber selects, over the record ADC_Data. Input: fields
   separated by "|", numbers as strtol with base 0 (0x.. hexadecimal, 0..
   octal), kept to the low bits of the field they go to. The commands take
   no lock: one thread at a time, and no other exchange with the adapter
   between a read request and its sample bytes. A null in or out returns -1
   and writes nothing. Compiles as C99 and C++. */
#ifndef PELBIN_ADC_DLLINTERFACE_H
#define PELBIN_ADC_DLLINTERFACE_H

#include "adc_driver.h"
#include "stdafx.h"

PELBIN_BEGIN_DECLS

/* channel mask|sample period: sets up the channels (0x0A00, status 36).
   Splits in in place (in must be writable). 0 with out untouched; "adc
   init error!" with -10 (another status) or -5 (not sent). The mask is
   stored before it is checked: a mask of 0 is refused with "please select
   channels!" and -4 and leaves ADC_Data's mask at 0, which refuses every
   read. One field that is not 0: "please input data!" and -3, the record
   unchanged. No field: "please input data!" -3; three or more: "input
   data is too more!" -2. Nothing is sent on any refusal. out: at most 23
   characters. */
PELBIN_API int32_t KXIF_ADC_Init(char* in, char* out);
/* samples per channel: the whole input converted as one number N (not
   split). Reads N samples of every channel of the mask, T = channels x N x
   2 bytes, and writes them as "0x%04X" joined by "|", each sample's low 12
   bits, sample-major as the adapter sends them; 0. T of 0 (no mask yet,
   or N of 0): "number of requests to read data size is 0", -4. T above
   8192 (4096 samples in all), negative, or not N x channels x 2 once
   wrapped to 32 bits: "number of requests to read data size is too large",
   -4. Nothing is sent on either. The bytes are read in chunks of 512; a
   chunk that fails ends the read and the samples before it are written
   with 0. No bytes at all: "data read error!", -6. out: 7 x samples - 1
   characters, at most 28671 (and 49 for the texts). */
PELBIN_API int32_t KXIF_ADC_ReadData(char* in, char* out);
/* adapter index: selects the ADC adapter. Splits in in place (in must be
   writable). "Select device %d success!" and 0; "Device %d isn't exist or
   isn't opened!" and -11, the selection then falls back to adapter 0;
   indexes above 99 are taken as 99. "please input data!" -3, "input data
   is too more!" -2. out: at most 47 characters. */
PELBIN_API int32_t KXIF_ADC_SelectDevice(char* in, char* out);

PELBIN_END_DECLS

#endif
