#pragma once

// Tests that need port 8899 each use an address of their own, written 127.0.N.M. A second copy of the
// suite running at once on this machine would use the very same ones, so every test process moves its
// addresses to 127.S.N.M, where S is a second octet no other running test process holds.

#include <string>

namespace testdevice {

// text with every "127.0.N." in it (N from 1) moved to this process's own "127.S.N.". Also for texts
// that quote an address, such as an expected message.
std::string Loopback(const std::string& text);

// The second octet this process holds.
int LoopbackSlot();

} // namespace testdevice
