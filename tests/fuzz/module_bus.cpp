/*
 * The constructor installs this object as the library's bus seam and the destructor removes it, so
 * library calls made while it lives reach rdwr(). Each read message takes the next input bytes,
 * and each write message is kept in writes_.
 */
#include "tests/fuzz/module_bus.h"

#include <cerrno>
#include <cstring>

#include "util/clock.h"

namespace fuzzsupport {

ModuleBus::ModuleBus(Input *in) : in_(in) {
    ppp::lband::install_bus(this);
}

ModuleBus::~ModuleBus() {
    ppp::lband::install_bus(nullptr);
}

int ModuleBus::rdwr(int, i2c_rdwr_ioctl_data *data) {
    FUZZ_CHECK(data != nullptr && data->msgs != nullptr);
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        const i2c_msg &m = data->msgs[i];
        FUZZ_CHECK(m.len == 0 || m.buf != nullptr);
        if ((m.flags & I2C_M_RD) == 0) {
            writes_.emplace_back(m.buf, m.buf + m.len);
            continue;
        }
        // The whole transfer fails here, even though earlier messages in the same transfer were
        // already served.
        if (in_->left() == 0) {
            errno = EIO;
            return -1;
        }
        const size_t got = in_->take(m.buf, m.len);
        // last_read_ records the padded bytes, zeros included.
        if (got < m.len) memset(m.buf + got, 0, m.len - got);
        last_read_.assign(m.buf, m.buf + m.len);
    }
    return static_cast<int>(data->nmsgs);
}

// Any parameter request is accepted without effect.
int ModuleBus::set_param(int, unsigned long, unsigned long) {
    return 0;
}

void fast_clock() {
    static const bool done = [] {
        ppp::clock::set_speedup(1000000u);
        return true;
    }();
    (void)done;
}

SatelliteModule_t module_at(uint32_t addr) {
    SatelliteModule_t m;
    memset(&m, 0, sizeof m);
    m.fd = -1;  // the bus ignores it
    m.addr = addr;
    m.i2c_path = "/dev/i2c-fuzz";
    m.power_path = "/dev/null";
    return m;
}

// memchr looks only within `width`, so it never reads past the field.
bool terminated(const char *field, size_t width) {
    return memchr(field, '\0', width) != nullptr;
}

}  // namespace fuzzsupport
