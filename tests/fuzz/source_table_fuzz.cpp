// The caster's answer to a source-table request: a real connection to a loopback caster that
// answers with the input, in up to eight parts.
//
// Input: two bytes of table buffer length (little-endian, 2 to 4097 bytes), one byte whose low
// three bits give the number of extra parts the answer is cut into, then the answer.
//
// Holds for every answer: the result is the table's length, "read failed" (-4), "no end after
// five reads" (-7) or "buffer too small" (-8); a table is NUL-terminated inside the buffer (which
// is exactly as large as stated), is the beginning of the answer and holds "ENDSOURCETABLE";
// no descriptor is left open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "caster/ppp_ntrip.h"
#include "tests/fuzz/caster_peer.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::setup_messages();
    fuzzsupport::CasterPeer &peer = fuzzsupport::CasterPeer::instance();
    fuzzsupport::Input in(data, size);
    const int32_t buf_len = 2 + in.le16() % 4096;
    const unsigned parts = 1 + (in.byte() & 7);
    const std::string answer(reinterpret_cast<const char *>(in.data()), in.left());

    std::vector<std::string> pieces;
    const size_t step = answer.size() / parts + 1;
    for (size_t pos = 0; pos < answer.size(); pos += step)
        pieces.push_back(answer.substr(pos, step));

    QEVNetDev_t dev;
    memset(&dev, 0, sizeof dev);
    strcpy(dev.ip_addr_buf, "127.0.0.1");
    dev.port_int = peer.port();
    strcpy(dev.usr, "dXNlcjpwYXNz");

    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(buf_len)]);
    const int fds_before = fuzzsupport::count_fds();
    peer.serve(pieces);
    const int r = GetVRSSource(&dev, buf.get(), buf_len);
    peer.finish();

    FUZZ_CHECK(r >= 0 || r == -4 || r == -7 || r == -8);
    if (r >= 0) {
        FUZZ_CHECK(r < buf_len && buf[r] == '\0');
        FUZZ_CHECK(static_cast<size_t>(r) <= answer.size());
        FUZZ_CHECK(answer.compare(0, static_cast<size_t>(r), buf.get(), static_cast<size_t>(r)) ==
                   0);
        FUZZ_CHECK(memmem(buf.get(), static_cast<size_t>(r), "ENDSOURCETABLE", 14) != nullptr);
    }
    FUZZ_CHECK(fuzzsupport::count_fds() == fds_before);
    return 0;
}
