// The family models every simulated adapter carries.
#include "pelbin_sim/model.h"

#include "can_model.h"
#include "i2c_model.h"
#include "spi_model.h"

namespace pelbin::sim {

// One fresh instance of each family model, in the order frames are offered
// to them. Each family model is added here.
std::vector<std::unique_ptr<Model>> make_models() {
    std::vector<std::unique_ptr<Model>> models;
    models.push_back(std::make_unique<I2cModel>());
    models.push_back(std::make_unique<SpiModel>());
    models.push_back(std::make_unique<CanModel>());
    return models;
}

}  // namespace pelbin::sim
