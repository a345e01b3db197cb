#pragma once

#include <cstdint>

// Where a connection runs between: the console's address and port and the device's, in host order. All
// zero when not known.
struct ConnectionEndpoints {
    std::uint32_t localAddress = 0;
    std::uint32_t peerAddress = 0;
    std::uint16_t localPort = 0;
    std::uint16_t peerPort = 0;

    bool known() const { return peerAddress != 0 && localPort != 0; }
};
