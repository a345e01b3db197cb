#pragma once

// Opens a saved recording again as a session record, so the traffic window shows it as it was recorded:
// velmora's JSON lines event by event (times, reply times, reasons and bytes as they were written), or a
// packet capture (RecordingReader's: pcap or pcapng, any tool's) read as the console reads a connection:
// what the console sent cut into frames as the device reads them, what the device sent into received
// and dropped frames and discarded bytes, each at the time its packet was captured.
//
// The record keeps what its limits allow (the newest events), and says how many older ones it let go.

#include "session_record.h"

#include <string>

// False with *error saying what the file is and where it stops being a recording; what was read before
// a fault stays in record.
bool LoadRecording(const std::string& path, SessionRecord& record, std::string* error);
