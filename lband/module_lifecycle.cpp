// The module's lifecycle: power switch, bringing the module up (power on, open the bus, find
// and identify the module) and taking it down again.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "lband/lband_internal.h"
#include "record/ppp_log.h"
#include "util/clock.h"

namespace ppp::lband {
namespace {

// atomic: claimed and released by whichever thread drives the module.
std::atomic<bool> g_module_claimed{false};

constexpr int kIdentifyTries = 5;
constexpr size_t kMonVerSw = 30;   // software version text
constexpr size_t kMonVerHw = 10;   // hardware version text
constexpr size_t kMonVerExt = 30;  // each extension text
constexpr const char *kFirmwareTag = "FWVER=PMP ";

// Copies extension `index` of a MON-VER payload into a terminated 32-byte buffer.
void mon_ver_extension(const uint8_t *payload, int index, char out[32]) {
    memset(out, 0, 32);
    memcpy(out, payload + kMonVerSw + kMonVerHw + kMonVerExt * static_cast<size_t>(index),
           kMonVerExt);
}

int identify_kws(SatelliteModule_t *m) {
    m->cmd = kKwsModel;
    memset(m->model, 0, sizeof m->model);
    if (I2cWrite(m->fd, m->addr, m->cmd, 4) != 0) {
        puts("KWS-write is fial!");
        return -3;
    }
    if (I2cRead(m->fd, m->addr, reinterpret_cast<uint8_t *>(m->model), 5) != 0) {
        puts("KWS-read is fial!");
        return -3;
    }
    printf("The satellite info is %s\n", m->model);

    static_assert(sizeof m->sw_version == sizeof m->hw_version, "version fields alike");
    struct Question {
        uint32_t word;
        char *answer;
    };
    const Question later[2] = {{kKwsSoftware, m->sw_version}, {kKwsHardware, m->hw_version}};
    for (const Question &q : later) {
        m->cmd = q.word;
        memset(q.answer, 0, sizeof m->sw_version);
        if (I2cWrite(m->fd, m->addr, m->cmd, 4) != 0) {
            puts("KWS-write is fial!");
        } else if (I2cRead(m->fd, m->addr, reinterpret_cast<uint8_t *>(q.answer), 14) != 0) {
            puts("KWS-read is fial!");
        }
        printf("The satellite info is %s\n", q.answer);
    }
    return 0;
}

int identify_d9s(SatelliteModule_t *m) {
    puts("The UBLOX D9S INFO!");
    CloseD9sUbxData(m);  // so that the version answer is not mixed with PMP data
    if (SendD9sCmd(m, kD9sMonVerPoll, sizeof kD9sMonVerPoll) != 0) {
        puts("write the D9s_hw  error ");
        return -3;
    }
    uint8_t payload[kStreamLimit];
    memset(payload, 0, sizeof payload);
    const int n = GetD9sData(m, payload, sizeof payload);
    if (n < 0) {
        puts("can not get the D9s info ");
        return n;
    }
    char ext[32];
    mon_ver_extension(payload, 3, ext);
    if (strstr(ext, "D9S") == nullptr) return -6;
    memset(m->model, 0, sizeof m->model);
    memcpy(m->model, "D9S", 3);
    printf("The satellite is %s\n", m->model);

    mon_ver_extension(payload, 1, ext);
    const char *tag = strstr(ext, kFirmwareTag);
    if (tag == nullptr) return -6;
    memset(m->sw_version, 0, sizeof m->sw_version);
    const char *version = tag + strlen(kFirmwareTag);
    memcpy(m->sw_version, version, strnlen(version, sizeof m->sw_version - 1));
    printf("The satellite sw_version is %s\n", m->sw_version);

    char hw[16];
    memset(hw, 0, sizeof hw);
    memcpy(hw, payload + kMonVerSw, kMonVerHw);
    memset(m->hw_version, 0, sizeof m->hw_version);
    memcpy(m->hw_version, hw, strlen(hw));
    printf("The satellite hw_version %s\n", m->hw_version);
    return 0;
}

// Each value goes to the start of the file, so that a plain file holds the last state as a
// sysfs switch does. A switch that cannot seek (a character device) just takes the byte, so the
// failed seek is no failure.
int write_power(int fd, const char *value) {
    lseek(fd, 0, SEEK_SET);
    return static_cast<int>(write(fd, value, 1));
}

// A descriptor 0 would count as closed, so it is moved up.
int open_bus(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd == 0) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

}  // namespace

bool claim_module() {
    bool expected = false;
    return g_module_claimed.compare_exchange_strong(expected, true);
}

void release_module() {
    g_module_claimed.store(false);
}

bool open_module_bus(SatelliteModule_t *m) {
    m->fd = open_bus(m->i2c_path);
    if (m->fd < 0) {
        printf("Error on opening the %s", m->i2c_path);
        return false;
    }
    LogMsg(7, " i2c open sucess!\n");
    configure_adapter(m->fd);
    return true;
}

int probeSatelliteAddress(int, SatelliteModule_t *m, unsigned addr2) {
    if (m == nullptr) return -6;
    m->addr = addr2 & 0xFF;
    int rc = -6;
    for (int i = 0; i < kIdentifyTries; ++i) {
        rc = GetSatellitInfo(m);
        if (rc == 0) break;
    }
    return rc;
}

}  // namespace ppp::lband

using namespace ppp::lband;

extern "C" {

int KwsPowerControl(SatelliteModule_t *m, int mode) {
    LogMsg(7, "func = %s,line=%d", __func__, __LINE__);
    if (m == nullptr || m->power_path == nullptr) return -6;
    LogMsg(7, "power path is %s\n", m->power_path);
    // A switch that is a pipe nobody reads fails to open instead of holding the caller.
    const int fd = open(m->power_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LogMsg(3, "open KWS power path [%s] failed!\n", m->power_path);
        return 0;
    }
    int written = 0;
    switch (mode) {
        case 1:
            LogMsg(7, "Now KWS pwoer on\n");
            written = write_power(fd, "1");
            break;
        case 0:
            LogMsg(7, "Now KWS pwoer off\n");
            written = write_power(fd, "0");
            break;
        case 2:
            LogMsg(7, "Now KWS pwoer off\n");
            written = write_power(fd, "0");
            if (written <= 0) LogMsg(3, "write failed ret =%d\n", written);
            ppp::clock::sleep_ms(1000);
            LogMsg(7, "Now KWS pwoer on\n");
            written = write_power(fd, "1");
            break;
        default:
            LogMsg(7, "No commond!\n");
            close(fd);
            return 0;
    }
    if (written <= 0) LogMsg(3, "write failed\n");
    close(fd);
    return written;
}

int SatellitInit(SatelliteModule_t *m) {
    LogMsg(7, "func = %s,line=%d\n", __func__, __LINE__);
    LogMsg(6, " < %s > Now Power ON the Satellit\n", __func__);
    KwsPowerControl(m, 1);
    ppp::clock::sleep_ms(5000);  // power-on settling
    if (m == nullptr || m->i2c_path == nullptr || m->power_path == nullptr) return -6;
    LogMsg(7, "i2c_path is %s\n", m->i2c_path);
    LogMsg(7, "power_path is %s\n", m->power_path);
    if (m->fd > 0) {
        LogMsg(7, "SatelliteModule_p->fd > 0  so close\n");
        close(m->fd);
        m->fd = -1;
    }
    if (!open_module_bus(m)) return -4;
    m->pmp_output_on = 0;

    if (I2CDeviceScan(m->fd, m, probeSatelliteAddress) == 0) return 0;

    // Nothing identified itself during the scan: ask the known addresses directly.
    if (probeSatelliteAddress(kKwsAddr, m, kKwsAddr) == 0) return 0;
    m->pmp_output_on = 0;
    const int rc = probeSatelliteAddress(kD9sAddr, m, kD9sAddr);
    if (rc == 0) return 0;
    LogMsg(3, "GetSatellitInfo error!!!, so reset kws_mode power\n");
    KwsPowerControl(m, 0);
    ppp::clock::sleep_ms(2000);
    return rc;
}

int SatellitClose(SatelliteModule_t *m) {
    LogMsg(7, "func = %s,line=%d\n", __func__, __LINE__);
    if (m == nullptr || m->i2c_path == nullptr) return -6;
    if (m->fd > 0) close(m->fd);
    LogMsg(6, " < %s > Now off the Satellit\n", __func__);
    m->pmp_output_on = 0;
    KwsPowerControl(m, 0);
    ppp::clock::sleep_ms(2000);
    m->fd = -1;
    LogMsg(6, "SatellitClose sucess!\n");
    return 0;
}

int GetSatellitInfo(SatelliteModule_t *m) {
    if (m == nullptr || m->i2c_path == nullptr) return -6;
    if (m->addr == kKwsAddr) return identify_kws(m);
    if (m->addr == kD9sAddr || m->addr == kD9sAltAddr) return identify_d9s(m);
    puts("The satellite module is unknown\r");
    return -6;
}

}  // extern "C"
