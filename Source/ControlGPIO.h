/* GPIO adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLGPIO_H
#define PELBIN_CONTROLGPIO_H

#include "kx_bootloader.h"
#include "stdafx.h"

/* Board information as the adapter reports it. */
typedef struct _VGI_BOARD_INFO {
    uint8_t ProductName[32]; /* NUL-padded, not terminated when all 32 bytes are used */
    uint8_t FirmwareVersion[4];
    uint8_t HardwareVersion[4];
    uint8_t SerialNumber[12];
} VGI_BOARD_INFO, *PVGI_BOARD_INFO;

/* Mode words of the convenience calls: one 2-bit code repeated over the word. */
#define VGI_GPIO_MODE_INPUT 0xFFFFFFFFu
#define VGI_GPIO_MODE_OUTPUT_PP 0x55555555u
#define VGI_GPIO_MODE_OUTPUT_OD 0xAAAAAAAAu

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t VGI_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t VGI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t VGI_CloseDevice(int32_t DevType, int32_t DevIndex);
PELBIN_API int32_t VGI_ReadBoardInfo(int32_t DevIndex, PVGI_BOARD_INFO pInfo);

/* Pin calls. Pins are bit masks, bit n for pin n; the Ex calls send mask bits
   0-23 and, like the base calls, write and read 16 levels. Configuration and
   output calls return 0 once the request is sent (no answer is read); the
   reads return the levels in *pData. Codes: -15 device type, -13 not
   connected, -1 null pointer, -5 not sent, -6 no valid reply. */
PELBIN_API int32_t VGI_InitGPIO(int32_t DevType, int32_t DevIndex, uint16_t PinMask, uint32_t PinMode);
PELBIN_API int32_t VGI_InitGPIOEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask, uint32_t PinMode);
PELBIN_API int32_t VGI_WriteDatas(int32_t DevType, int32_t DevIndex, uint16_t PinMask, uint16_t Data);
PELBIN_API int32_t VGI_WriteDatasEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask, uint32_t Data);
PELBIN_API int32_t VGI_ReadDatas(int32_t DevType, int32_t DevIndex, uint16_t PinMask, uint16_t* pData);
PELBIN_API int32_t VGI_ReadDatasEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask, uint16_t* pData);

/* Convenience calls: the mode words above, or all-high / all-low levels. */
PELBIN_API int32_t VGI_SetInput(int32_t DevType, int32_t DevIndex, uint16_t Pins);
PELBIN_API int32_t VGI_SetOutput(int32_t DevType, int32_t DevIndex, uint16_t Pins);
PELBIN_API int32_t VGI_SetOpenDrain(int32_t DevType, int32_t DevIndex, uint16_t Pins);
PELBIN_API int32_t VGI_SetPins(int32_t DevType, int32_t DevIndex, uint16_t Pins);
PELBIN_API int32_t VGI_ResetPins(int32_t DevType, int32_t DevIndex, uint16_t Pins);
PELBIN_API int32_t VGI_SetInputEx(int32_t DevType, int32_t DevIndex, uint32_t Pins);
PELBIN_API int32_t VGI_SetOutputEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask);
PELBIN_API int32_t VGI_SetOpenDrainEx(int32_t DevType, int32_t DevIndex, uint32_t Pins);
PELBIN_API int32_t VGI_SetPinsEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask);
PELBIN_API int32_t VGI_ResetPinsEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask);

/* I2C sniffer: switch a channel's sniffer, and request its data. The read
   request is only sent: no reply is read and pReadData is not written. */
PELBIN_API int32_t VGI_I2C_Sniffer_Control(int32_t DevType, int32_t DevIndex, uint8_t channel, uint8_t on);
PELBIN_API int32_t VGI_I2C_Sniffer_ReadDatas(int32_t DevType, int32_t DevIndex, uint8_t channel, uint8_t* pReadData);

PELBIN_END_DECLS

#endif
