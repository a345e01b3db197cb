#include "loopback.h"

#include "socket_ops.h"
#include "unique_fd.h"

#include <cctype>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace testdevice {

namespace {

// 127.100.0.0 to 127.199.255.255 belong to the pytest plugin's simulators, which pick addresses there
// at random.
bool SlotFree(int slot)
{
    return slot < 100 || slot > 199;
}

struct Claim {
    int slot = 0;
    UniqueFd holder;
};

// The slot is held by listening on 127.S.255.254:8899 for as long as this process lives: the system
// refuses that to every other process, and gives it back however this one ends.
Claim ClaimSlot()
{
    SocketStartup();
#ifdef _WIN32
    const int process = _getpid();
#else
    const int process = static_cast<int>(::getpid());
#endif
    constexpr int FIRST = 20;
    constexpr int COUNT = 235;
    for (int attempt = 0; attempt < COUNT; ++attempt) {
        const int slot = FIRST + (process + attempt) % COUNT;
        if (!SlotFree(slot))
            continue;
        const std::string address = "127." + std::to_string(slot) + ".255.254";
        Claim claim;
        claim.holder.reset(SocketListen(*ParseNumericAddress(address, 8899), 1));
        if (claim.holder.valid()) {
            claim.slot = slot;
            return claim;
        }
    }
    throw std::runtime_error("every loopback slot for tests is held by another process");
}

const Claim& OwnClaim()
{
    static const Claim claim = ClaimSlot();
    return claim;
}

} // namespace

int LoopbackSlot()
{
    return OwnClaim().slot;
}

std::string Loopback(const std::string& text)
{
    static const std::string FROM = "127.0.";
    const std::string to = "127." + std::to_string(LoopbackSlot()) + ".";
    std::string moved;
    moved.reserve(text.size() + 4);
    std::size_t at = 0;
    for (;;) {
        const std::size_t found = text.find(FROM, at);
        const std::size_t next = found + FROM.size();
        const bool address = found != std::string::npos && next < text.size() && text[next] >= '1' &&
                             text[next] <= '9' &&
                             (found == 0 || !std::isdigit(static_cast<unsigned char>(text[found - 1])));
        if (found == std::string::npos) {
            moved.append(text, at, std::string::npos);
            return moved;
        }
        moved.append(text, at, found - at);
        moved.append(address ? to : FROM);
        at = next;
    }
}

} // namespace testdevice
