// The demo device's reply rules on a long command: 100 pattern rules that each reject a 2,028-byte
// command before the catch-all answers, against 100 exact rules doing the same work. The goal is the
// time per reply, which is what a script of many rules costs a device under load.

#include "bench_ratio.h"
#include "demo_device.h"
#include "frame.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int RULES = 100;

std::vector<std::uint8_t> longCommand()
{
    std::string text;
    while (text.size() < 2028)
        text += "set channel=" + std::to_string(text.size()) + " ";
    text.resize(2028);
    std::vector<std::uint8_t> frame(FRAME_HEADER_SIZE + text.size());
    BuildFrame({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, frame);
    return frame;
}

void replyBench(benchmark::State& state, bool patterns)
{
    std::string text;
    for (int rule = 0; rule < RULES; ++rule)
        text += patterns ? "/^get (\\w+) " + std::to_string(rule) + "$/ => \\1\n"
                         : "get value " + std::to_string(rule) + " => ok\n";
    text += "* => ok\n";
    const auto script = ReplyScript::parse(text, nullptr);
    if (!script) {
        state.SkipWithError("the script did not parse");
        return;
    }
    DeviceSession session(*script, nullptr);
    const std::vector<std::uint8_t> frame = longCommand();
    for (auto _ : state) {
        DeviceActions actions = session.receive(frame.data(), static_cast<int>(frame.size()));
        benchmark::DoNotOptimize(actions);
    }
}

void BM_PatternRulesReply(benchmark::State& state)
{
    replyBench(state, true);
}

void BM_ExactRulesReply(benchmark::State& state)
{
    replyBench(state, false);
}

} // namespace

BENCHMARK(BM_PatternRulesReply);
BENCHMARK(BM_ExactRulesReply);
VELMORA_LIMIT("BM_PatternRulesReply", 50e-6);
VELMORA_STABLE("BM_PatternRulesReply"); // about 10 us: five times inside its goal
