// The baseline velmora-cli's receive path is held to: a bare reader written as one would in C, doing
// the same work and nothing more. It connects to ADDRESS:8899, reads 256 KiB at a time (as velmora-cli
// does), cuts out each frame, checks its magic, length and checksum, and prints "HH:MM:SS.mmm < N
// "text"" for it to standard output, escaping what is not printable ASCII; no allocation per frame, one
// write per 64 KiB of lines.
//
// usage: velmora_frame_printer ADDRESS

#include "bare_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::uint32_t MAGIC = 0x20189618;
constexpr std::size_t HEADER = 20;
constexpr std::size_t MAX_PAYLOAD = 2028;

std::uint32_t read32(const unsigned char* bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

char out[1 << 16];
std::size_t used = 0;

void flush()
{
    std::size_t written = 0;
    while (written < used) {
        const ssize_t count = ::write(1, out + written, used - written);
        if (count <= 0)
            return;
        written += static_cast<std::size_t>(count);
    }
    used = 0;
}

void print(const unsigned char* payload, std::size_t length)
{
    if (used + 32 + 4 * length > sizeof out)
        flush();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    static time_t second = -1;
    static char clock[9];
    if (now.tv_sec != second) {
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        second = now.tv_sec;
    }
    used += static_cast<std::size_t>(
        std::snprintf(out + used, 32, "%s.%03ld < %zu \"", clock, now.tv_nsec / 1000000, length));
    // Most payloads are plain text: checked without an early exit (so it vectorises), then copied whole.
    unsigned special = 0;
    for (std::size_t i = 0; i < length; ++i)
        special |=
            static_cast<unsigned>(payload[i] < 0x20 || payload[i] >= 0x7F || payload[i] == '"' || payload[i] == '\\');
    if (special == 0) {
        std::memcpy(out + used, payload, length);
        used += length;
        out[used++] = '"';
        out[used++] = '\n';
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char byte = payload[i];
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out[used++] = static_cast<char>(byte);
        } else {
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = digits[byte >> 4];
            out[used++] = digits[byte & 15];
        }
    }
    out[used++] = '"';
    out[used++] = '\n';
}

} // namespace

int main(int argc, char** argv)
{
    sockaddr_in address{};
    if (!BareAddressArgument(argc, argv, &address))
        return 2;
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 3;
    static unsigned char held[(1 << 18) + HEADER + MAX_PAYLOAD];
    std::size_t have = 0;
    for (;;) {
        const ssize_t count = ::recv(sock, held + have, 1 << 18, 0);
        if (count <= 0)
            break;
        have += static_cast<std::size_t>(count);
        std::size_t at = 0;
        while (have - at >= HEADER) {
            const unsigned char* frame = held + at;
            const std::uint32_t length = read32(frame + 4);
            if (read32(frame) != MAGIC || length == 0 || length > MAX_PAYLOAD) {
                ++at; // not a frame start: look one byte on
                continue;
            }
            if (have - at < HEADER + length)
                break;
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i < length; ++i)
                sum += frame[HEADER + i];
            if (sum == read32(frame + 8))
                print(frame + HEADER, length);
            at += HEADER + length;
        }
        std::memmove(held, held + at, have - at);
        have -= at;
    }
    flush();
    ::close(sock);
    return 0;
}
