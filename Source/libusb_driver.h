// Scan, open, connection check and close of adapters, and the raw transfer
// functions with their retry policy.
#pragma once

#include <usb.h>

#include <cstdint>

constexpr uint16_t PELBIN_VENDOR_ID = 0x0483;
constexpr uint16_t PELBIN_PRODUCT_ID = 0x0666;
constexpr int PELBIN_INTERFACE = 0;
constexpr int EP_BULK_OUT = 0x02;
constexpr int EP_BULK_IN = 0x82;
constexpr int EP_INT_OUT = 0x01;
constexpr int EP_INT_IN = 0x81;
// Transfer attempts and the pause between them.
constexpr int USB_MAX_ATTEMPTS = 100;
constexpr unsigned USB_RETRY_PAUSE_US = 100000;
// libusb 0.1 reports an I/O error as -EIO; it ends the retries at once.
constexpr int USB_ERROR_IO = -5;
// usbfs answers -ENODEV for a device that has left the bus; it ends them too.
constexpr int USB_ERROR_NO_DEVICE = -19;

// Handle of the board the most recent transfer addressed.
extern usb_dev_handle* pPelbinBoardHandle;

int32_t scan_dev();
bool open_dev(int32_t devNum);
bool check_dev(int32_t devNum);
bool close_dev(int32_t devNum);

int32_t LibUSBWriteData(uint32_t nBoardID, int32_t pipenum, char* sendbuffer, int32_t len, int32_t waittime);
int32_t LibUSBReadData(uint32_t nBoardID, int32_t pipenum, char* sendbuffer, int32_t len, int32_t waittime);
int32_t LibUSBReadDataFast(uint32_t nBoardID, int32_t pipenum, char* sendbuffer, int32_t len, int32_t waittime);

// Sets pPelbinBoardHandle to the handle of board devNum (null when it has none).
void set_current_board(int32_t devNum);
