// What both console views show without a window toolkit: the texts table in each language, the traffic
// window's rows and filter, and the command set window's runs, files and status line.

#include "command_set_model.h"
#include "console_model.h"
#include "dialog_layout.h"
#include "fake_device.h"
#include "loopback.h"
#include "recording_view.h"
#include "test_frames.h"
#include "traffic_rows.h"
#include "ui_text.h"
#include "window_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

using namespace testdevice;
using namespace testframes;

namespace {

// Only the lead byte of a character can match: UTF-8 continuation bytes lie in 80..BF, below the
// range. The middle dot in English texts is C2 B7, so it does not count as Chinese.
bool hasChinese(const std::string& text)
{
    // Every CJK ideograph and CJK punctuation mark starts with a byte E3..E9 in UTF-8.
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a byte such as E4 is negative and would fail both comparisons; the
        // cast makes it 228.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0xE3 && byte <= 0xE9;
    });
}

// Collects the markers %1 to %9, repeats included, so two texts compare equal only when they use
// the same arguments the same number of times.
std::vector<std::string> placeholders(const std::string& text)
{
    std::vector<std::string> found;
    // Written as i + 1 < size() because size() - 1 would wrap to a huge number for an empty text.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9')
            found.push_back(text.substr(i, 2));
    }
    // A translation may put its arguments in another order, say %2 before %1; sorting makes that
    // no difference.
    std::sort(found.begin(), found.end());
    return found;
}

// Restores the language a test changed.
class UiLanguageTest : public testing::Test {
protected:
    // The language is set by a free function and outlives the test object. Resetting it in the
    // destructor also covers a test that an ASSERT left early, so the next test starts with no
    // language chosen.
    ~UiLanguageTest() override { SetUiLanguage(std::nullopt, UiLanguage::English); }
};

using UiTextTable = UiLanguageTest;

TEST_F(UiTextTable, EveryTextHasBothLanguagesWithTheSamePlaceholders)
{
    // Count is the end marker of the enum, so a text added before it is checked without touching
    // this test. The checks are EXPECTs, so one run reports each faulty entry.
    for (int i = 0; i < static_cast<int>(UiText::Count); ++i) {
        const auto text = static_cast<UiText>(i);
        // UiStringIn takes the language as an argument, so this loop does not depend on the
        // language chosen at the moment.
        const std::string chinese = UiStringIn(text, UiLanguage::Chinese);
        const std::string english = UiStringIn(text, UiLanguage::English);
        // The entry's number is printed here because an empty text could not identify itself.
        EXPECT_FALSE(english.empty()) << i;
        EXPECT_FALSE(hasChinese(english)) << english;
        EXPECT_EQ(placeholders(chinese), placeholders(english)) << english;
        // Menu mnemonics survive translation, so every entry stays reachable from the keyboard.
        EXPECT_EQ(chinese.find('&') == std::string::npos, english.find('&') == std::string::npos) << english;
    }
}

TEST_F(UiTextTable, TheConsolesOwnTextsStayAsWrittenUntilALanguageIsChosen)
{
    // The first argument is the language the user chose, here none; the second is the system's.
    // With none chosen the console's own texts are a mix: Connected is Chinese and SendButton
    // English, whatever the system speaks.
    SetUiLanguage(std::nullopt, UiLanguage::English);
    EXPECT_EQ(UiString(UiText::Connected), "连接成功");
    EXPECT_EQ(UiString(UiText::SendButton), "Send");
    EXPECT_EQ(UiString(UiText::LogHeading), "接收指令:\r\n");
    // The other windows follow the system's language.
    EXPECT_EQ(UiString(UiText::CommandsReady), "Ready");
    // Only the system's language changes here, so CommandsReady follows it while SendButton stays
    // as written.
    SetUiLanguage(std::nullopt, UiLanguage::Chinese);
    EXPECT_EQ(UiString(UiText::SendButton), "Send");
    EXPECT_EQ(UiString(UiText::CommandsReady), "就绪");

    // A chosen language wins over the system's: English is shown although the system is Chinese.
    SetUiLanguage(UiLanguage::English, UiLanguage::Chinese);
    EXPECT_EQ(UiString(UiText::Connected), "Connected");
    EXPECT_EQ(UiWritten("Device IP:"), "Device IP:");
    // UiWritten looks a text up by its original wording, which may be in either language, and
    // gives it in the chosen one. A wording the table lacks comes back unchanged, as the last
    // check of this test shows.
    EXPECT_EQ(UiWritten("16进制翻译"), "Hex translation");
    EXPECT_EQ(UiString(UiText::CommandsReady), "Ready");
    SetUiLanguage(UiLanguage::Chinese, UiLanguage::English);
    EXPECT_EQ(UiWritten("Device IP:"), "设备 IP:");
    EXPECT_EQ(UiWritten("not in the table"), "not in the table");
}

TEST_F(UiTextTable, ArgumentsAreSubstitutedInOnePass)
{
    // Replacing %1 and then %2 over the result would turn the file name itself into the second
    // argument: "Cannot save cannot be written.txt: cannot be written".
    SetUiLanguage(UiLanguage::English, UiLanguage::English);
    // An argument that holds a placeholder is not substituted again (a file named "%2.txt").
    EXPECT_EQ(UiFormat(UiText::CannotSave, {"%2.txt", "cannot be written"}), "Cannot save %2.txt: cannot be written");
    EXPECT_EQ(UiFormat(UiText::CommandTooLong, {"5000", "4076"}),
              "Command too long, not sent: 5000 bytes in UTF-8, and one command holds at most 4076 bytes.");
    // CommandTooLong belongs to the console's own texts, so with no language chosen it is Chinese
    // even on an English system.
    SetUiLanguage(std::nullopt, UiLanguage::English);
    EXPECT_EQ(UiFormat(UiText::CommandTooLong, {"5000", "4076"}),
              "指令过长，未发送：UTF-8 编码后为 5000 字节，一条指令最多 4076 字节。");
}

TEST_F(UiTextTable, LanguageNamesAndLocales)
{
    EXPECT_EQ(UiLanguageNamed("en"), UiLanguage::English);
    EXPECT_EQ(UiLanguageNamed("zh_CN"), UiLanguage::Chinese);
    // An unknown language name gives nullopt, which leaves the decision to the caller. A locale,
    // below, gives a language in any case: de_DE falls back to English, and zh_TW.UTF-8 is Chinese
    // despite its region and encoding suffix.
    EXPECT_EQ(UiLanguageNamed("fr"), std::nullopt);
    EXPECT_EQ(UiLanguageOfLocale("zh_TW.UTF-8"), UiLanguage::Chinese);
    EXPECT_EQ(UiLanguageOfLocale("de_DE"), UiLanguage::English);
}

// One event of each kind the table shows, numbered from 0.
void fillSample(SessionRecord& record)
{
    // The tests address these events by position: 2 is the command, 3 its reply, 4 the bad frame,
    // 5 the discarded bytes. An event inserted in the middle shifts those numbers and breaks the
    // expected rows.
    record.connectAttempt(Loopback("127.0.4.80:8899"));
    record.connectResult(Loopback("127.0.4.80:8899"), true);
    record.frameSent(frameOf("MCU+"));
    record.frameReceived(frameOf("OK"), EventTime::now());
    // 0x13A is handed to the record as the sum of the payload. The Checksum cell is expected to
    // show this figure beside the different one that the frame itself carries.
    record.frameDropped(withBadChecksum(frameOf("bad")), 0x13A, EventTime::now());
    record.bytesDiscarded(Bytes{1, 2, 3}, DiscardReason::WrongMagic, EventTime::now());
    // Together with the upper-case "OK" above, this lower-case "ok" is what the text filter test
    // needs to show that case does not matter.
    record.frameReceived(frameOf("Status ok"), EventTime::now());
    record.deviceClosed(LinkFailure::fromSystemError(ECONNRESET));
}

// Reads the cells of one column from the top row down. It goes by count(), so the result holds
// only the rows that pass the current filter.
std::vector<std::string> column(const TrafficRows& rows, TrafficColumn which)
{
    std::vector<std::string> cells;
    for (std::size_t row = 0; row < rows.count(); ++row)
        cells.push_back(rows.cell(row, which));
    return cells;
}

using TrafficRowsTest = UiLanguageTest;

// The problems filter shows every event that went wrong, and only those; raw bytes sent are sends.
TEST(TrafficRows, ProblemsAndSendsAreWhatWentWrongAndWhatWentOut)
{
    // The number after each event is its distance from the first one; the expected lists below use
    // these numbers.
    SessionRecord record;
    record.connectResult(Loopback("127.0.4.82:8899"), false, LinkFailure::fromSystemError(ECONNREFUSED)); // 0
    record.connectResult(Loopback("127.0.4.82:8899"), true);                                              // 1
    record.frameSent(frameOf("ok"));                                                                      // 2
    record.sendFailed(frameOf("lost"), LinkFailure::of(LinkError::TimedOut));                             // 3
    record.bytesSent(Bytes{0x18, 0x96});                                                                  // 4
    record.bytesSent(Bytes{0x18, 0x96}, LinkFailure::of(LinkError::TimedOut));                            // 5
    record.urgentData();                                                                                  // 6
    record.frameReceived(frameOf("OK"), EventTime::now());                                                // 7
    record.note("a note");                                                                                // 8
    record.deviceClosed(LinkFailure::of(LinkError::Closed));                                              // 9
    TrafficRows rows(record);
    rows.refresh();
    rows.setFilter(TrafficDirection::All, "");
    // Read while the filter is All, so row 0 is event 0. Subtracting it keeps the expected lists
    // independent of the number at which the record starts counting.
    const std::uint64_t first = rows.sequenceAt(0);
    // Each call replaces the filter and leaves it in place, so the rows stay filtered by the last
    // direction asked for.
    const auto numbers = [&](TrafficDirection direction) {
        rows.setFilter(direction, "");
        std::vector<std::uint64_t> found;
        for (std::size_t row = 0; row < rows.count(); ++row)
            found.push_back(rows.sequenceAt(row) - first);
        return found;
    };
    // The failed connect (0), the two failed sends (3 and 5), the urgent data (6) and the closed
    // connection (9) are problems. The note and the successful connect are not.
    EXPECT_EQ(numbers(TrafficDirection::Problems), (std::vector<std::uint64_t>{0, 3, 5, 6, 9}));
    // Event 5, raw bytes whose sending failed, is in both lists. Event 3, a frame whose sending
    // failed, is a problem but not a send.
    EXPECT_EQ(numbers(TrafficDirection::Sent), (std::vector<std::uint64_t>{2, 4, 5}));
}

TEST_F(TrafficRowsTest, EachRowSaysWhatHappenedInTheWindowsLanguage)
{
    SetUiLanguage(UiLanguage::English, UiLanguage::English);
    SessionRecord record;
    fillSample(record);
    TrafficRows rows(record);
    // The events recorded before the rows were made come in with the first refresh, which
    // therefore reports all 8 as added.
    const TrafficRows::Change change = rows.refresh();
    EXPECT_EQ(change.added, 8u);
    // Discarded bytes (row 5) have the same direction word as a frame with a bad checksum (row 4);
    // only their text tells them apart.
    EXPECT_EQ(
        column(rows, TrafficColumn::Direction),
        (std::vector<std::string>{"event", "event", "sent", "received", "dropped", "dropped", "received", "event"}));
    // Loopback is applied to the expected sentences just as to the addresses in fillSample, so
    // both sides name the same address. The system's own words for the reset come from
    // DescribeSystemError, since they differ between platforms.
    EXPECT_EQ(column(rows, TrafficColumn::Text),
              (std::vector<std::string>{
                  Loopback("connecting to 127.0.4.80:8899"), Loopback("connected to 127.0.4.80:8899"), "MCU+", "OK",
                  "bad", "discarded 3 bytes: no frame magic where a frame must start", "Status ok",
                  "connection ended: connection reset by the device (" + DescribeSystemError(ECONNRESET) + ")"}));
    EXPECT_EQ(rows.cell(4, TrafficColumn::Checksum), "bad: frame says 0x0000017D, payload sums to 0x0000013A");
    // Length counts the payload, the 2 bytes of "OK", not the whole frame with its header.
    EXPECT_EQ(rows.cell(3, TrafficColumn::Length), "2");
    EXPECT_EQ(rows.cell(3, TrafficColumn::Checksum), "good");
    // The reply time depends on the clock, so the test checks only that there is one, and that the
    // command itself has none.
    EXPECT_FALSE(rows.cell(3, TrafficColumn::Reply).empty()); // a reply to MCU+
    EXPECT_TRUE(rows.cell(2, TrafficColumn::Reply).empty());
    EXPECT_TRUE(rows.isProblem(4));
    EXPECT_FALSE(rows.isProblem(3));
    EXPECT_EQ(rows.hexDump(5), ""); // discarded bytes are not a frame
    // 4D 43 55 2B are the ASCII codes of "MCU+". The dump also holds the rest of the frame, hence
    // a search and not a comparison.
    EXPECT_NE(rows.hexDump(2).find("4D 43 55 2B"), std::string::npos);
    // The first 12 characters of the line are skipped; what is compared is the direction, the
    // payload length and the quoted text.
    EXPECT_EQ(rows.transcript({3}).substr(12), " < 2 \"OK\"\n");

    // There is no refresh after this change: cells are worded when they are asked for, so the rows
    // already held answer in the new language.
    SetUiLanguage(UiLanguage::Chinese, UiLanguage::English);
    EXPECT_EQ(rows.cell(3, TrafficColumn::Direction), "接收");
    EXPECT_EQ(rows.cell(0, TrafficColumn::Text), Loopback("正在连接 127.0.4.80:8899"));
    // Transcripts stay in the record's English, which tools read.
    EXPECT_EQ(rows.transcript({3}).substr(12), " < 2 \"OK\"\n");
}

TEST_F(TrafficRowsTest, TheFilterShowsADirectionAndTextRegardlessOfCase)
{
    SetUiLanguage(UiLanguage::English, UiLanguage::English);
    SessionRecord record;
    fillSample(record);
    TrafficRows rows(record);
    rows.refresh();
    rows.setFilter(TrafficDirection::Received, "");
    EXPECT_EQ(column(rows, TrafficColumn::Text), (std::vector<std::string>{"OK", "Status ok"}));
    rows.setFilter(TrafficDirection::All, "ok");
    EXPECT_EQ(column(rows, TrafficColumn::Text), (std::vector<std::string>{"OK", "Status ok"}));
    rows.setFilter(TrafficDirection::Problems, "");
    // The three problems are the bad frame (4), the discarded bytes (5) and the reset connection
    // (7). Row 0 is thus event 4: sequenceAt gives the event's number in the record, not the
    // row's.
    EXPECT_EQ(rows.count(), 3u);
    EXPECT_EQ(rows.sequenceAt(0), 4u);
    // Direction and text must both match. "Status ok" holds the text but was received, so nothing
    // is left.
    rows.setFilter(TrafficDirection::Sent, "status");
    EXPECT_EQ(rows.count(), 0u);

    // New events are filtered as they arrive; the rows count only those shown.
    rows.setFilter(TrafficDirection::Received, "");
    record.frameReceived(frameOf("late"), EventTime::now());
    record.frameSent(frameOf("not shown"));
    const TrafficRows::Change change = rows.refresh();
    // Two events arrived, but only the received one passes the filter, and added counts rows, not
    // events.
    EXPECT_EQ(change.added, 1u);
    EXPECT_EQ(column(rows, TrafficColumn::Text), (std::vector<std::string>{"OK", "Status ok", "late"}));
    rows.setFilter(TrafficDirection::All, "");
    // The 8 events of the sample plus the 2 recorded since: the one the filter hid was kept and
    // shows again.
    EXPECT_EQ(rows.count(), 10u);
}

TEST_F(TrafficRowsTest, RowsTheRingLetsGoLeaveFromTheTop)
{
    SetUiLanguage(UiLanguage::English, UiLanguage::English);
    // The record keeps 4 events. Two views share it, one unfiltered and one showing received
    // frames, to check that each counts its own rows as events leave.
    SessionRecord record(4);
    TrafficRows all(record);
    TrafficRows received(record);
    received.setFilter(TrafficDirection::Received, "");
    for (int i = 0; i < 3; ++i)
        record.frameReceived(frameOf(std::to_string(i)), EventTime::now());
    all.refresh();
    received.refresh();
    // These 6 events follow the 3 already shown, 9 in all, of which the ring keeps the last 4: s,
    // 4, s, 5.
    for (int i = 3; i < 6; ++i) {
        record.frameSent(frameOf("s"));
        record.frameReceived(frameOf(std::to_string(i)), EventTime::now());
    }
    const TrafficRows::Change allChange = all.refresh();
    // Five events have left the ring, but only the first 3 had rows. The first "s" and "3" came
    // and went between two refreshes, so they are not reported as removed; letGoText below counts
    // them too, 9 - 4 = 5.
    EXPECT_EQ(allChange.removed, 3u);
    EXPECT_EQ(column(all, TrafficColumn::Text), (std::vector<std::string>{"s", "4", "s", "5"}));
    const TrafficRows::Change receivedChange = received.refresh();
    EXPECT_EQ(receivedChange.removed, 3u);
    EXPECT_EQ(column(received, TrafficColumn::Text), (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(all.letGoText(), "5 older events let go (the newest 4 are kept)");

    // Clearing through one view empties the record they share. This view is empty at once; the
    // other learns of it at its next refresh, which takes away its 2 rows.
    all.clear();
    EXPECT_EQ(all.count(), 0u);
    EXPECT_EQ(received.refresh().removed, 2u);
    EXPECT_EQ(received.count(), 0u);
}

TEST_F(TrafficRowsTest, CountersNameEveryFigure)
{
    SetUiLanguage(UiLanguage::English, UiLanguage::English);
    // The figures are set by hand and all differ, so a counter put in the wrong place changes the
    // text.
    SessionStats stats;
    stats.framesSent = 2;
    stats.bytesSent = 48;
    stats.framesReceived = 3;
    stats.bytesReceived = 66;
    stats.framesDropped = 1;
    stats.bytesDiscarded = 7;
    // No reply has been timed yet, so the text ends after the discarded bytes; the reply part
    // appears only once its figures are set.
    EXPECT_EQ(TrafficCountersText(stats), "Sent 2 frames (48 bytes) · received 3 frames (66 bytes) · dropped 1 "
                                          "frames · discarded 7 bytes");
    // Microseconds are shown as milliseconds with one decimal: 1260 becomes 1.3 and 30000 becomes
    // 30.0.
    stats.medianReplyMicroseconds = 1260;
    stats.worstReplyMicroseconds = 30000;
    EXPECT_TRUE(TrafficCountersText(stats).ends_with(" · reply median 1.3 ms, worst 30.0 ms"));
}

// The command set window's store: a map, as QSettings or the registry would keep it.
class MapStore : public CommandSetStore {
public:
    std::string keptPath() const override { return m_path; }
    std::string keptText() const override { return m_text; }
    // Path and text are replaced together, so the store holds one set at a time. The tests read
    // the two public members to see what was kept.
    void keep(const std::string& path, const std::string& text) override
    {
        m_path = path;
        m_text = text;
    }
    std::string m_path;
    std::string m_text;
};

// Stands in for the command set window: it keeps the statuses in order and the latest running
// flag. The tests take stopEnabled turning false as the end of a run.
class StatusRecorder : public CommandSetView {
public:
    void statusChanged(const std::string& status, bool running) override
    {
        statuses.push_back(status);
        stopEnabled = running;
    }
    std::vector<std::string> statuses;
    bool stopEnabled = false;
};

// Joins the console and the command set model as a window would. The console reports a run to
// m_view, whose two hooks pass it on to m_commands, which in turn reports its status to m_status.
// Work the console posts is run only inside runUntil, on the test's own thread, so a test that
// does not call it sees no progress.
class CommandSetModelTest : public UiLanguageTest {
protected:
    CommandSetModelTest()
    {
        // The statuses are compared word for word in English. The base class puts the language
        // back afterwards.
        SetUiLanguage(UiLanguage::English, UiLanguage::English);
        m_console.reassembler().setDisplayPause(std::chrono::milliseconds(0));
        m_console.reassembler().setDiagnosticStream(nullptr);
        m_console.link().diagnostics = nullptr;
        m_view.onProgress = [this](const RunProgress& progress) { m_commands.showProgress(progress); };
        m_view.onFinished = [this](const RunOutcome& outcome) { m_commands.showFinished(outcome); };
        // The random number keeps test processes that run at the same time out of each other's
        // folder.
        m_folder =
            std::filesystem::temp_directory_path() / ("velmora-commands-" + std::to_string(std::random_device()()));
        std::filesystem::create_directories(m_folder);
    }
    ~CommandSetModelTest() override
    {
        // With an error code, remove_all reports a failure instead of throwing; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Only builds the path; no file is created, so tests use it for missing files as well.
    std::string file(const std::string& name) const { return (m_folder / name).string(); }

    // The order of these members matters. Each model takes references to the objects declared
    // above it, and destruction runs the other way: m_commands goes first, and the view outlives
    // the console that posts tasks to it.
    RecordingView m_view;
    ConsoleModel m_console{m_view};
    MapStore m_store;
    StatusRecorder m_status;
    CommandSetModel m_commands{m_console, m_store, m_status};
    std::filesystem::path m_folder;
};

TEST_F(CommandSetModelTest, ARunPlaysTheSetAndSaysHowItEnded)
{
    FakeDevice device(Loopback("127.0.4.81"));
    ASSERT_TRUE(device.listening());
    m_console.connect(device.address());
    // Connecting goes on in the background and its end arrives as a posted task. connecting()
    // turning false says only that the try is over; the accept below shows that the device was
    // reached.
    ASSERT_TRUE(m_view.runUntil([this] { return !m_console.connecting(); }));
    ASSERT_TRUE(device.accept());

    const std::string set = "send: MCU+\nwait timeout=2000: ^OK\n";
    ASSERT_TRUE(m_commands.run(set));
    EXPECT_EQ(m_status.statuses.front(), "Running");
    EXPECT_TRUE(m_status.stopEnabled);
    EXPECT_EQ(m_store.m_text, set); // kept as soon as it runs
    // 24 bytes are the whole frame: the 4 of "MCU+" and 20 around them. The run now waits for a
    // reply, so the device must answer before the test waits for the end.
    EXPECT_EQ(device.receive(24), frameOf("MCU+"));
    ASSERT_TRUE(device.send(frameOf("OK")));
    ASSERT_TRUE(m_view.runUntil([this] { return !m_status.stopEnabled; }));
    EXPECT_EQ(m_commands.status(), "Done: 2 steps");
}

TEST_F(CommandSetModelTest, OneLineRunsAloneAndItsFaultNamesItsLineInTheFile)
{
    const std::string set = "send: A\nbogus step\nsend: C\n";
    EXPECT_FALSE(m_commands.runLine(set, 1));
    EXPECT_EQ(m_commands.status().substr(0, 16), "Not run: line 2:");
    EXPECT_FALSE(m_commands.runLine(set, 7)); // past the end
    EXPECT_EQ(m_commands.status(), "Nothing to run");
    EXPECT_FALSE(m_status.stopEnabled);

    // Without a connection the line's step runs and fails, and the status says so.
    ASSERT_TRUE(m_commands.runLine(set, 2));
    EXPECT_EQ(m_store.m_text, set); // the whole set is kept, not the line
    ASSERT_TRUE(m_view.runUntil([this] { return !m_status.stopEnabled; }));
    EXPECT_EQ(m_commands.status().substr(0, 8), "Failed: ");
}

TEST_F(CommandSetModelTest, FilesOpenWithoutTheirByteOrderMarkAndFaultsAreWorded)
{
    {
        // Binary mode writes the bytes unchanged, with no CR added on Windows. The stream's block
        // ends before the load, which closes the file and flushes it.
        std::ofstream out(file("set.txt"), std::ios::binary);
        // A hex escape takes in all hex digits that follow it. The "s" of "send" ends \xBF; a text
        // starting with a letter from a to f would need a separate literal.
        out << "\xEF\xBB\xBFsend: 你好\n";
    }
    std::string message;
    const std::optional<std::string> text = m_commands.load(file("set.txt"), &message);
    ASSERT_TRUE(text) << message;
    EXPECT_EQ(*text, "send: 你好\n");
    // A successful load makes the file the current set and puts its path in the store, from where
    // a later window can take it up.
    EXPECT_EQ(m_commands.path(), file("set.txt"));
    EXPECT_EQ(m_store.m_path, file("set.txt"));

    EXPECT_FALSE(m_commands.load(file("missing.txt"), &message));
    EXPECT_EQ(message, "Cannot open " + file("missing.txt") + ": cannot be opened");
    // On Linux a folder can be opened for reading and fails only when read, so a check of the open
    // alone would miss this case.
    EXPECT_FALSE(m_commands.load(m_folder.string(), &message)); // a folder is not a set

    ASSERT_TRUE(m_commands.save(file("copy.txt"), "send: B\n", &message)) << message;
    EXPECT_EQ(m_commands.path(), file("copy.txt"));
    EXPECT_EQ(m_commands.load(file("copy.txt"), &message), "send: B\n");
    // The folders on the way do not exist and saving does not create them, so this fails even
    // where the test may write.
    EXPECT_FALSE(m_commands.save(file("no/such/folder.txt"), "x", &message));
    EXPECT_EQ(message, "Cannot save " + file("no/such/folder.txt") + ": cannot be written");
    EXPECT_EQ(m_commands.path(), file("copy.txt")); // a failed save keeps the set's path
}

// The console's template laid out as Windows' dialog manager sizes "MS Shell Dlg" 9 pt at 96 DPI (base
// units 6 x 13) and at 144 DPI (9 x 19).
struct LayoutCase {
    // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
    // digits and underscores.
    const char* name;
    // The average character size that turns dialog units into pixels: x units times width / 4, y
    // units times height / 8.
    DialogBaseUnits base;
    int extraWidth; // the client area beyond the template's size
    int extraHeight;
    int labelWidth;  // what "Device IP:" needs in the font
    int statusWidth; // what the status's words need ("正在重连（第 1234 次）" at 144 DPI: 240)
};

class DialogLayoutTest : public testing::TestWithParam<LayoutCase> {};

// Labels share the id -1, so one of them is found by its text as well. Without a match the result
// is controls.size(), one past the last valid index.
std::size_t indexOf(const DialogTemplate& dialog, int id, const char* text = nullptr)
{
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        // Going through string_view compares the characters; comparing two const char pointers
        // would compare addresses.
        if (dialog.controls[i].id == id && (text == nullptr || std::string_view(dialog.controls[i].text) == text))
            return i;
    }
    return dialog.controls.size();
}

TEST_P(DialogLayoutTest, EveryControlStaysInsideAndLabelsShowTheirText)
{
    const LayoutCase& layoutCase = GetParam();
    const DialogTemplate& dialog = consoleDialogTemplate();
    const PixelRect minimum = DialogMinimumClient(dialog, layoutCase.base);
    const int width = minimum.width + layoutCase.extraWidth;
    const int height = minimum.height + layoutCase.extraHeight;
    // One entry per control, in the template's order. Zero stands for a control whose text width
    // is not given; only the label and the status get one.
    std::vector<int> widths(dialog.controls.size(), 0);
    const std::size_t label = indexOf(dialog, -1, "Device IP:");
    const std::size_t address = indexOf(dialog, IDC_IP_EDIT);
    widths[label] = layoutCase.labelWidth;
    const std::size_t status = indexOf(dialog, IDC_STATUS);
    widths[status] = layoutCase.statusWidth;
    const std::vector<PixelRect> places = LayoutDialog(dialog, layoutCase.base, width, height, widths);
    ASSERT_EQ(places.size(), dialog.controls.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
        EXPECT_GE(places[i].x, 0) << dialog.controls[i].name;
        EXPECT_GE(places[i].y, 0) << dialog.controls[i].name;
        // right() and bottom() of a PixelRect are one past the last pixel, so a control may end
        // exactly at the client's width.
        EXPECT_LE(places[i].right(), width) << dialog.controls[i].name;
        EXPECT_LE(places[i].bottom(), height) << dialog.controls[i].name;
    }
    // No control covers another, a field pushed right by its label included.
    for (std::size_t i = 0; i < places.size(); ++i) {
        for (std::size_t j = i + 1; j < places.size(); ++j) {
            const PixelRect& a = places[i];
            const PixelRect& b = places[j];
            // Two rectangles overlap only if they do so in both directions. The comparisons are
            // strict, so controls that merely touch pass.
            EXPECT_FALSE(a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom())
                << dialog.controls[i].name << " (" << a.x << "," << a.y << " " << a.width << "x" << a.height
                << ") overlaps " << dialog.controls[j].name << " (" << b.x << "," << b.y << " " << b.width << "x"
                << b.height << ")";
        }
    }
    // The label is as wide as its text, and the field it names starts after it.
    EXPECT_GE(places[label].width, layoutCase.labelWidth);
    // The status shows its words whole, growing to the left when they need more than its place.
    EXPECT_GE(places[status].width, layoutCase.statusWidth);
    EXPECT_GT(places[address].x, places[label].right());
    // The log takes the room a larger window gives; the buttons keep their size.
    const std::size_t log = indexOf(dialog, IDC_LOG_EDIT);
    const std::size_t send = indexOf(dialog, IDC_SEND);
    // The same dialog at its minimum size and without text widths is the measure for the log's
    // growth.
    const PixelRect templateLog = LayoutDialog(dialog, layoutCase.base, minimum.width, minimum.height, {})[log];
    // Comparing the two truth values checks both ways: the log grows when the client does, and
    // does not when the extra is 0.
    EXPECT_EQ(places[log].width - templateLog.width > 0, layoutCase.extraWidth > 0);
    EXPECT_EQ(places[log].height - templateLog.height > 0, layoutCase.extraHeight > 0);
    // The button is 14 dialog units high: 14 * 13 / 8 = 22 pixels at 96 DPI and 14 * 19 / 8 = 33
    // at 144, rounded down.
    EXPECT_EQ(places[send].height, 14 * layoutCase.base.height / 8);
}

INSTANTIATE_TEST_SUITE_P(Console, DialogLayoutTest,
                         testing::Values(LayoutCase{"template96", {6, 13}, 0, 0, 40, 60},
                                         LayoutCase{"wideLabel96", {6, 13}, 0, 0, 70, 60},
                                         LayoutCase{"larger96", {6, 13}, 400, 300, 40, 60},
                                         LayoutCase{"template144", {9, 19}, 0, 0, 90, 90},
                                         LayoutCase{"larger144", {9, 19}, 250, 120, 60, 90},
                                         // A wider font or language than the template was made for.
                                         LayoutCase{"wideLabel144", {9, 19}, 0, 0, 150, 90},
                                         // The status's longest words: the tries of a long gap.
                                         LayoutCase{"longStatus96", {6, 13}, 0, 0, 40, 170},
                                         LayoutCase{"longStatus144", {9, 19}, 0, 0, 90, 240}),
                         [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// right() and bottom() of a ScreenRect are the last pixel inside, unlike PixelRect's, so sharing a
// single row or column already counts as overlap.
bool Overlap(const ScreenRect& a, const ScreenRect& b)
{
    return a.x <= b.right() && b.x <= a.right() && a.y <= b.bottom() && b.y <= a.bottom();
}

bool Inside(const ScreenRect& inner, const ScreenRect& outer)
{
    return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
           inner.bottom() <= outer.bottom();
}

// Wherever the console stands on whatever screen, both windows stay on the screen, and the second one
// leaves the console alone whenever the screen has room for both side by side or one above the other.
TEST(WindowPlaces, BothWindowsStayOnTheScreenAndApartWhenThereIsRoom)
{
    // The third screen lies left of the main one and has negative coordinates; the fourth starts
    // 40 pixels down. Code that takes 0, 0 for the corner of a screen fails on these.
    const ScreenRect screens[] = {{0, 0, 1920, 1040}, {0, 0, 1280, 984}, {-1920, 0, 1920, 1080}, {0, 40, 3840, 2120}};
    // A window narrower than the console, and one wider (a traffic window made wide).
    for (const auto& [WIDTH, HEIGHT] : {std::pair{560, 400}, std::pair{900, 360}}) {
        for (const ScreenRect& screen : screens) {
            for (const auto place : {PlaceBelow, PlaceBeside}) {
                // The bounds keep the console wholly on the screen at the start. The left and top
                // edges are tried exactly; the steps of 97 and 89 only come near the right and
                // bottom ones.
                for (int x = screen.x; x + 640 <= screen.x + screen.width; x += 97) {
                    for (int y = screen.y; y + 420 <= screen.y + screen.height; y += 89) {
                        const ScreenRect console{x, y, 640, 420};
                        const WindowPlaces places = place(screen, console, WIDTH, HEIGHT, 420, 300);
                        const std::string where =
                            "screen " + std::to_string(screen.x) + "," + std::to_string(screen.y) + " " +
                            std::to_string(screen.width) + " console " + std::to_string(x) + "," + std::to_string(y) +
                            (place == PlaceBelow ? " below " : " beside ") + std::to_string(WIDTH);
                        ASSERT_TRUE(Inside(places.window, screen))
                            << where << ": window " << places.window.x << "," << places.window.y;
                        ASSERT_TRUE(Inside(places.console, screen)) << where;
                        // Room means that both sizes and a gap of 8 fit along one axis. On the
                        // 1280 x 984 screen the 900 wide window does not fit beside the console
                        // (640 + 8 + 900 = 1548) but does fit above or below it (420 + 8 + 360 =
                        // 788).
                        const bool room = screen.width >= 640 + 8 + WIDTH || screen.height >= 420 + 8 + HEIGHT;
                        if (room) {
                            ASSERT_FALSE(Overlap(places.window, places.console)) << where;
                        }
                        // The console moves only when its window had no room where it stood.
                        if (places.console != console) {
                            // For PlaceBelow a moved console needs a reason: the window would have
                            // passed the bottom of the screen, or its right edge when lined up
                            // with the console. PlaceBeside may move the console without this
                            // check.
                            ASSERT_TRUE(place == PlaceBeside || console.bottom() + 8 + HEIGHT > screen.bottom() ||
                                        console.x + WIDTH - 1 > screen.right())
                                << where;
                        }
                    }
                }
            }
        }
    }
}

TEST(WindowPlaces, ASecondWindowIsNeverSqueezedBelowItsMinimum)
{
    // Moving the console would not help here: stacked, the two need 420 + 8 + 300 = 728 of 600
    // pixels, and side by side 640 + 8 + 420 = 1068 of 800.
    const ScreenRect screen{0, 0, 800, 600};
    const ScreenRect console{80, 90, 640, 420};
    // Room nowhere: the window keeps its minimum, inside the screen, over part of the console.
    const WindowPlaces tight = PlaceBelow(screen, console, 560, 400, 420, 300);
    EXPECT_GE(tight.window.width, 420);
    EXPECT_GE(tight.window.height, 300);
    EXPECT_GE(tight.window.x, 0);
    EXPECT_LE(tight.window.right(), screen.right());
    EXPECT_LE(tight.window.bottom(), screen.bottom());
    // Room below: below, as it asked, without touching the console.
    const WindowPlaces roomy = PlaceBelow({0, 0, 1920, 1080}, console, 560, 400, 420, 300);
    // The window lines up with the console's left edge, 80, and starts 8 pixels below it: 90 + 420
    // + 8 = 518. It gets the full size asked for, and the console stays put.
    EXPECT_EQ(roomy.window, (ScreenRect{80, 518, 560, 400}));
    EXPECT_EQ(roomy.console, console);
}

} // namespace
