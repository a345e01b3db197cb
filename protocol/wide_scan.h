#pragma once

// AVX2 forms of the two scans every received byte goes through (the checksum, and the check that a
// payload is plain text), for the processors that have it: twice the bytes a step of the SSE2 forms.
// Each takes the whole 32-byte steps of the bytes and says how many it took; the caller does the rest.

#include <cstddef>
#include <cstdint>

// Whether the processor runs the functions below (asked once). False where they are not built.
bool WideScanAvailable();

// Adds the bytes of the steps taken to *sum.
std::size_t WideSumBytes(const std::uint8_t* bytes, std::size_t size, std::uint64_t* sum);

// Clears *plain when a byte of the steps taken is not printable ASCII or is '"' or '\\'.
std::size_t WidePlainCheck(const std::uint8_t* bytes, std::size_t size, bool* plain);
