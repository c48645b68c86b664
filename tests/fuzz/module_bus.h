// An I2C bus for the fuzz targets of the L-band module code: every read is answered with the
// next bytes of the input, every write is acknowledged and kept. Installed as the library's bus
// seam for the life of the object.
#ifndef PPP_TESTS_FUZZ_MODULE_BUS_H
#define PPP_TESTS_FUZZ_MODULE_BUS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lband/lband_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzzsupport {

class ModuleBus final : public ppp::lband::BusSeam {
  public:
    // `in` must outlive the bus.
    explicit ModuleBus(Input *in);
    ~ModuleBus() override;
    ModuleBus(const ModuleBus &) = delete;
    ModuleBus &operator=(const ModuleBus &) = delete;

    // A read once the input is used up is not acknowledged (the transfer fails with EIO); a
    // read of more bytes than are left gets the rest and zeros after it.
    int rdwr(int fd, i2c_rdwr_ioctl_data *data) override;
    int set_param(int fd, unsigned long request, unsigned long value) override;

    const std::vector<std::vector<uint8_t>> &writes() const { return writes_; }
    // The bytes handed out by the last read.
    const std::vector<uint8_t> &last_read() const { return last_read_; }

  private:
    Input *in_;
    std::vector<std::vector<uint8_t>> writes_;
    std::vector<uint8_t> last_read_;
};

// Makes every pause of the library a millionth as long, once per process: the polls of
// the module code wait 200 ms to 10 s between tries.
void fast_clock();

// A module record at bus address `addr` for the fuzz bus: no descriptor (the bus ignores it)
// and no power switch.
SatelliteModule_t module_at(uint32_t addr);

// Whether a text field of `width` bytes holds its terminator.
bool terminated(const char *field, size_t width);

}  // namespace fuzzsupport

#endif
