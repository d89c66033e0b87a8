/* PWM adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLPWM_H
#define PELBIN_CONTROLPWM_H

#include "kx_bootloader.h"
#include "stdafx.h"

/* Configuration of the channels of PWM_ChannelMask (bit n for channel n). */
typedef struct _VPI_INIT_CONFIG {
    uint8_t PWM_ChannelMask;
    uint8_t PWM_Mode;      /* 0..3; mode 3 skips the polarity and pulse checks */
    uint8_t PWM_Pulse;     /* duty 0..100 */
    uint8_t PWM_Polarity;  /* 0 or 1 */
    uint32_t PWM_Frequency; /* Hz, 1..20000000 */
} VPI_INIT_CONFIG, *PVPI_INIT_CONFIG;

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t VPI_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t VPI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t VPI_CloseDevice(int32_t DevType, int32_t DevIndex);

/* Every call waits for the adapter's status: 0 when it is 62, else -10;
   -15 device type, -13 not connected, -1 null pointer, -4 a configuration
   value out of range (nothing sent), -5 not sent. The arrays hold eight
   entries, entry n for channel n; the adapter applies those of ChannelMask. */
PELBIN_API int32_t VPI_InitPWM(int32_t DevType, int32_t DevIndex, PVPI_INIT_CONFIG pInitConfig);
PELBIN_API int32_t VPI_StartPWM(int32_t DevType, int32_t DevIndex, uint8_t ChannelMask);
PELBIN_API int32_t VPI_StopPWM(int32_t DevType, int32_t DevIndex, uint8_t ChannelMask);
PELBIN_API int32_t VPI_SetPWMPulse(int32_t DevType, int32_t DevIndex, uint8_t ChannelMask, uint8_t* pPulse);
PELBIN_API int32_t VPI_SetPWMPeriod(int32_t DevType, int32_t DevIndex, uint8_t ChannelMask, uint32_t* Frequency);

PELBIN_END_DECLS

#endif
