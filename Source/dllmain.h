/* Firmware update of the adapter over USB: the client of its bootloader.
   Each call makes one request and reads one answer; the order of a whole
   update is the application's (open, firmware information, the file in
   pieces, then the command that starts the new firmware). Compiles as C99
   and C++. */
#ifndef PELBIN_DLLMAIN_H
#define PELBIN_DLLMAIN_H

#include "kx_bootloader.h"
#include "kx_msg.h"
#include "stdafx.h"

/* The caller's record of an exchange. */
typedef struct _BL_DATA {
    uint8_t SerialNumber;    /* not used by these calls */
    uint8_t* p_sendDataBuff; /* the request payload, or the command's arguments */
    uint8_t* p_getDataBuff;  /* receives a reply's payload: room for 505 bytes */
    int32_t dataLenght;      /* bytes of p_sendDataBuff to send */
    int32_t deviceNumber;    /* board number */
    uint32_t CmdID;          /* the bootloader command of KX_BL_ExecuteCmd */
    S_MSG msg;               /* after a call: the answer's identifier, status and size */
} BL_DATA;

/* Limits of dataLenght. */
#define BL_HEX_PIECE_MAX 58
#define BL_BIN_BLOCK_MAX 512
#define BL_CMD_ARGS_MAX 47

/* Results of the transfer calls. */
#define BL_OK 0
#define BL_TOO_LONG 1 /* dataLenght above the call's limit: nothing sent */
#define BL_FAILED 2   /* not sent, no valid answer, or a status other than 2 (left in msg.status) */

PELBIN_BEGIN_DECLS

/* Opens board deviceNumber (scanning first if no scan was made): 0 or -8. */
PELBIN_API int32_t KX_BL_OpenDevice(BL_DATA* p_BLdata);
/* Firmware information: dataLenght bytes of p_sendDataBuff out (packet
   number as the caller set msg.PackNum), the padded reply's payload into
   p_getDataBuff. */
PELBIN_API int32_t KX_BL_GetFirmware(BL_DATA* p_BLdata);
/* One piece of a hex file (at most 58 bytes), answered by a reply frame. */
PELBIN_API int32_t KX_BL_TranHexFile(BL_DATA* p_BLdata);
/* One block of a bin file (at most 512 bytes), answered by a status byte. */
PELBIN_API int32_t KX_BL_TranBinFile(BL_DATA* p_BLdata);
/* Command CmdID with dataLenght argument bytes (at most 47), answered by a
   reply frame into p_getDataBuff. */
PELBIN_API int32_t KX_BL_ExecuteCmd(BL_DATA* p_BLdata);

/* The client calls behind them; each returns what its KX_BL_ call returns.
   A null record gives 2 (-8 for the open). */
PELBIN_API int32_t BL_OpenDevice(BL_DATA* p_BLdata);
PELBIN_API int32_t BL_GetFirmware(BL_DATA* p_BLdata);
PELBIN_API int32_t BL_TranHexFile(BL_DATA* p_BLdata);
PELBIN_API int32_t BL_TranBinFile(BL_DATA* p_BLdata);
PELBIN_API int32_t BL_ExecuteCmd(BL_DATA* p_BLdata);

PELBIN_END_DECLS

#endif
