/* Shared error codes of the family calls and their texts. Compiles as C99 and C++. */
#ifndef PELBIN_KX_BOOTLOADER_H
#define PELBIN_KX_BOOTLOADER_H

#include "stdafx.h"

#define ERR_SUCCESS 0
#define ERR_PARAMETER_NULL (-1)
#define ERR_INPUT_DATA_TOO_MUCH (-2)
#define ERR_INPUT_DATA_TOO_LESS (-3)
#define ERR_DATA_FORMAT (-4)
#define ERR_USB_WRITE (-5)
#define ERR_USB_READ (-6)
#define ERR_NO_DATA (-7)
#define ERR_OPEN_DEVICE (-8)
#define ERR_CLOSE_DEVICE (-9)
#define ERR_EXECUTE_CMD (-10)
#define ERR_SELECT_DEVICE (-11)
#define ERR_DEVICE_OPENED (-12)
#define ERR_NOT_OPEN (-13)
#define ERR_BUFFER_OVERFLOW (-14)
#define ERR_DEVICE_NOT_AVAILABLE (-15)
#define ERR_LOAD_LIBRARY (-16)
#define ERR_EXECUTE_CMD_FAILED (-17)
#define ERR_OUT_OF_MEMORY (-18)

/* Size of the smallest buffer that holds every error text with its NUL. */
#define KXI_ERROR_STRING_SIZE 32

PELBIN_BEGIN_DECLS

/* Writes the NUL-terminated text of ErrorValue into pErrorString (at least
   32 bytes). A null pErrorString is left alone. */
PELBIN_API void KXI_GetErrorString(int32_t ErrorValue, int8_t* pErrorString);

PELBIN_END_DECLS

#endif
