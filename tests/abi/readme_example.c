/* The example of the README: write four bytes to an EEPROM, read them back. */
#include <stdio.h>
#include <ControlI2C.h>

/* Each step needs the one before it: scan, open, initialise, then transfer. A failing call leaves
   its code in rc and jumps to fail, which turns it into text for stderr. */
int main(void) {
    VII_INIT_CONFIG cfg = {VII_MASTER, 0, VII_ADDR_7BIT, 1, 0, 100000};
    uint8_t page[4] = {0xde, 0xad, 0xbe, 0xef}, back[4];
    int8_t text[KXI_ERROR_STRING_SIZE];
    int rc;

    /* The scan returns a count, not an error code, so this exit bypasses fail, where rc would
       still be unset. */
    if (VII_ScanDevice(1) <= 0) { fprintf(stderr, "no adapter\n"); return 1; }
    if ((rc = VII_OpenDevice(VII_USBI2C, 0, 0)) != ERR_SUCCESS) goto fail;
    if ((rc = VII_InitI2C(VII_USBI2C, 0, 0, &cfg)) != ERR_SUCCESS) goto fail;
    if ((rc = VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0x10, page, 4)) != ERR_SUCCESS) goto fail;
    if ((rc = VII_ReadBytes(VII_USBI2C, 0, 0, 0x50, 0x10, back, 4)) != ERR_SUCCESS) goto fail;
    printf("%02x %02x %02x %02x\n", back[0], back[1], back[2], back[3]);
    return VII_CloseDevice(VII_USBI2C, 0) == ERR_SUCCESS ? 0 : 1;
fail:
    KXI_GetErrorString(rc, text);
    fprintf(stderr, "error %d: %s\n", rc, (char*)text);
    return 1;
}
