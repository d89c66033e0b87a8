// ADC string commands over ADC_Data.
#include "adc_dllInterface.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "kx_bootloader.h"
#include "kxif_text.h"
#include "usb_driver.h"

using namespace kxif;

namespace {

constexpr size_t kFieldSlots = 64;
constexpr int32_t kReceiveBuffer = 64;
constexpr int32_t kChunk = 512;          // raw bytes per ADC_Read
constexpr int32_t kMaxReadBytes = 8192;  // 4096 samples over all channels
constexpr int32_t kCountPayload = 4;

struct InitBuffers {
    char* fields[kFieldSlots];
    uint8_t send[ADC_SEND_BUFFER_SIZE];
    uint8_t receive[kReceiveBuffer];
};

struct ReadBuffers {
    uint8_t send[ADC_SEND_BUFFER_SIZE];
    uint8_t chunk[kChunk];
    uint8_t result[kMaxReadBytes];
    uint16_t samples[kMaxReadBytes / 2];
};

InitBuffers init_buffers;
ReadBuffers read_buffers;

}  // namespace

int32_t KXIF_ADC_Init(char* in, char* out) {
    InitBuffers& b = init_buffers;
    ADC_Data.p_sendDataBuff = b.send;
    ADC_Data.p_getDataBuff = b.receive;
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    Out o(out);
    // A lower bound of one: a missing period is judged after the mask.
    constexpr InputTexts kTexts{"please input data!", nullptr, "input data is too more!"};
    Fields fields(b.fields, 2);
    const int32_t refused = split_fields(in, fields, 1, kTexts, o);
    if (refused != ERR_SUCCESS) return refused;
    // A mask of 0 is stored, then refused: later reads are refused too.
    const uint8_t channel = number<uint8_t>(fields[0]);
    if (channel == 0) {
        ADC_Data.adcInitInfo.Channel = 0;
        o.text("please select channels!");
        return ERR_DATA_FORMAT;
    }
    // One field names no period: refused before the record changes.
    if (fields.size() < 2) {
        o.text("please input data!");
        return ERR_INPUT_DATA_TOO_LESS;
    }
    ADC_Data.adcInitInfo.Channel = channel;
    ADC_Data.adcInitInfo.SampleCycle = number<uint32_t>(fields[1]);
    const int32_t rc = ADC_Init(&ADC_Data);
    if (rc != ERR_SUCCESS) o.text("adc init error!");
    return rc;
}

int32_t KXIF_ADC_ReadData(char* in, char* out) {
    ReadBuffers& b = read_buffers;
    ADC_Data.p_getDataBuff = b.chunk;
    ADC_Data.p_sendDataBuff = b.send;
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    Out o(out);
    const int32_t count = number<int32_t>(in);
    put_be32(b.send, static_cast<uint32_t>(count));
    // Bytes to read, in 32-bit arithmetic; a count that wraps it would ask
    // the adapter for another amount than is read, so it is refused too.
    const uint32_t channels = BitCount(ADC_Data.adcInitInfo.Channel);
    const int32_t total = static_cast<int32_t>(channels * static_cast<uint32_t>(count) * 2u);
    if (total == 0) {
        o.text("number of requests to read data size is 0");
        return ERR_DATA_FORMAT;
    }
    if (total < 0 || total > kMaxReadBytes || int64_t{channels} * count * 2 != total) {
        o.text("number of requests to read data size is too large");
        return ERR_DATA_FORMAT;
    }
    S_MSG& msg = ADC_Data.msg;
    msg.message = MSG_KX_ADC_READ_DATA;
    msg.size = kCountPayload;
    msg.lParam = b.send;
    // A request that is lost shows as the first chunk timing out.
    (void)USB_SendStatus(ADC_Data.deviceNumber, msg);
    int32_t got = 0;
    while (got < total) {
        const int32_t len = std::min(kChunk, total - got);
        msg.size = len;
        if (ADC_Read(&ADC_Data) != ERR_SUCCESS) break;
        std::memcpy(b.result + got, b.chunk, static_cast<size_t>(len));
        got += len;
    }
    if (got == 0) {
        o.text("data read error!");
        return ERR_USB_READ;
    }
    // Low byte first; an odd last byte is dropped.
    const int32_t samples = got / 2;
    for (int32_t i = 0; i < samples; ++i)
        b.samples[i] = static_cast<uint16_t>((b.result[2 * i] | b.result[2 * i + 1] << 8) & 0x0FFF);
    o.sample_list(b.samples, static_cast<size_t>(samples));
    return ERR_SUCCESS;
}

int32_t KXIF_ADC_SelectDevice(char* in, char* out) { return select_device(in, out, &ADC_Data.deviceNumber, false); }
