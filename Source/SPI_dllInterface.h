/* String commands of the SPI family, over the record SPI_Data (spi_driver.h).
   Fields are separated by "|" and converted as strtol with base 0, then cut
   to the width that receives them; no value is range-checked. The channel
   is the last field of every transfer command. No command takes the
   library lock, and two SPI commands must not run at the same time.
   Every command returns -1 without writing anything for a null pointer;
   input is refused before anything is sent. Reads fetch their data as raw
   bytes after the request has been accepted. Compiles as C99 and C++. */
#ifndef PELBIN_SPI_DLLINTERFACE_H
#define PELBIN_SPI_DLLINTERFACE_H

#include "stdafx.h"

PELBIN_BEGIN_DECLS

/* Sets up the SPI bus: exactly 8 fields, ControlMode|ClockPolarity|
   ClockPhase|MasterMode|TranBits|LSBFirst|SelPolarity|ClockSpeed. They are
   stored before sending (a failed init still sets the mode). 0 with out
   untouched; "status %d" with the adapter's status (the previous one when
   the send failed) and -10 or -5. "Data input too less!" -3 for fewer
   fields, "Data input too much!" -2 for more; input above 511 characters:
   "Input data is too long!" -2. out: at most 23 characters. */
PELBIN_API int32_t KXIF_SPI_Init(char* in, char* out);

/* Writes bytes: data|...|data|channel (the channel alone writes no data).
   0 with out untouched; "spi send data error!" and -5 or -10. "Data input
   is too less!" -3 for no field; "Data input is too more!" -2 for more than
   65534 data bytes (one message carries at most 65535 payload bytes);
   input above 514099 characters: "Input data is too long!" -2. out: at
   most 23 characters. */
PELBIN_API int32_t KXIF_SPI_WriteData(char* in, char* out);

/* Reads bytes: count|channel, the count cut to 16 bits. The bytes as
   "0x%02X" joined by "|", and 0; a count of 0 sends the request and the
   fetch, reads nothing and writes "data size is 0!" with 0. "request read
   data error!" with -5 or -10 when the request is refused; "data read
   error!" -6 when the data do not arrive in full. "Data input is too
   less!" -3 for no field or one; "Data input is too more!" -2 for three or
   more; above 511 characters "Input data is too long!" -2. out: at most
   327674 characters (65535 bytes). */
PELBIN_API int32_t KXIF_SPI_ReadData(char* in, char* out);

/* Writes, then reads, in one transaction: data|...|data|count|channel (no
   data bytes or more). The count is a signed 32-bit value; its low 16 bits
   go to the adapter, and exactly the count is read back, so a count above
   65535 fails with -6 against an adapter that honours the 16 bits, as
   does a negative one. The bytes read as "0x%02X" joined by "|", and 0;
   count 0: "data size is 0!" with 0 after the request and fetch. Count
   above 102800: "Request read data is too more!" -4 (the channel is stored
   already). A refused request: the driver's text (empty for -5 and -10);
   data not received in full: "data send error! -6" and -6. "Data input is
   too less!" -3 for no field or one; "Data input is too more!" -2 above
   65532 data bytes; above 514099 characters "Input data is too long!" -2.
   out: at most 513999 characters (102800 bytes). */
PELBIN_API int32_t KXIF_SPI_WriteReadData(char* in, char* out);

/* Writes a bit string: bits|channel, the bits made of "0" and "1", the first
   one first on the bus. Needs ControlMode 2: else "SPI is not soft control
   mode!" -4 before the input is looked at. 0 with out untouched; "spi send
   data error!" and -5 or -10. "In put data error!" -4 for another
   character; "Data input is too less!" -3 for no field or one; "Data input
   is too more!" -2 for three or more fields or above 524240 bits; above
   514099 characters "Input data is too long!" -2. out: at most 29
   characters. */
PELBIN_API int32_t KXIF_SPI_WriteBits(char* in, char* out);

/* Reads bits: count|channel, the count cut to 16 bits; any ControlMode.
   The data come in chunks of 512 bytes (the last one shorter), each read
   within 500 ms. One "1" or "0" per bit and 0; if a chunk fails, the bits
   of the chunks before it, with 0. Count 0: "data size is 0!" with 0;
   nothing received: "data send error!" -6. "request read data error!"
   with -5 or -10 when the request is refused. "Data input is too less!"
   -3 for no field or one; "Data input is too more!" -2 for three or more;
   above 511 characters "Input data is too long!" -2. out: at most 65535
   characters. */
PELBIN_API int32_t KXIF_SPI_ReadBits(char* in, char* out);

/* Writes a bit string, then reads bits, in one transaction:
   bits|count|channel, the count 32 bits. Needs ControlMode 2 as
   KXIF_SPI_WriteBits; bit string check as there. At most 4024 bits
   written (the request holds 512 bytes) and 822400 read: else "Data input
   is too more!" -2. "spi write read data error!" with -5 or -10 when the
   request is refused; the read and its texts as KXIF_SPI_ReadBits.
   "Data input is too less!" -3 for fewer than three fields; "Data input
   is too more!" -2 for four or more; above 514099 characters "Input data
   is too long!" -2. out: at most 822400 characters. */
PELBIN_API int32_t KXIF_SPI_WriteReadBits(char* in, char* out);

/* Selects the SPI adapter: exactly one field, the index (above 99 counts
   as 99); `in` is split in place. "Select device %d success!" 0; "Device
   %d isn't exist or isn't opened!" -11, and SPI then addresses adapter 0;
   "please input data!" -3, "input data is too more!" -2. out: at most 47
   characters. */
PELBIN_API int32_t KXIF_SPI_SelectDevice(char* in, char* out);

PELBIN_END_DECLS

#endif
