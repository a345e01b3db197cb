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

// Decodes a run of three-byte UTF-8 characters (Chinese text), four from twelve bytes a step (SSSE3,
// which every processor with AVX2 has), while sixteen bytes are there to read. Stops before the first
// step that holds anything else, an overlong form or a surrogate included; returns the bytes taken (a
// third of them the units written).
std::size_t WideDecodeThreeByteRun(const std::uint8_t* bytes, std::size_t size, char16_t* out);

// The reassembler's scan of a payload, 32 bytes a step: adds them to *sum, widens each to its UTF-16
// unit in text (as if the payload were ASCII), and sets *highBit or *zero when a byte has the high bit
// set or is zero. Returns the bytes taken.
std::size_t WideScanPayload(const std::uint8_t* bytes, std::size_t size, char16_t* text, std::uint64_t* sum,
                            bool* highBit, bool* zero);
