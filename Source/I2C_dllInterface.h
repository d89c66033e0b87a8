/* I2C string commands. Each takes an input text of fields separated by "|"
   (numbers as strtol with base 0, narrowed to their field) and a buffer for
   its output text, and returns 0 or a negative code. Every command holds the
   library lock, taken with I2C_Data.deviceNumber, from entry to exit. A null
   in or out gives -1 with no text. Compiles as C99 and C++. */
#ifndef PELBIN_I2C_DLLINTERFACE_H
#define PELBIN_I2C_DLLINTERFACE_H

#include "stdafx.h"

PELBIN_BEGIN_DECLS

/* controlMode|speed|subAddrMode|subAddrWidth|slaveAddrMode|channel, then
   up to 56 fields that are ignored. Sends the bus settings (up to six times
   until the adapter accepts them): 0 with "I2C Adapter initialize success!",
   -10 with "I2C Adapter initialize faild!", -5 with the empty text. Input:
   no field "please input data!" -3; 1 to 5 fields "input data error!" -3;
   63 or more "input data error!" -2; more than 511 characters "Input data
   is too long!" -2, nothing copied. out: at most 31 characters. */
PELBIN_API int32_t KXIF_I2C_Init(char* in, char* out);

/* tSU_STA|tHD_STA|tLOW|tHIGH|tSU_DAT|tSU_STO|tBuf, then up to 55 fields
   that are ignored. Sends the seven times (low byte of each): the empty
   text and 0, -10 (refused) or -5 (send failed). Input: no field "please
   input data!" -3; 1 to 6 fields, which cannot make a timing, "input data
   error!" -3; 63 or more "input data is too more!" -2; more than 511
   characters "Input data is too long!" -2. out: at most 23 characters. */
PELBIN_API int32_t KXIF_I2C_SoftTimeSet(char* in, char* out);

/* slaveAddr|subAddr|channel|data bytes...: writes the data bytes (none or
   more) in one request: the empty text and 0, "Write data error!" and -10,
   the empty text and -5. Input: no field "please input data!" -3; one or
   two fields -3 with out untouched; more than 102800 fields "input data
   error!" -2; more than 65528 data bytes, which do not fit one request,
   "input data error!" -2; more than 514099 characters "Input data is too
   long!" -2. out: at most 23 characters. */
PELBIN_API int32_t KXIF_I2C_WriteData(char* in, char* out);

/* slaveAddr|subAddr|channel|count: reads count bytes (16 bits) and lists
   them as "0x%02X" joined by "|", with 0. A refused request: the empty text
   and -5 or -10. An empty answer: "data size is 0!" and 0; a failed one:
   "data send error!" and -6, -7 (no data) or -10. Input: no field "please
   input data!" -3; one to three fields -3 with out untouched; five or more
   "input data error!" -2; a count above 505, more than one reply carries,
   "read data is too long!" -4 (the record unchanged); more than 199
   characters "Input data is too long!" -2. out: 5 x count - 1 characters,
   at most 2524. */
PELBIN_API int32_t KXIF_I2C_ReadData(char* in, char* out);

/* <index>: selects the open adapter the I2C commands address: "Select
   device %d success!" and 0; "Device %d isn't exist or isn't opened!" and
   -11 (adapter 0 is selected then); an index above 99 counts as 99. Input:
   no field "please input data!" -3; two or more "input data is too more!"
   -2. Splits in in place (in must be writable). out: at most 47
   characters. */
PELBIN_API int32_t KXIF_I2C_SelectDevice(char* in, char* out);

PELBIN_END_DECLS

#endif
