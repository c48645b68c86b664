#include "transport/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ppp::transport {

int resolve_ipv4(const char *host, in_addr *out, int *resolver_error) {
    if (resolver_error != nullptr) *resolver_error = 0;
    if (host == nullptr || out == nullptr) {
        if (resolver_error != nullptr) *resolver_error = HOST_NOT_FOUND;
        return -1;
    }
    // The answer's lists live in the caller's buffer; grow it while the resolver asks for more.
    constexpr size_t kFirstSize = 2048;
    constexpr size_t kMaxSize = 64 * 1024;
    std::vector<char> buffer(kFirstSize);
    hostent entry{};
    hostent *result = nullptr;
    int herr = 0;
    int rc;
    while ((rc = gethostbyname_r(host, &entry, buffer.data(), buffer.size(), &result, &herr)) ==
               ERANGE &&
           buffer.size() < kMaxSize) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || result == nullptr || result->h_addrtype != AF_INET || result->h_length != 4 ||
        result->h_addr_list[0] == nullptr) {
        if (resolver_error != nullptr) *resolver_error = herr != 0 ? herr : HOST_NOT_FOUND;
        return -1;
    }
    memcpy(&out->s_addr, result->h_addr_list[0], sizeof out->s_addr);
    return 0;
}

}  // namespace ppp::transport
