#include "kx_bootloader.h"

#include <cstring>

namespace {
constexpr const char* error_texts[] = {
    "No error",
    "Parameter pointer is NULL",
    "Input data too much",
    "Input data too less",
    "Data formatting error",
    "USB write data failed",
    "USB read data faild",
    "There are no data",
    "Open device failed",
    "Close device failed",
    "Execute the command failed",
    "Select equipment failure",
    "Equipment already open",
    "Equipment did not open",
    "Buffer overflow",
    "Device Not Available",
    "Load the dynamic library failed",
    "Execute the command failed",
    "Run out of memory",
};
constexpr const char* unknown_text = "Unknow runtime error";
constexpr int error_count = static_cast<int>(sizeof error_texts / sizeof error_texts[0]);
}  // namespace

void KXI_GetErrorString(int32_t ErrorValue, int8_t* pErrorString) {
    if (pErrorString == nullptr) return;
    const char* text = unknown_text;
    if (ErrorValue <= 0 && ErrorValue > -error_count) text = error_texts[-ErrorValue];
    std::strcpy(reinterpret_cast<char*>(pErrorString), text);
}
