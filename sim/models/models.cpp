// The family models every simulated adapter carries.
#include "pelbin_sim/model.h"

#include "adc_model.h"
#include "bootloader_model.h"
#include "can_model.h"
#include "cnt_model.h"
#include "easyscale_model.h"
#include "gpio_model.h"
#include "i2c_model.h"
#include "onewire_model.h"
#include "pwm_model.h"
#include "sdi_model.h"
#include "smbus_model.h"
#include "spi_model.h"
#include "uart_model.h"

namespace pelbin::sim {

// One fresh instance of each family model, in the order frames are offered
// to them. Each family model is added here.
std::vector<std::unique_ptr<Model>> make_models() {
    std::vector<std::unique_ptr<Model>> models;
    models.push_back(std::make_unique<I2cModel>());
    models.push_back(std::make_unique<SpiModel>());
    models.push_back(std::make_unique<CanModel>());
    models.push_back(std::make_unique<GpioModel>());
    models.push_back(std::make_unique<AdcModel>());
    models.push_back(std::make_unique<PwmModel>());
    models.push_back(std::make_unique<CntModel>());
    models.push_back(std::make_unique<OneWireModel>());
    models.push_back(std::make_unique<EasyScaleModel>());
    models.push_back(std::make_unique<SdiModel>());
    models.push_back(std::make_unique<SmbusModel>());
    models.push_back(std::make_unique<UartModel>());
    models.push_back(std::make_unique<BootloaderModel>());
    return models;
}

}  // namespace pelbin::sim
