/*
 * Feeds byte chunks to the frame reassembler and compares what comes out: texts, pauses,
 * diagnostic lines, observer events and the return value. Test helpers build the frames as a
 * 20-byte header plus the payload, which is where the expected byte counts come from. One fixture
 * records texts and pauses through callbacks, while the observer tests use an event log to check
 * order and reasons. The cases cover chunks that split or join frames, damaged input in both
 * synchronisation modes, and the decoding of text.
 */
#include "frame_reassembler.h"
#include "memory_stream.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace testframes;
using namespace std::chrono_literals;

namespace {

// Records what the reassembler shows: texts, pauses and diagnostic lines.
class ReassemblerTest : public testing::Test {
protected:
    ReassemblerTest()
    {
        m_reassembler.setTextSink([this](std::u16string_view text) { m_texts.emplace_back(text); });
        // The sleeper only notes the pause and returns true, meaning carry on, so no test really
        // waits. The display pause is set below because it is zero by default, and then the
        // sleeper is not called.
        m_reassembler.setSleeper([this](std::chrono::milliseconds pause) {
            m_pauses.push_back(pause);
            return true;
        });
        m_reassembler.setDiagnosticStream(m_diagnostics.stream());
        m_reassembler.setDisplayPause(FrameReassembler::DISPLAY_PAUSE);
    }

    int feed(const Bytes& bytes) { return m_reassembler.FeedBytes(bytes.data(), static_cast<int>(bytes.size())); }
    std::string diagnostics() { return m_diagnostics.text(); }

    FrameReassembler m_reassembler;
    std::vector<std::u16string> m_texts;
    std::vector<std::chrono::milliseconds> m_pauses;

private:
    MemoryStream m_diagnostics;
};

TEST_F(ReassemblerTest, TwoFramesInOneChunkShowBothWithLinesAndPauses)
{
    // The frames take 22 and 23 bytes. Once the first is done, 23 bytes are still held, hence
    // m_index 23; after the second there are none.
    const Bytes chunk = concat({frameOf("ab"), frameOf("xyz")});
    ASSERT_EQ(chunk.size(), 45u);
    EXPECT_EQ(feed(chunk), 0);
    EXPECT_EQ(m_texts, (std::vector<std::u16string>{u"ab", u"xyz"}));
    EXPECT_EQ(diagnostics(), "m_index 23 \r\nm_index 0 \r\n");
    EXPECT_EQ(m_pauses, (std::vector<std::chrono::milliseconds>{100ms, 100ms}));
    EXPECT_EQ(m_reassembler.index(), 0);
}

TEST_F(ReassemblerTest, ChunkPastTheBufferReportsADiscardFromAnEarlyRound)
{
    // The first 2048 bytes are garbage and go; the round after them holds only good frames.
    const Bytes chunk = concat({Bytes(FrameReassembler::BUFFER_SIZE, 0x55), frameOf("after")});
    // The -1 must outlive the round that caused it: the second round sees just the 25 bytes of a
    // good frame and shows its text, but may not turn the result back to 0.
    EXPECT_EQ(feed(chunk), -1);
    EXPECT_EQ(m_texts, std::vector<std::u16string>{u"after"});
}

// Writes down everything the reassembler reports, in order, beside the texts it hands over.
class EventLog : public FrameObserver {
public:
    void frameAccepted(const FrameHeader& header, std::span<const std::uint8_t> frame) override
    {
        // The header's length counts the payload alone, the span the header as well, so "ok" gives
        // "accepted 2 in 22".
        m_events.push_back("accepted " + std::to_string(header.length) + " in " + std::to_string(frame.size()));
    }
    void frameRejected(const FrameHeader& header, std::span<const std::uint8_t>, std::uint32_t computed) override
    {
        m_events.push_back("rejected " + describeBadChecksum(header.checksum, computed));
    }
    void bytesDiscarded(std::span<const std::uint8_t> bytes, DiscardReason reason) override
    {
        m_events.push_back("discarded " + std::to_string(bytes.size()) + ": " + describe(reason));
    }
    std::vector<std::string> m_events;
};

struct ObserverCase {
    const char* name;
    Bytes chunk;
    std::vector<std::string> expected;
};

// gtest calls this to print a parameter; without it, messages would show the raw bytes of the
// struct.
void PrintTo(const ObserverCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReassemblerObserverTest : public testing::TestWithParam<ObserverCase> {};

TEST_P(ReassemblerObserverTest, ReportsEachFrameBeforeItsTextAndEachDiscardWithItsReason)
{
    FrameReassembler reassembler;
    EventLog log;
    reassembler.setObserver(&log);
    // The sink writes into the observer's list, so one comparison also checks the order. Narrowing
    // to char works because these texts are ASCII.
    reassembler.setTextSink(
        [&log](std::u16string_view text) { log.m_events.push_back("text " + std::string(text.begin(), text.end())); });
    const Bytes& chunk = GetParam().chunk;
    reassembler.FeedBytes(chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_EQ(log.m_events, GetParam().expected);
}

// The payload abc sums to 97 + 98 + 99 = 294, or 0x126. After a bad checksum the length field
// still tells where the next frame starts, so b arrives. A wrong magic or length gives no such
// distance, and the rest of the chunk goes: 9 + 24 = 33 bytes, or 23 + 24 = 47.
INSTANTIATE_TEST_SUITE_P(
    Reassembler, ReassemblerObserverTest,
    testing::Values(ObserverCase{"goodFrame", frameOf("ok"), {"accepted 2 in 22", "text ok"}},
                    ObserverCase{"badChecksum",
                                 concat({withBadChecksum(frameOf("abc")), frameOf("b")}),
                                 {"rejected bad checksum: frame says 0x0000017C, payload sums to 0x00000126",
                                  "accepted 1 in 21", "text b"}},
                    ObserverCase{"wrongMagic",
                                 concat({Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, frameOf("lost")}),
                                 {"discarded 33: no frame magic where a frame must start"}},
                    ObserverCase{"badLength",
                                 concat({withLength(frameOf("abc"), 0), frameOf("lost")}),
                                 {"discarded 47: length field out of range"}},
                    ObserverCase{
                        "negativeLength", withLength(frameOf("abc"), -3), {"discarded 23: length field out of range"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SyncCase {
    const char* name;
    SyncMode mode;
    std::vector<Bytes> chunks;
    std::vector<std::u16string> texts;
    std::vector<std::string> events; // what the observer hears, texts aside
};

void PrintTo(const SyncCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReassemblerSyncTest : public testing::TestWithParam<SyncCase> {};

TEST_P(ReassemblerSyncTest, FindsFramesBehindGarbageOnlyWhenResynchronising)
{
    FrameReassembler reassembler;
    reassembler.setSyncMode(GetParam().mode);
    EventLog log;
    reassembler.setObserver(&log);
    std::vector<std::u16string> texts;
    reassembler.setTextSink([&texts](std::u16string_view text) { texts.emplace_back(text); });
    // One reassembler takes all chunks of a case, so bytes held from one chunk meet the next. The
    // split magic depends on it: the frame's first two bytes, at the end of the first chunk, must
    // be kept and just the 9 before them discarded.
    for (const Bytes& chunk : GetParam().chunks)
        reassembler.FeedBytes(chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_EQ(texts, GetParam().texts);
    std::vector<std::string> problems;
    for (const std::string& event : log.m_events) {
        if (!event.starts_with("accepted"))
            problems.push_back(event);
    }
    EXPECT_EQ(problems, GetParam().events);
}

// These nine bytes are counted in the expected events, in the 9 of wrong and in 9 + 23 + 23 = 55,
// so a change of length must be made there too.
const Bytes garbage{'n', 'o', 'i', 's', 'e', 0x18, 0x96, '!', 0x18};
// A false magic inside garbage, with a length that makes it look like a frame of 3 bytes.
const Bytes falseMagic = concat({Bytes{'x', 'y'}, withBadChecksum(frameOf("abc")), Bytes{'z'}});
const Bytes oneFrame = frameOf("one");
const std::string wrong = "discarded 9: no frame magic where a frame must start";
// A header that claims 100 bytes of payload (and their checksum) over two good frames and 54 bytes of
// filler, then one more good frame.
const Bytes lyingHeader = [] {
    // Only the header is kept, so its 100 bytes are taken from whatever follows: 23 + 23 for two
    // frames and 54 of filler. Their sum does not match that of 100 times the letter p.
    const Bytes claimed = frameOf(std::string(100, 'p'));
    return Bytes(claimed.begin(), claimed.begin() + FRAME_HEADER_SIZE);
}();
const Bytes lyingExtent = concat({frameOf("one"), frameOf("two"), Bytes(54, 'q')});
// Objects like these are initialised from top to bottom, so this one must stay below the parts it
// joins.
const Bytes lyingStream = concat({lyingHeader, lyingExtent, frameOf("three")});

// By position, one bad start costs the rest of the read, but a frame that opens the next read gets
// through. Resynchronising searches on for a magic, so garbage costs its own 9 bytes and a bad
// length the 23 bytes up to the next frame. With the lying header, by position skips 120 bytes as
// one rejected frame. Resynchronising sees a magic inside the claimed length, gives up the 20
// header bytes alone, shows both frames and then drops the 54 bytes of filler.
INSTANTIATE_TEST_SUITE_P(
    Reassembler, ReassemblerSyncTest,
    testing::Values(SyncCase{"garbageThenFramesByPosition",
                             SyncMode::ByPosition,
                             {concat({garbage, frameOf("one"), frameOf("two")})},
                             {},
                             {"discarded 55: no frame magic where a frame must start"}},
                    SyncCase{"garbageThenFramesResynchronising",
                             SyncMode::Resynchronise,
                             {concat({garbage, frameOf("one"), frameOf("two")})},
                             {u"one", u"two"},
                             {wrong}},
                    SyncCase{"laterReadStartingOnAFrameRecoversByPosition",
                             SyncMode::ByPosition,
                             {garbage, frameOf("one")},
                             {u"one"},
                             {wrong}},
                    SyncCase{"badLengthThenFramesByPosition",
                             SyncMode::ByPosition,
                             {concat({withLength(frameOf("abc"), 5000), frameOf("one")})},
                             {},
                             {"discarded 46: length field out of range"}},
                    SyncCase{"badLengthThenFramesResynchronising",
                             SyncMode::Resynchronise,
                             {concat({withLength(frameOf("abc"), 5000), frameOf("one")})},
                             {u"one"},
                             {"discarded 23: length field out of range"}},
                    SyncCase{"falseMagicInGarbageResynchronising",
                             SyncMode::Resynchronise,
                             {concat({falseMagic, frameOf("one")})},
                             {u"one"},
                             {"discarded 2: no frame magic where a frame must start",
                              "rejected bad checksum: frame says 0x0000017C, payload sums to 0x00000126",
                              "discarded 1: no frame magic where a frame must start"}},
                    SyncCase{"lyingHeaderTakesItsLengthByPosition",
                             SyncMode::ByPosition,
                             {lyingStream},
                             {u"three"},
                             {"rejected " + describeBadChecksum(100 * 'p', FrameChecksum(lyingExtent))}},
                    SyncCase{"lyingHeaderSwallowsNoFramesResynchronising",
                             SyncMode::Resynchronise,
                             {lyingStream},
                             {u"one", u"two", u"three"},
                             {"discarded 20: bad checksum, and a frame magic inside the length it claims",
                              "discarded 54: no frame magic where a frame must start"}},
                    SyncCase{"magicSplitAcrossReadsResynchronising",
                             SyncMode::Resynchronise,
                             {concat({garbage, Bytes(oneFrame.begin(), oneFrame.begin() + 2)}),
                              Bytes(oneFrame.begin() + 2, oneFrame.end())},
                             {u"one"},
                             {wrong}},
                    SyncCase{"megabyteOfGarbageThenFramesResynchronising",
                             SyncMode::Resynchronise,
                             {Bytes(1 << 20, 0x55), concat({frameOf("one"), frameOf("two")})},
                             {u"one", u"two"},
                             [] {
                                 // Taken in buffer-sized rounds, each reported with its count.
                                 std::vector<std::string> events(
                                     512, "discarded 2048: no frame magic where a frame must start");
                                 // The chunk has 1048576 bytes, which in rounds of 2048 makes 512
                                 // reports.
                                 return events;
                             }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReassemblerDefaults, NeitherPausesNorWritesDiagnostics)
{
    FrameReassembler reassembler;
    int pauses = 0;
    // The sleeper counts its calls, so 0 proves that a zero display pause skips the call instead
    // of asking for 0 ms.
    reassembler.setSleeper([&pauses](std::chrono::milliseconds) { return ++pauses > 0; });
    const Bytes frame = frameOf("quiet");
    EXPECT_EQ(reassembler.FeedBytes(frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(reassembler.displayPause(), 0ms);
    EXPECT_EQ(reassembler.diagnosticStream(), nullptr);
    EXPECT_EQ(reassembler.syncMode(), SyncMode::ByPosition);
}

TEST_F(ReassemblerTest, SleeperThatSaysStopEndsTheChunkAndLetsItsBytesGo)
{
    int pauses = 0;
    // True for the first pause, false for the second. A text is handed over before its pause, so
    // two texts are out when the reassembler is told to stop.
    m_reassembler.setSleeper([&pauses](std::chrono::milliseconds) { return ++pauses < 2; });
    // Past the buffer, so the rest of the chunk would come in a second round.
    Bytes chunk;
    // 150 frames of 21 bytes and 10 bytes of a partial one make 3160, more than the 2048 of the
    // buffer. Were the partial frame kept after the stop, the next chunk would be read as its
    // continuation.
    for (int i = 0; i < 150; ++i)
        chunk = concat({chunk, frameOf("x")});
    const Bytes partial = frameOf("tail");
    chunk = concat({chunk, Bytes(partial.begin(), partial.begin() + 10)});
    EXPECT_EQ(feed(chunk), 0);
    EXPECT_EQ(m_texts.size(), 2u);
    EXPECT_EQ(m_reassembler.index(), 0);

    // The next chunk is read as usual.
    m_reassembler.setSleeper([](std::chrono::milliseconds) { return true; });
    EXPECT_EQ(feed(frameOf("next")), 0);
    EXPECT_EQ(m_texts.back(), u"next");
}

TEST_F(ReassemblerTest, FrameSplitInsidePayloadIsShownWhenComplete)
{
    const Bytes frame = frameOf("hello");
    // The cut falls after the header and two letters of 25 bytes. An unfinished frame is held and
    // is no failure, so the result is 0.
    EXPECT_EQ(feed(Bytes(frame.begin(), frame.begin() + 22)), 0);
    EXPECT_TRUE(m_texts.empty());
    EXPECT_EQ(m_reassembler.index(), 22);
    EXPECT_EQ(feed(Bytes(frame.begin() + 22, frame.end())), 0);
    EXPECT_EQ(m_texts, std::vector<std::u16string>{u"hello"});
    EXPECT_EQ(m_reassembler.index(), 0);
}

struct DiscardCase {
    const char* name;
    Bytes chunk;
    std::vector<std::u16string> texts;
};

// The fixture already brings testing::Test, so only the parameter interface is added;
// TestWithParam would bring that base a second time.
class ReassemblerDiscardTest : public ReassemblerTest, public testing::WithParamInterface<DiscardCase> {};

TEST_P(ReassemblerDiscardTest, EmptiesBufferAndReportsMinusOne)
{
    EXPECT_EQ(feed(GetParam().chunk), -1);
    EXPECT_EQ(m_reassembler.index(), 0);
    EXPECT_EQ(m_texts, GetParam().texts);
}

// shortNonMagic is shorter than a header and still goes at once: a magic that is already wrong is
// not held until 20 bytes are there. goodFrameThenGarbage gives -1 even though its text was shown,
// so -1 does not mean that nothing arrived.
INSTANTIATE_TEST_SUITE_P(
    Reassembler, ReassemblerDiscardTest,
    testing::Values(
        DiscardCase{"wrongMagic", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, {}},
        DiscardCase{"zeroLength", withLength(frameOf("abc"), 0), {}},
        DiscardCase{"negativeLength", withLength(frameOf("abc"), -5), {}},
        DiscardCase{"lengthBeyondBuffer", withLength(frameOf("abc"), FrameReassembler::MAX_PAYLOAD + 1), {}},
        DiscardCase{"shortNonMagic", Bytes{0x18, 0x96, 0x00}, {}},
        DiscardCase{"goodFrameThenGarbage", concat({frameOf("ok"), Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}}), {u"ok"}},
        // Position is the only synchronisation: a good frame behind garbage goes too.
        DiscardCase{"garbageThenGoodFrame", concat({Bytes{1, 2, 3}, frameOf("lost")}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReassemblerTest, DiscardWritesNoDiagnosticLine)
{
    feed(withLength(frameOf("abc"), 0));
    EXPECT_EQ(diagnostics(), "");
}

TEST_F(ReassemblerTest, BytesAfterAPartialFrameAreAppendedWhateverTheyAre)
{
    const Bytes frame = frameOf("abcdef");
    // Exactly the header, so the next chunk starts with payload. A magic is due only where a frame
    // starts, not where a chunk does.
    feed(Bytes(frame.begin(), frame.begin() + 20));
    // The rest begins with bytes that are no magic; they still belong to the held frame.
    EXPECT_EQ(feed(Bytes(frame.begin() + 20, frame.end())), 0);
    EXPECT_EQ(m_texts, std::vector<std::u16string>{u"abcdef"});
}

TEST_F(ReassemblerTest, BadChecksumDropsOneFrameQuietlyAndKeepsTheNext)
{
    // A bad checksum is no discard: the result stays 0 and the line with the 24 bytes left is
    // still written. The dropped frame shows nothing and so has no pause, hence one pause for two
    // frames.
    EXPECT_EQ(feed(concat({withBadChecksum(frameOf("bad")), frameOf("good")})), 0);
    EXPECT_EQ(m_texts, std::vector<std::u16string>{u"good"});
    EXPECT_EQ(diagnostics(), "m_index 24 \r\nm_index 0 \r\n");
    EXPECT_EQ(m_pauses.size(), 1u);
}

TEST_F(ReassemblerTest, TextEndsAtFirstZeroByte)
{
    // The lengths are given because a view made from the literal alone would end at its first zero
    // byte.
    feed(concat({frameOf(std::string_view("ab\0cd", 5)), frameOf(std::string_view("\0xyz", 4))}));
    EXPECT_EQ(m_texts, (std::vector<std::u16string>{u"ab", u""}));
    // The frame that shows nothing still pauses and writes its line.
    EXPECT_EQ(m_pauses.size(), 2u);
    EXPECT_EQ(diagnostics(), "m_index 24 \r\nm_index 0 \r\n");
}

TEST_F(ReassemblerTest, DecodesUtf8AndReplacesMalformedSequences)
{
    feed(frameOf("连接成功\r\n"));
    // E6 97 opens a three-byte sequence that z cuts short: the two bytes become one U+FFFD and z
    // is kept. FF never occurs in UTF-8 and becomes another.
    feed(frameOf("a\xE6\x97z\xFF"));
    // Plain ASCII text takes a shorter road; what lies past the zero byte never decides which.
    feed(frameOf(std::string_view("ok\0\xE4\xB8\xAD", 6)));
    feed(frameOf(std::string_view("\xE4\xB8\xAD\0ok", 6)));
    feed(frameOf(std::string_view("\x7F\x01~", 3)));
    EXPECT_EQ(m_texts, (std::vector<std::u16string>{u"连接成功\r\n", u"a\uFFFDz\uFFFD", u"ok", u"中", u"\x7F\x01~"}));
}

// Long payloads are scanned many bytes a step (the sum, the widening to text, the search for a high or a
// zero byte): one non-ASCII character or one zero byte at any place of a 200-byte payload, the step's
// edges and the bytes after the last step included, must still be found and the frame accepted.
TEST_F(ReassemblerTest, LongPayloadsFindTheOneByteThatDecidesTheirText)
{
    constexpr std::size_t LENGTH = 200;
    // The character takes three bytes, so the last place tried is 197. It replaces three letters,
    // which keeps the payload at 200 bytes, while the decoded text has 198 units.
    for (std::size_t at = 0; at + 3 <= LENGTH; ++at) {
        std::string chinese(LENGTH, 'a');
        chinese.replace(at, 3, "\xE4\xB8\xAD");
        std::string zero(LENGTH, 'b');
        zero[at] = '\0';
        m_texts.clear();
        feed(concat({frameOf(chinese), frameOf(zero)}));
        ASSERT_EQ(m_texts.size(), 2u) << "at " << at;
        EXPECT_EQ(m_texts[0], std::u16string(at, u'a') + u"中" + std::u16string(LENGTH - 3 - at, u'a')) << "at " << at;
        EXPECT_EQ(m_texts[1], std::u16string(at, u'b')) << "at " << at;
    }
}

TEST_F(ReassemblerTest, LargestPayloadFitsAndChunksPastTheBufferLoseNothing)
{
    const std::string largest(FrameReassembler::MAX_PAYLOAD, 'L');
    Bytes stream = frameOf(largest);
    for (int i = 0; i < 100; ++i)
        stream = concat({stream, frameOf("frame " + std::to_string(i))});
    // Hold part of the first frame, then deliver everything else in one chunk far larger than the buffer.
    feed(Bytes(stream.begin(), stream.begin() + 1500));
    EXPECT_EQ(feed(Bytes(stream.begin() + 1500, stream.end())), 0);
    ASSERT_EQ(m_texts.size(), 101u);
    EXPECT_EQ(m_texts.front(), std::u16string(largest.begin(), largest.end()));
    EXPECT_EQ(m_texts.back(), u"frame 99");
    EXPECT_EQ(m_reassembler.index(), 0);
}

// Every way TCP may cut a stream must give the same texts; cuts inside a header are the risky ones.
TEST_F(ReassemblerTest, StreamCutAtEveryPointGivesTheSameTexts)
{
    const Bytes stream = concat({frameOf("first"), frameOf("第二"), withBadChecksum(frameOf("bad")), frameOf("x")});
    const std::vector<std::u16string> expected{u"first", u"第二", u"x"};
    // The frames take 25, 26, 23 and 21 bytes, 95 in all, so 94 cuts are tried, each on a fresh
    // reassembler that holds nothing from the cut before. The first call must return 0 even for a
    // single byte, since the start of a magic is held and not discarded.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        FrameReassembler reassembler;
        std::vector<std::u16string> texts;
        reassembler.setTextSink([&](std::u16string_view text) { texts.emplace_back(text); });
        EXPECT_EQ(reassembler.FeedBytes(stream.data(), static_cast<int>(cut)), 0) << "cut " << cut;
        EXPECT_EQ(reassembler.FeedBytes(stream.data() + cut, static_cast<int>(stream.size() - cut)), 0);
        EXPECT_EQ(texts, expected) << "cut " << cut;
        EXPECT_EQ(reassembler.index(), 0) << "cut " << cut;
    }
}

TEST_F(ReassemblerTest, ByteByByteDeliveryGivesTheSameTexts)
{
    const Bytes stream = concat({frameOf("one"), frameOf("two")});
    // The variable is gone after each turn, so the reassembler must copy the bytes it holds and
    // not keep the pointer.
    for (std::uint8_t byte : stream)
        EXPECT_EQ(m_reassembler.FeedBytes(&byte, 1), 0);
    EXPECT_EQ(m_texts, (std::vector<std::u16string>{u"one", u"two"}));
}

class Owner : public ReassemblerOwner {
public:
    FrameReassembler& reassembler() override { return m_reassembler; }
    FrameReassembler m_reassembler;
};

TEST(ReassemblerOwner, LinkDataCallbackFeedsTheOwnersReassembler)
{
    Owner owner;
    std::u16string text;
    owner.m_reassembler.setTextSink([&](std::u16string_view received) { text = received; });
    const Bytes frame = frameOf("MCU+");
    // The callback is handed the owner, not the reassembler, and has to ask it for the one to
    // feed; the text reaching the sink set above shows that it did.
    EXPECT_EQ(OnLinkData(static_cast<ReassemblerOwner*>(&owner), frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_EQ(text, u"MCU+");
}

} // namespace
