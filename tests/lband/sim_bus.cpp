/*
 * Simulates an I2C bus and the L-band modules behind it, so the library's transfers can be
 * exercised without hardware. A Bus installs itself as the library's bus seam when constructed.
 * Its rdwr hands each message of a transaction, in order, to the Device attached at that message's
 * address, holding the bus mutex while it does so. The devices build their answers from the bytes
 * written to them and queue them for later reads: D9s parses UBX frames and serves its output
 * through count and stream registers, and Kws answers command words and, after the update word,
 * acts as an XMODEM-1K receiver. Each device also takes its own mutex, because test code reads its
 * state while a worker thread drives the bus.
 */
#include "tests/lband/sim_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace lbandsim {
namespace {

// The caller must supply two readable bytes; the first is the low byte.
uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Appends the low byte, then the high byte.
void put_le16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The simulated devices compute their checksums on their own, so that the library's are checked
// against an independent implementation.
void fletcher(const uint8_t *p, size_t len, uint8_t *a, uint8_t *b) {
    *a = 0;
    *b = 0;
    // Both sums wrap modulo 256. Example: the bytes 01 02 give a=1, b=1, then a=3, b=4.
    for (size_t i = 0; i < len; ++i) {
        *a = static_cast<uint8_t>(*a + p[i]);
        *b = static_cast<uint8_t>(*b + *a);
    }
}

// Eight bytes is the smallest UBX frame: two sync bytes, class, id, a two-byte length and two
// checksum bytes. The checksum covers class through payload, which is size-4 bytes from offset 2.
// The length field is not compared with the size.
bool checksum_ok(const Bytes &frame) {
    if (frame.size() < 8) return false;
    uint8_t a = 0, b = 0;
    fletcher(frame.data() + 2, frame.size() - 4, &a, &b);
    return a == frame[frame.size() - 2] && b == frame[frame.size() - 1];
}

// Always writes exactly `width` bytes, truncating the text or padding it with zeros.
void pad_text(Bytes &b, const std::string &text, size_t width) {
    for (size_t i = 0; i < width; ++i) b.push_back(i < text.size() ? text[i] : 0);
}

// XMODEM control bytes used by the Kws receiver.
constexpr uint8_t kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18, kStx = 0x02;

}  // namespace

// Uses polynomial 0x1021 with initial value 0, most significant bit first. Each byte is xored into
// the high byte and shifted eight times. Masking to 16 bits after every byte drops the bits
// shifted out. Empty input gives 0.
uint16_t crc_xmodem(const uint8_t *p, size_t len) {
    uint32_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 8;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        crc &= 0xFFFF;
    }
    return static_cast<uint16_t>(crc);
}

// ---- Bus ----

Bus::Bus(std::string power_file) : power_file_(std::move(power_file)) {
    // The seam stays installed for the life of the object.
    ppp::lband::install_bus(this);
}

Bus::~Bus() {
    // Clears the seam whatever is installed at that moment.
    ppp::lband::install_bus(nullptr);
}

// Replaces any device already at the address. The bus does not own the device, which must outlive
// its attachment.
void Bus::attach(unsigned addr, Device *device) {
    std::lock_guard<std::mutex> hold(mu_);
    devices_[addr] = device;
}

// Detaching an address with no device does nothing.
void Bus::detach(unsigned addr) {
    std::lock_guard<std::mutex> hold(mu_);
    devices_.erase(addr);
}

std::vector<std::pair<unsigned long, unsigned long>> Bus::params() const {
    std::lock_guard<std::mutex> hold(mu_);
    // Returns a copy, so the caller can read it while a worker thread keeps adding entries.
    return params_;
}

int Bus::transactions() const {
    std::lock_guard<std::mutex> hold(mu_);
    return transactions_;
}

bool Bus::powered() const {
    // Without a power file the devices are always powered. A missing or unreadable file counts as
    // off, and only a first byte of '1' counts as on. The file is read on every transaction, so
    // tests switch power by rewriting it.
    if (power_file_.empty()) return true;
    const int fd = open(power_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char c = 0;
    const bool on = read(fd, &c, 1) == 1 && c == '1';
    close(fd);
    return on;
}

int Bus::rdwr(int fd, i2c_rdwr_ioctl_data *data) {
    // A descriptor that is not open fails as the kernel's ioctl would.
    if (fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return -1;
    }
    // Power is read before the lock is taken, so the file access happens outside the mutex.
    const bool on = powered();
    std::lock_guard<std::mutex> hold(mu_);
    // A transaction is counted even when it fails, and even when it has zero messages, which then
    // return 0.
    ++transactions_;
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        i2c_msg &msg = data->msgs[i];
        auto it = devices_.find(msg.addr);
        // While unpowered, the first message fails with the same errno as an absent device.
        // Messages already handled in a transaction keep their effect on the device when a later
        // one fails.
        if (!on || it == devices_.end()) {
            errno = ENXIO;
            return -1;
        }
        const bool ok = (msg.flags & I2C_M_RD) != 0 ? it->second->on_read(msg.buf, msg.len)
                                                    : it->second->on_write(msg.buf, msg.len);
        if (!ok) {
            errno = EREMOTEIO;
            return -1;
        }
    }
    // Like the kernel's I2C_RDWR, success returns the number of messages.
    return static_cast<int>(data->nmsgs);
}

int Bus::set_param(int fd, unsigned long request, unsigned long value) {
    if (fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return -1;
    }
    std::lock_guard<std::mutex> hold(mu_);
    // Settings are only recorded, in order; they have no effect on the devices.
    params_.emplace_back(request, value);
    return 0;
}

// ---- Recorder ----

void Recorder::script(const Bytes &answer) {
    std::lock_guard<std::mutex> hold(mu_);
    // Appends, so several calls queue their answers back to back.
    answer_.insert(answer_.end(), answer.begin(), answer.end());
}

std::vector<Recorder::Message> Recorder::messages() const {
    std::lock_guard<std::mutex> hold(mu_);
    return messages_;
}

bool Recorder::on_write(const uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> hold(mu_);
    // Every write is acknowledged, including zero-length address probes, which are recorded with
    // empty data.
    messages_.push_back({false, Bytes(data, data + len)});
    return true;
}

bool Recorder::on_read(uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> hold(mu_);
    // Each byte takes the next scripted byte, or 0xEE once the script is used up. The recorded
    // message holds what was handed out. Example: after script {01,02}, a 3-byte read gives 01 02
    // EE.
    for (size_t i = 0; i < len; ++i) {
        data[i] = answer_.empty() ? 0xEE : answer_.front();
        if (!answer_.empty()) answer_.pop_front();
    }
    messages_.push_back({true, Bytes(data, data + len)});
    return true;
}

// ---- UBX helpers ----

Bytes ubx_frame(uint8_t cls, uint8_t id, const Bytes &payload) {
    Bytes f{0xB5, 0x62, cls, id};
    put_le16(f, static_cast<uint16_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t a = 0, b = 0;
    // The checksum runs over class, id, length and payload: size-2 bytes from offset 2, taken
    // before the checksum is appended. An empty payload gives an 8-byte frame.
    fletcher(f.data() + 2, f.size() - 2, &a, &b);
    f.push_back(a);
    f.push_back(b);
    return f;
}

std::vector<Bytes> load_ubx_frames(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be read yields no bytes and so no frames.
    const Bytes all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<Bytes> frames;
    size_t i = 0;
    // Eight bytes are the least a frame can occupy from position i.
    while (i + 8 <= all.size()) {
        if (all[i] != 0xB5 || all[i + 1] != 0x62) {
            ++i;
            continue;
        }
        // The total frame size is the payload length plus 8. Example: a length of 4 gives a
        // 12-byte frame.
        const size_t len = le16(&all[i + 4]) + 8u;
        // A sync pair whose claimed length runs past the end stops the scan.
        if (i + len > all.size()) break;
        Bytes f(all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(i + len));
        if (checksum_ok(f)) {
            frames.push_back(std::move(f));
            i += len;
        } else {
            // Advancing only one byte past a failed candidate means a stray B5 62 pair cannot
            // swallow a real frame that starts inside it.
            ++i;
        }
    }
    return frames;
}

Bytes pmp_user_data(const Bytes &frame) {
    // The payload starts at frame offset 6. numBytesUserData sits at payload offset 2 (frame
    // offset 8), and the user data starts at payload offset 24 (frame offset 30). Nothing is
    // bounds-checked, so the caller must pass a whole RXM-PMP frame.
    const size_t n = le16(&frame[8]);
    return Bytes(frame.begin() + 30, frame.begin() + 30 + static_cast<long>(n));
}

bool parse_valset(const Bytes &payload, std::map<uint32_t, uint64_t> *values) {
    // The 4-byte header is skipped. A header with nothing after it parses as true with no values.
    // Entries are added to the caller's map: a duplicate key keeps its last value, and entries
    // stored before a failure stay in the map.
    if (payload.size() < 4) return false;
    size_t i = 4;
    while (i < payload.size()) {
        if (i + 4 > payload.size()) return false;
        const uint32_t key = payload[i] | (payload[i + 1] << 8) | (payload[i + 2] << 16) |
                             (static_cast<uint32_t>(payload[i + 3]) << 24);
        i += 4;
        size_t size = 0;
        // Bits 28-30 of the key give the value size. Example: key 0x2091031D has size code 2, so
        // its value is 1 byte. Codes 0, 6 and 7 fail the whole parse.
        switch ((key >> 28) & 0x7) {
            case 1:
            case 2:
                size = 1;
                break;
            case 3:
                size = 2;
                break;
            case 4:
                size = 4;
                break;
            case 5:
                size = 8;
                break;
            default:
                return false;
        }
        if (i + size > payload.size()) return false;
        uint64_t v = 0;
        for (size_t k = 0; k < size; ++k) v |= static_cast<uint64_t>(payload[i + k]) << (8 * k);
        (*values)[key] = v;
        i += size;
    }
    return true;
}

// ---- NEO-D9S ----

D9s::D9s(std::vector<Bytes> pmp_frames) : pmp_frames_(std::move(pmp_frames)) {}

void D9s::set_valset_answer(ValsetAnswer a) {
    // Setters lock because the bus thread reads these members during transfers.
    std::lock_guard<std::mutex> hold(mu_);
    valset_answer_ = a;
}
void D9s::set_pmp_output(bool on) {
    std::lock_guard<std::mutex> hold(mu_);
    pmp_on_ = on;
}
void D9s::set_frames_per_fill(int n) {
    std::lock_guard<std::mutex> hold(mu_);
    frames_per_fill_ = n;
}
void D9s::corrupt_next_frames(int n) {
    std::lock_guard<std::mutex> hold(mu_);
    // Replaces any pending count rather than adding to it.
    corrupt_ = n;
}
void D9s::set_extension(int index, const std::string &text) {
    std::lock_guard<std::mutex> hold(mu_);
    ext_[index] = text;
}
void D9s::refuse_versions(int n) {
    std::lock_guard<std::mutex> hold(mu_);
    refuse_ = n;
}
int D9s::refusals_left() const {
    std::lock_guard<std::mutex> hold(mu_);
    return refuse_;
}
void D9s::set_stream_fails(bool fail) {
    std::lock_guard<std::mutex> hold(mu_);
    stream_fails_ = fail;
}
void D9s::queue_output(const Bytes &bytes) {
    std::lock_guard<std::mutex> hold(mu_);
    // Appended behind any waiting output. Since fill adds PMP frames only to an empty output,
    // queued bytes hold PMP frames back until they are drained.
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}
std::vector<Bytes> D9s::frames_received() const {
    std::lock_guard<std::mutex> hold(mu_);
    return received_;
}
int D9s::valsets() const {
    std::lock_guard<std::mutex> hold(mu_);
    return valsets_;
}
int D9s::pmp_configurations() const {
    std::lock_guard<std::mutex> hold(mu_);
    return pmp_configurations_;
}
std::map<uint32_t, uint64_t> D9s::last_valset() const {
    std::lock_guard<std::mutex> hold(mu_);
    return last_valset_;
}
int D9s::bad_frames() const {
    std::lock_guard<std::mutex> hold(mu_);
    return bad_frames_;
}
bool D9s::pmp_output() const {
    std::lock_guard<std::mutex> hold(mu_);
    return pmp_on_;
}
size_t D9s::waiting() const {
    std::lock_guard<std::mutex> hold(mu_);
    // Counts bytes, not frames.
    return out_.size();
}
Bytes D9s::user_data_sent() const {
    std::lock_guard<std::mutex> hold(mu_);
    return user_data_sent_;
}

bool D9s::on_write(const uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> hold(mu_);
    // The first byte of a write selects the register, so a one-byte write just sets where reads
    // start. Only after register 0xFF do the remaining bytes go to the UBX parser; bytes after any
    // other register are ignored. The parser state persists between writes, so a frame may be
    // split over several of them.
    if (len == 0) return true;  // address probe
    reg_ = data[0];
    if (reg_ == 0xFF) {
        for (size_t i = 1; i < len; ++i) feed(data[i]);
    }
    return true;
}

bool D9s::on_read(uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> hold(mu_);
    // The failure applies only when a read starts at 0xFF. A read that starts at 0xFD and runs on
    // into 0xFF is still acknowledged.
    if (reg_ == 0xFF && stream_fails_) return false;
    for (size_t i = 0; i < len; ++i) {
        switch (reg_) {
            case 0xFD:
                // A read walks the registers. Example: a 3-byte read from 0xFD with 300 bytes
                // waiting gives 0x01 and 0x2C (300 = 0x012C), then the first output byte. The
                // count is latched after refilling and capped at 0xFFFF.
                fill();
                latched_count_ = static_cast<uint16_t>(out_.size() > 0xFFFF ? 0xFFFF : out_.size());
                data[i] = static_cast<uint8_t>(latched_count_ >> 8);
                reg_ = 0xFE;
                break;
            case 0xFE:
                data[i] = static_cast<uint8_t>(latched_count_);
                reg_ = 0xFF;
                break;
            case 0xFF:
                if (out_.empty()) {
                    // An empty stream reads as 0xFF.
                    data[i] = 0xFF;
                } else {
                    data[i] = out_.front();
                    out_.pop_front();
                }
                break;
            default:
                data[i] = 0;
                // Other registers read as zero and advance, so a read from 0xFC reaches the count
                // registers.
                ++reg_;
                break;
        }
    }
    return true;
}

// Input parser, a state machine over the bytes written after register 0xFF. Recovery: a byte
// that breaks the sync pair restarts the search (a second 0xB5 is taken as a new first sync
// byte); a frame too long for the module or with a wrong checksum is counted and dropped, and
// the search restarts with the next byte.
void D9s::feed(uint8_t byte) {
    switch (in_) {
        case In::kSync1:
            // Bytes outside a frame, other than 0xB5, are dropped without being counted.
            if (byte == 0xB5) {
                frame_.assign(1, byte);
                in_ = In::kSync2;
            }
            break;
        case In::kSync2:
            if (byte == 0x62) {
                frame_.push_back(byte);
                in_ = In::kHeader;
            } else if (byte != 0xB5) {
                in_ = In::kSync1;
            }
            break;
        case In::kHeader:
            frame_.push_back(byte);
            if (frame_.size() == 6) {
                // want_ counts the payload plus two checksum bytes. The limit of 1026 admits
                // payloads of up to 1024 bytes. An oversize frame is counted without its body
                // being consumed, so its body bytes are searched again for a sync pair.
                want_ = le16(&frame_[4]) + 2u;
                if (want_ > 1026) {
                    ++bad_frames_;
                    in_ = In::kSync1;
                } else {
                    in_ = In::kBody;
                }
            }
            break;
        case In::kBody:
            frame_.push_back(byte);
            // want_ is at least 2 on entering the body, so it never decrements from zero.
            if (--want_ == 0) {
                if (checksum_ok(frame_)) {
                    // Valid frames are recorded before they are handled, so frames of any class
                    // and id appear here.
                    received_.push_back(frame_);
                    handle(frame_);
                } else {
                    ++bad_frames_;
                }
                in_ = In::kSync1;
            }
            break;
    }
}

void D9s::handle(const Bytes &frame) {
    const uint8_t cls = frame[2], id = frame[3];
    const Bytes payload(frame.begin() + 6, frame.end() - 2);
    if (cls == 0x06 && id == 0x8A) {
        // A VALSET is counted whether or not it parses.
        ++valsets_;
        std::map<uint32_t, uint64_t> values;
        const bool ok = parse_valset(payload, &values);
        if (ok) {
            last_valset_ = values;
            // Without this key pmp_on_ keeps its value. pmp_configurations_ grows for every parsed
            // VALSET while the output is on, including VALSETs that do not carry the key.
            auto it = values.find(0x2091031Du);
            if (it != values.end()) pmp_on_ = it->second != 0;
            if (pmp_on_) ++pmp_configurations_;
        }
        if (valset_answer_ == ValsetAnswer::kNone) return;
        // A NAK is sent when parsing fails or when the answer is set to kNak. The ACK payload
        // names the class and id being answered, and it joins the output behind any waiting bytes.
        const uint8_t ack_id = ok && valset_answer_ == ValsetAnswer::kAck ? 0x01 : 0x00;
        const Bytes ack = ubx_frame(0x05, ack_id, {0x06, 0x8A});
        out_.insert(out_.end(), ack.begin(), ack.end());
    } else if (cls == 0x0A && id == 0x04 && payload.empty()) {
        // A poll is recognised only with an empty payload. Each refused answer uses up one
        // refusal.
        const Bytes ver = mon_ver(refuse_ > 0);
        if (refuse_ > 0) --refuse_;
        out_.insert(out_.end(), ver.begin(), ver.end());
    }
}

void D9s::fill() {
    // Frames are added only when the output is fully drained, so PMP frames never mix with other
    // queued bytes. Once the recording is used up, no more PMP frames come.
    if (!pmp_on_ || !out_.empty()) return;
    for (int k = 0; k < frames_per_fill_ && next_pmp_ < pmp_frames_.size(); ++k) {
        Bytes f = pmp_frames_[next_pmp_++];
        if (corrupt_ > 0) {
            --corrupt_;
            // Flipping bits of the last checksum byte makes the checksum fail.
            f.back() ^= 0x55;
        } else if (frames_per_fill_ == 1) {
            const Bytes user = pmp_user_data(f);
            user_data_sent_.insert(user_data_sent_.end(), user.begin(), user.end());
        }
        out_.insert(out_.end(), f.begin(), f.end());
    }
}

Bytes D9s::mon_ver(bool refuse) const {
    Bytes payload;
    // The payload is 30 + 10 + 4×30 = 160 bytes. A refusal replaces only the fourth extension.
    pad_text(payload, "EXT CORE 1.00 (cd6322)", 30);
    pad_text(payload, "00190000", 10);
    for (int i = 0; i < 4; ++i) pad_text(payload, refuse && i == 3 ? "MOD=NEO-M9N" : ext_[i], 30);
    return ubx_frame(0x0A, 0x04, payload);
}

// ---- KWS module ----

Kws::Kws(std::string model, std::string sw, std::string hw)
    : model_(std::move(model)), sw_(std::move(sw)), hw_(std::move(hw)) {}

void Kws::feed(const Bytes &bytes) {
    std::lock_guard<std::mutex> hold(mu_);
    pending_data_.insert(pending_data_.end(), bytes.begin(), bytes.end());
}
void Kws::corrupt_next_crc() {
    std::lock_guard<std::mutex> hold(mu_);
    // The flag stays set until a data frame carrying at least one byte is sent.
    corrupt_crc_ = true;
}
void Kws::set_script(const Script &s) {
    std::lock_guard<std::mutex> hold(mu_);
    script_ = s;
}
std::vector<uint32_t> Kws::words() const {
    std::lock_guard<std::mutex> hold(mu_);
    return words_;
}
int Kws::bad_words() const {
    std::lock_guard<std::mutex> hold(mu_);
    return bad_words_;
}
Bytes Kws::image() const {
    std::lock_guard<std::mutex> hold(mu_);
    return image_;
}
std::vector<size_t> Kws::block_lengths() const {
    std::lock_guard<std::mutex> hold(mu_);
    return block_lengths_;
}
std::vector<Bytes> Kws::blocks() const {
    std::lock_guard<std::mutex> hold(mu_);
    return blocks_;
}
std::vector<uint8_t> Kws::accepted_numbers() const {
    std::lock_guard<std::mutex> hold(mu_);
    return accepted_;
}
int Kws::bad_blocks() const {
    std::lock_guard<std::mutex> hold(mu_);
    return bad_blocks_;
}
Bytes Kws::control_bytes() const {
    std::lock_guard<std::mutex> hold(mu_);
    return control_;
}
bool Kws::finished() const {
    std::lock_guard<std::mutex> hold(mu_);
    return finished_;
}

bool Kws::on_write(const uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> hold(mu_);
    if (len == 0) return true;  // address probe
    // In update mode a single byte is a control byte. EOT gets an ACK and leaves update mode, or a
    // NAK if the script says so. Other single bytes are only recorded. Longer writes are blocks.
    if (updating_) {
        if (len == 1) {
            control_.push_back(data[0]);
            if (data[0] == kEot) {
                if (script_.never_ack_eot) {
                    answers_.push_back(kNak);
                } else {
                    answers_.push_back(kAck);
                    finished_ = true;
                    updating_ = false;
                }
            }
        } else {
            take_block(data, len);
        }
        return true;
    }
    // Outside update mode, writes that are not 4 bytes long are ignored without counting as bad
    // words.
    if (len != 4) return true;  // not a command word: ignored
    // Example of a valid word: code 0x00 gives 03 55 00 56, since 03^55^00 = 56. A bad word clears
    // last_code_, so later reads give 0xFF.
    if (data[0] != 0x03 || data[1] != 0x55 || (data[0] ^ data[1] ^ data[2]) != data[3]) {
        ++bad_words_;
        last_code_ = -1;
        return true;
    }
    // The word is stored little-endian, so 03 55 00 56 becomes 0x56005503.
    words_.push_back(data[0] | (data[1] << 8) | (data[2] << 16) |
                     (static_cast<uint32_t>(data[3]) << 24));
    last_code_ = data[2];
    if (last_code_ == 0x99) {
        // Only the sequence state is reset. The image, block lists and counters from an earlier
        // update are kept and added to. Because blocks_ is then non-empty, the start byte no
        // longer changes the check mode.
        updating_ = true;
        answers_.assign(script_.start.begin(), script_.start.end());
        expected_ = 1;
        ordinal_ = 1;
        nak_done_ = false;
    }
    return true;
}

void Kws::take_block(const uint8_t *data, size_t len) {
    // Every block write is recorded before the script is consulted.
    block_lengths_.push_back(len);
    blocks_.emplace_back(data, data + len);
    // The ordinal does not advance here, so every resend of that block is cancelled as well.
    if (script_.cancel_at_block == ordinal_) {
        answers_.push_back(kCan);
        answers_.push_back(kCan);
        return;
    }
    if (script_.nak_once_at_block == ordinal_ && !nak_done_) {
        nak_done_ = true;
        answers_.push_back(kNak);
        return;
    }
    // Refusals made by the script are not counted in bad_blocks_.
    if (script_.never_ack_blocks) {
        answers_.push_back(kNak);
        return;
    }
    const bool crc_mode = crc_mode_;
    // A block is STX, its number, 255 minus the number, and 1024 data bytes, followed by either a
    // big-endian CRC (1029 bytes) or a one-byte sum (1028). Example: block 1 starts 02 01 FE.
    bool ok = len == (crc_mode ? 1029u : 1028u) && data[0] == kStx && data[1] + data[2] == 255;
    if (ok) {
        const uint8_t *payload = data + 3;
        if (crc_mode) {
            ok = crc_xmodem(payload, 1024) == ((data[1027] << 8) | data[1028]);
        } else {
            unsigned sum = 0;
            for (int i = 0; i < 1024; ++i) sum += payload[i];
            ok = static_cast<uint8_t>(sum) == data[1027];
        }
    }
    // expected_ is 8-bit, so block numbers wrap after 255 to 0, as XMODEM numbers do.
    if (ok && data[1] == expected_) {
        image_.insert(image_.end(), data + 3, data + 3 + 1024);
        accepted_.push_back(data[1]);
        ++expected_;
        ++ordinal_;
        answers_.push_back(kAck);
    } else if (ok && data[1] == static_cast<uint8_t>(expected_ - 1)) {
        answers_.push_back(kAck);  // a repeat of the block already taken
    } else {
        ++bad_blocks_;
        answers_.push_back(kNak);
    }
}

bool Kws::on_read(uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> hold(mu_);
    // Zeroing first pads short answers.
    memset(data, 0, len);
    if (updating_ || !answers_.empty()) {
        // In update mode, or while answers remain, each read hands out one queued byte, or 0 when
        // the queue is empty.
        if (len >= 1 && !answers_.empty()) {
            data[0] = answers_.front();
            answers_.pop_front();
            // The start byte handed out chooses the block check.
            if (blocks_.empty() && (data[0] == 'C' || data[0] == kNak)) crc_mode_ = data[0] == 'C';
        }
        return true;
    }
    const std::string *text = nullptr;
    switch (last_code_) {
        case 0x00:
            text = &model_;
            break;
        case 0x01:
            text = &sw_;
            break;
        case 0x02:
            text = &hw_;
            break;
        case 0xAA: {
            size_t n = 0;
            // The frame is 0x55, a big-endian count n, then n bytes, where n = min(pending, len-5,
            // 19). The big-endian CRC covers the header and data. Example: a 10-byte read with 30
            // bytes pending sends 5. Reads shorter than 5 bytes get a truncated empty frame.
            // Because last_code_ stays 0xAA, later reads keep draining.
            if (len >= 5) n = std::min({pending_data_.size(), len - 5, size_t{19}});
            Bytes f{0x55, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            for (size_t i = 0; i < n; ++i) {
                f.push_back(pending_data_.front());
                pending_data_.pop_front();
            }
            uint16_t crc = crc_xmodem(f.data(), f.size());
            if (corrupt_crc_ && n > 0) {
                crc ^= 0x0001;
                corrupt_crc_ = false;
            }
            f.push_back(static_cast<uint8_t>(crc >> 8));
            f.push_back(static_cast<uint8_t>(crc));
            memcpy(data, f.data(), std::min(len, f.size()));
            return true;
        }
        default:
            // An unknown code, or a read after a bad word, reads as all 0xFF.
            memset(data, 0xFF, len);
            return true;
    }
    // A text longer than the read is truncated; a shorter one is followed by zeros.
    memcpy(data, text->data(), std::min(len, text->size()));
    return true;
}

// ---- Bench ----

namespace {
std::string bench_file(const testsupport::TempDir &tmp, const std::string &short_dir,
                       const std::string &name, const std::string &content) {
    std::string path;
    // An empty short_dir uses the temporary directory. A mkdir failure, such as an existing
    // directory, is ignored. The file is rewritten each time.
    if (short_dir.empty()) {
        path = tmp.file(name);
    } else {
        mkdir(short_dir.c_str(), 0755);
        path = short_dir + "/" + name;
    }
    testsupport::write_file(path, content);
    return path;
}
}  // namespace

// Members initialise in declaration order, so dir_ exists before bench_file uses it, and power_ is
// set before bus_ is given it. The power file starts at "0", so the devices stay silent until a
// test writes "1".
Bench::Bench(const std::string &short_dir)
    : dev_(bench_file(dir_, short_dir, "i2c", "")),
      power_(bench_file(dir_, short_dir, "pwr", "0")),
      bus_(power_) {}

SatelliteModule_t Bench::module() const {
    SatelliteModule_t m;
    memset(&m, 0, sizeof m);
    m.fd = -1;
    // The paths point into this Bench's strings, so the record is valid only while the Bench
    // lives.
    m.i2c_path = dev_.c_str();
    m.power_path = power_.c_str();
    return m;
}

char Bench::power_state() const {
    const std::vector<unsigned char> bytes = testsupport::read_file(power_);
    // A missing or empty file gives '\0'.
    return bytes.empty() ? '\0' : static_cast<char>(bytes[0]);
}

}  // namespace lbandsim
