/* Includes every public header as C99 and calls into the library: the
   headers must be valid C and the names must link unmangled. */
#include <stdio.h>
#include <string.h>

#include "pelbin_all_headers.h"

int main(void) {
    int8_t text[KXI_ERROR_STRING_SIZE];
    VII_BOARD_INFO info;
    KXI_GetErrorString(ERR_NOT_OPEN, text);
    if (strcmp((const char*)text, "Equipment did not open") != 0) return 1;
    /* No adapter on the simulated bus: nothing is found and nothing opens. */
    if (VII_ScanDevice(1) != 0) return 2;
    if (VII_OpenDevice(VII_USBI2C, 0, 0) != ERR_OPEN_DEVICE) return 3;
    if (VII_ReadBoardInfo(0, &info) != ERR_OPEN_DEVICE) return 4;
    if (sizeof(VII_BOARD_INFO) != 52 || sizeof(VSI_BOARD_INFO) != 52) return 5;
    puts("ok");
    return 0;
}
