// Feeds arbitrary files to what reads recordings: the reader (JSON lines, pcap and pcapng with TCP put
// back together), the learner and the loader the traffic window opens them with. AddressSanitizer and
// UBSan catch any overrun or undefined step; the check below catches a learned script the device could
// not read back, which would serve a device that answers nothing.

#include "demo_device.h"
#include "recording_loader.h"
#include "recording_reader.h"
#include "script_learner.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A folder of this process's own for the one file each input becomes.
const std::string& inputPath()
{
    static const std::string path = [] {
        char folder[] = "/tmp/velmora-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            std::abort();
        return std::string(folder) + "/input";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = inputPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    std::string error;
    if (auto reader = RecordingReader::open(path, {}, &error)) {
        RecordedPiece piece;
        while (reader->next(&piece)) {
        }
    }
    if (const auto learned = LearnScript(path, {}, &error)) {
        std::string why;
        if (!ReplyScript::parse(learned->text, &why)) {
            std::fprintf(stderr, "a learned script does not read back: %s\n%s\n", why.c_str(), learned->text.c_str());
            std::abort();
        }
    }
    SessionRecord record(1000, std::size_t{1} << 20);
    LoadRecording(path, record, &error);
    return 0;
}
