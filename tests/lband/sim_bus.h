// Simulated I2C bus and L-band modules for the tests. The bus is installed as the library's
// bus seam; the devices behave as the modules do on the wire: a NEO-D9S with its register
// interface and UBX frames, a KWS module with its command words, data frames and XMODEM-1K
// receiver, and a plain recorder.
#ifndef PPP_TESTS_LBAND_SIM_BUS_H
#define PPP_TESTS_LBAND_SIM_BUS_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lband/lband_internal.h"
#include "tests/support/test_support.h"

namespace lbandsim {

using Bytes = std::vector<uint8_t>;

// A device on the bus. Each call is one message of a transaction; false = no acknowledge.
class Device {
  public:
    virtual ~Device() = default;
    virtual bool on_write(const uint8_t *data, size_t len) = 0;
    virtual bool on_read(uint8_t *data, size_t len) = 0;
};

// The bus, installed as the seam for the life of the object. With a power file, devices answer
// only while the file's first byte is '1' (the module hangs on that rail).
class Bus final : public ppp::lband::BusSeam {
  public:
    explicit Bus(std::string power_file = "");
    ~Bus() override;
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    void attach(unsigned addr, Device *device);
    void detach(unsigned addr);
    // Adapter settings seen, in order: (request, value).
    std::vector<std::pair<unsigned long, unsigned long>> params() const;
    // Transactions seen, and how many had the given message count.
    int transactions() const;

    int rdwr(int fd, i2c_rdwr_ioctl_data *data) override;
    int set_param(int fd, unsigned long request, unsigned long value) override;

  private:
    bool powered() const;

    const std::string power_file_;
    mutable std::mutex mu_;  // guards the members below (worker thread vs test)
    std::map<unsigned, Device *> devices_;
    std::vector<std::pair<unsigned long, unsigned long>> params_;
    int transactions_ = 0;
};

// Records every message and answers reads from a script (then with 0xEE).
class Recorder final : public Device {
  public:
    struct Message {
        bool read;
        Bytes data;  // written bytes, or the bytes handed out
    };
    void script(const Bytes &answer);
    std::vector<Message> messages() const;
    bool on_write(const uint8_t *data, size_t len) override;
    bool on_read(uint8_t *data, size_t len) override;

  private:
    mutable std::mutex mu_;  // guards the members below
    std::deque<uint8_t> answer_;
    std::vector<Message> messages_;
};

// CRC-16/XMODEM, computed independently of the library's.
uint16_t crc_xmodem(const uint8_t *p, size_t len);

// UBX helpers.
Bytes ubx_frame(uint8_t cls, uint8_t id, const Bytes &payload);
// Frames of a UBX recording whose checksums hold.
std::vector<Bytes> load_ubx_frames(const std::string &path);
// The user data of an RXM-PMP frame (payload bytes 24 on, numBytesUserData long).
Bytes pmp_user_data(const Bytes &frame);
// Key/value pairs of a CFG-VALSET payload; false when it does not parse.
bool parse_valset(const Bytes &payload, std::map<uint32_t, uint64_t> *values);

// The NEO-D9S: count registers 0xFD/0xFE, stream register 0xFF, UBX frames written after 0xFF.
// It answers CFG-VALSET with ACK-ACK (or ACK-NAK, or nothing), MON-VER polls with its version
// texts, and while its PMP output is on puts the next recorded RXM-PMP frame(s) into its
// output whenever that output is empty at a count read.
class D9s final : public Device {
  public:
    explicit D9s(std::vector<Bytes> pmp_frames = {});

    enum class ValsetAnswer { kAck, kNak, kNone };
    void set_valset_answer(ValsetAnswer a);
    void set_pmp_output(bool on);     // as if configured earlier (kept in flash)
    void set_frames_per_fill(int n);  // 2: two frames waiting at once
    void corrupt_next_frames(int n);  // the next n PMP frames go out with a bad checksum
    void set_extension(int index, const std::string &text);  // MON-VER extension text
    void refuse_versions(int n);  // the next n MON-VER answers name another model
    int refusals_left() const;
    void set_stream_fails(bool fail);       // reads of 0xFF are not acknowledged
    void queue_output(const Bytes &bytes);  // bytes waiting in the output

    std::vector<Bytes> frames_received() const;  // valid UBX frames written to it
    int valsets() const;                         // CFG-VALSET frames received
    int pmp_configurations() const;              // of them, those switching PMP output on
    std::map<uint32_t, uint64_t> last_valset() const;
    int bad_frames() const;  // frames written with a bad checksum
    bool pmp_output() const;
    size_t waiting() const;
    Bytes user_data_sent() const;  // user data of the PMP frames sent intact, in order

    bool on_write(const uint8_t *data, size_t len) override;
    bool on_read(uint8_t *data, size_t len) override;

  private:
    void feed(uint8_t byte);
    void handle(const Bytes &frame);
    void fill();
    Bytes mon_ver(bool refuse) const;

    mutable std::mutex mu_;  // guards every member below
    std::vector<Bytes> pmp_frames_;
    size_t next_pmp_ = 0;
    ValsetAnswer valset_answer_ = ValsetAnswer::kAck;
    bool pmp_on_ = false;
    int frames_per_fill_ = 1;
    int corrupt_ = 0;
    bool stream_fails_ = false;
    int refuse_ = 0;
    std::string ext_[4] = {"ROM BASE 0x118B2060", "FWVER=PMP 1.04", "PROTVER=24.00", "MOD=NEO-D9S"};
    std::deque<uint8_t> out_;
    uint8_t reg_ = 0xFF;
    uint16_t latched_count_ = 0;
    // Input parser.
    enum class In { kSync1, kSync2, kHeader, kBody } in_ = In::kSync1;
    Bytes frame_;
    size_t want_ = 0;
    std::vector<Bytes> received_;
    int valsets_ = 0;
    int pmp_configurations_ = 0;
    std::map<uint32_t, uint64_t> last_valset_;
    int bad_frames_ = 0;
    Bytes user_data_sent_;
};

// The KWS module at 0x45: 4-byte command words (03 55 code xor), answers to the model,
// software and hardware questions, 0x55 data frames with CRC-16 holding the bytes it was fed,
// and after the update word an XMODEM-1K receiver.
class Kws final : public Device {
  public:
    Kws(std::string model = "KWS01", std::string sw = "SW1.02.003-015",
        std::string hw = "HW2.01-000-001");

    void feed(const Bytes &bytes);  // correction bytes it hands out, up to 19 per frame
    void corrupt_next_crc();

    struct Script {
        Bytes start{'C'};           // answers to the first reads in update mode
        int nak_once_at_block = 0;  // ordinal of a block refused once
        int cancel_at_block = 0;    // ordinal of a block answered with CAN CAN
        bool never_ack_blocks = false;
        bool never_ack_eot = false;
    };
    void set_script(const Script &s);

    std::vector<uint32_t> words() const;  // valid command words received
    int bad_words() const;
    // XMODEM receiver's view.
    Bytes image() const;                        // data of the accepted blocks, in order
    std::vector<size_t> block_lengths() const;  // every block write, accepted or not
    std::vector<Bytes> blocks() const;          // every block write as received
    std::vector<uint8_t> accepted_numbers() const;
    int bad_blocks() const;
    Bytes control_bytes() const;  // single bytes written in update mode (EOT, CAN, ACK)
    bool finished() const;        // EOT acknowledged

    bool on_write(const uint8_t *data, size_t len) override;
    bool on_read(uint8_t *data, size_t len) override;

  private:
    void take_block(const uint8_t *data, size_t len);

    mutable std::mutex mu_;  // guards every member below
    const std::string model_, sw_, hw_;
    std::deque<uint8_t> pending_data_;
    bool corrupt_crc_ = false;
    int last_code_ = -1;
    std::vector<uint32_t> words_;
    int bad_words_ = 0;
    bool updating_ = false;
    Script script_;
    std::deque<uint8_t> answers_;
    bool crc_mode_ = true;
    uint8_t expected_ = 1;
    int ordinal_ = 1;  // ordinal of the block expected next
    bool nak_done_ = false;
    Bytes image_;
    std::vector<size_t> block_lengths_;
    std::vector<Bytes> blocks_;
    std::vector<uint8_t> accepted_;
    int bad_blocks_ = 0;
    Bytes control_;
    bool finished_ = false;
};

// A bench: a directory holding the bus device file (a regular file, so that opening it works;
// the bus seam answers the transfers) and the module's power control file (starting at "0"),
// and a bus whose devices answer while that file holds "1". The directory is a fresh temporary
// one, or `short_dir` (created if missing) where paths must fit the host record's 16-byte field.
class Bench {
  public:
    explicit Bench(const std::string &short_dir = "");
    const std::string &dev() const { return dev_; }
    const std::string &power() const { return power_; }
    Bus &bus() { return bus_; }
    // A module record pointing at the two paths, descriptor -1.
    SatelliteModule_t module() const;
    // The first byte of the power control file.
    char power_state() const;

  private:
    testsupport::TempDir dir_;
    std::string dev_, power_;
    Bus bus_;
};

}  // namespace lbandsim

#endif
