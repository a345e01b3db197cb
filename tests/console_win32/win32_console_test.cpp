// The Win32 console in this process, driven only through window messages (set a control's text, click
// a button, press Enter in the command field, read the log) against fake devices on loopback.

#include "device_server.h"
#include "fake_device.h"
#include "hex_converters.h"
#include "session_format.h"
#include "test_frames.h"
#include "test_paths.h"
#include "ui_text.h"
#include "wide_text.h"
#include "win32_console.h"
#include "window_geometry_win32.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

using namespace testdevice;
using namespace testframes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The messages consoles showed, oldest first. Consoles take a plain function pointer for showing
// messages, so the texts land in this one list, whichever console raised them. It outlives each
// test: a test that counts entries needs it emptied first, which the fixture's constructor and the
// language test do themselves.
std::vector<std::wstring> shownMessages;

// Stands in for the message box. It returns at once, so a click that leads to a message comes back
// to the test without anyone having to close a box.
void recordMessage(HWND, const std::wstring& text)
{
    shownMessages.push_back(text);
}

// The tests' own settings, never the user's; each test starts as a first run.
constexpr const wchar_t* TEST_SETTINGS = L"Software\\velmora-tests\\console";

// Returns a value only so that it can be called from a member initializer; the result itself
// carries nothing.
bool clearedSettings()
{
    RegistrySettings(TEST_SETTINGS).removeAll();
    return true;
}

// Each test gets a fresh console with empty settings. The test body runs on the thread that owns
// the window, so texts that arrive through window messages appear only while pumpUntil() runs;
// sent messages, such as those from click(), are handled before the call returns.
class Win32ConsoleTest : public testing::Test {
protected:
    // Members are initialized in the order of their declaration, so m_cleared, declared before
    // m_console, empties the registry key before the console is constructed on it. Swapping the
    // two declarations would let a console start with what the previous test left behind.
    Win32ConsoleTest()
        : m_cleared(clearedSettings()), m_console(::GetModuleHandleW(nullptr), &recordMessage, TEST_SETTINGS)
    {
        shownMessages.clear();
        // The empty string means that no address is given for this run, so the console falls back
        // on the kept address or, with the settings just cleared, on its default.
        m_window = m_console.create(L"");
        // Without this each received frame would be followed by a display pause of 100 ms, and
        // tests that send dozens of frames would spend seconds waiting. The two lines after it
        // turn off the diagnostic output.
        m_console.model().reassembler().setDisplayPause(0ms);
        m_console.model().reassembler().setDiagnosticStream(nullptr);
        m_console.model().link().diagnostics = nullptr;
    }

    // Runs the window's messages until done() or the time is up.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
    {
        // A steady clock, so a change of the system time during a test neither shortens nor
        // stretches the wait.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            MSG message;
            // The null window handle takes the messages of every window on this thread, and thread
            // messages as well, so the command set, traffic and plot windows are served along with
            // the console.
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                // The console sees each message first, for its shortcut keys. One it has taken
                // must not be dispatched too, or the key would act twice.
                if (!m_console.translate(&message)) {
                    ::TranslateMessage(&message);
                    ::DispatchMessageW(&message);
                }
            }
            // Tested after the queue is drained and before the deadline is looked at, so done()
            // runs at least once and a condition met at the last moment still counts.
            if (done())
                return true;
            // Past this check the loop sleeps until input arrives, but for 5 ms at most: done()
            // may depend on another thread that posts no message, so it has to be asked again
            // regularly.
            if (Clock::now() >= deadline)
                return false;
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        }
    }
    std::wstring text(int id)
    {
        // Holds 8191 characters and the terminator; a longer text comes back cut. The longest log
        // compared here, 61 short replies of about ten characters, is far below that.
        wchar_t buffer[8192] = {};
        ::GetDlgItemTextW(m_window, id, buffer, 8192);
        return buffer;
    }
    void setText(int id, const std::wstring& value) { ::SetDlgItemTextW(m_window, id, value.c_str()); }
    // BM_CLICK makes the button notify its parent before SendMessageW returns, so whatever the
    // console does directly in its click handler has happened when click() returns.
    void click(int id) { ::SendMessageW(::GetDlgItem(m_window, id), BM_CLICK, 0, 0); }
    // Connects through the window as a user would, then takes the connection on the device's side.
    // A failed ASSERT leaves only this helper, not the test that called it, so the calling test
    // goes on and reports its own failures as well.
    void connectTo(FakeDevice& device)
    {
        ASSERT_TRUE(device.listening());
        // Widens the address character by character, which is enough for digits and dots.
        setText(IDC_IP_EDIT, std::wstring(device.address().begin(), device.address().end()));
        click(IDC_CONNECT);
        ASSERT_TRUE(pumpUntil([this] { return !m_console.model().connecting(); }));
        ASSERT_EQ(text(IDC_STATUS), L"连接成功");
        // Accepting this late works because the system completes a TCP connection for a listening
        // socket before the program accepts it.
        ASSERT_TRUE(device.accept());
    }

    // Types a command and presses Enter. The key goes straight to the field's window procedure,
    // not through the message queue. Waiting for the sends means the caller can look at the device
    // or at shownMessages right afterwards.
    void sendCommand(const std::wstring& command)
    {
        setText(IDC_CMD_EDIT, command);
        ::SendMessageW(::GetDlgItem(m_window, IDC_CMD_EDIT), WM_KEYDOWN, VK_RETURN, 0);
        m_console.model().waitForSends();
    }

    // Has to stay above m_console; see the constructor. Its value is never read.
    bool m_cleared;
    Win32Console m_console;
    HWND m_window = nullptr;
};

// With no settings kept and no address given, these are the console's built-in texts. The log is
// not empty at the start: it holds a heading line, which clearing also leaves in place.
TEST_F(Win32ConsoleTest, OpensWithTheInitialTexts)
{
    ASSERT_NE(m_window, nullptr);
    wchar_t caption[64] = {};
    ::GetWindowTextW(m_window, caption, 64);
    EXPECT_STREQ(caption, L"velmora");
    EXPECT_EQ(text(IDC_IP_EDIT), L"192.168.1.200");
    EXPECT_EQ(text(IDC_CMD_EDIT), L"MCU+");
    EXPECT_EQ(text(IDC_LOG_EDIT), L"接收指令:\r\n");
    EXPECT_EQ(text(IDC_STATUS), L"");
    EXPECT_EQ(text(IDC_HEX2ASCII), L"Hex2Ascii");
    EXPECT_TRUE(::GetWindowLongPtrW(m_window, GWL_STYLE) & WS_THICKFRAME);
}

TEST_F(Win32ConsoleTest, SystemMenuEndsWithTheAboutEntry)
{
    // FALSE asks for the window's own copy of the system menu, as the console has changed it; TRUE
    // would put the standard menu back.
    HMENU menu = ::GetSystemMenu(m_window, FALSE);
    ASSERT_NE(menu, nullptr);
    const int count = ::GetMenuItemCount(menu);
    // Two entries are needed because the checks below look at the last one and at the one before
    // it.
    ASSERT_GE(count, 2);
    EXPECT_EQ(::GetMenuItemID(menu, count - 1), IDM_ABOUT_COMMAND);
    wchar_t entry[64] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(count - 1), entry, 64, MF_BYPOSITION);
    EXPECT_STREQ(entry, L"关于 velmora(&A)...");
    MENUITEMINFOW separator{};
    separator.cbSize = sizeof separator;
    // Only the type is asked for, so no text buffer has to be set up for the call.
    separator.fMask = MIIM_FTYPE;
    ::GetMenuItemInfoW(menu, static_cast<UINT>(count - 2), TRUE, &separator);
    EXPECT_TRUE(separator.fType & MFT_SEPARATOR);
}

// The About box is modal: a timer on this thread finds it, reads it and presses Escape.
HWND aboutSeen = nullptr;
// The texts of the box's controls run together, each followed by "|". The mark lets a search fix
// the end of a text: "确定|" matches a button that ends in 确定, not one where more text follows.
std::wstring aboutTexts;

BOOL CALLBACK collectText(HWND child, LPARAM)
{
    wchar_t text[128] = {};
    ::GetWindowTextW(child, text, 128);
    aboutTexts += text;
    aboutTexts += L"|";
    // TRUE keeps the enumeration going; FALSE would end it after the first control.
    return TRUE;
}

// Called on the test's own thread when the message loop inside the box dispatches the timer
// message. The identifier comes from the parameter because, for a timer without a window, the
// system chooses it.
void CALLBACK closeAbout(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND about = ::FindWindowW(nullptr, L"关于 velmora");
    // The box may not be up yet. The timer is left running, so the search is repeated at the next
    // tick.
    if (about == nullptr)
        return;
    ::KillTimer(nullptr, timer);
    // The handle is kept so the test can ask afterwards whether the window still exists. The texts
    // have to be collected before the cancel command, since the controls go away with the box.
    aboutSeen = about;
    ::EnumChildWindows(about, &collectText, 0);
    ::SendMessageW(about, WM_COMMAND, IDCANCEL, 0); // what Escape sends
}

// The timer must be set before the menu command is sent: that call does not return until the box
// is closed, and only the timer's callback closes it. The two results are emptied first so nothing
// from an earlier run can satisfy the checks.
TEST_F(Win32ConsoleTest, AboutEntryOpensTheAboutBoxWhichEscapeCloses)
{
    aboutSeen = nullptr;
    aboutTexts.clear();
    ::SetTimer(nullptr, 0, 20, &closeAbout);
    ::SendMessageW(m_window, WM_SYSCOMMAND, IDM_ABOUT_COMMAND, 0); // returns when the box has closed
    ASSERT_NE(aboutSeen, nullptr);
    EXPECT_NE(aboutTexts.find(L"velmora，1.0 版|"), std::wstring::npos);
    EXPECT_NE(aboutTexts.find(L"确定|"), std::wstring::npos);
    EXPECT_FALSE(::IsWindow(aboutSeen));
}

TEST_F(Win32ConsoleTest, ConnectReportsFailureThenSuccess)
{
    setText(IDC_IP_EDIT, L"127.0.6.1"); // nothing listens there
    click(IDC_CONNECT);
    ASSERT_TRUE(pumpUntil([this] { return !m_console.model().connecting(); }));
    EXPECT_EQ(text(IDC_STATUS), L"连接失败");
    EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(m_window, IDC_CONNECT)));
    FakeDevice device("127.0.6.2");
    connectTo(device);
}

// Compares whole frames as the device received them. A frame is 20 bytes longer than its text:
// "MCU+" makes 24 bytes, and 中文, two characters of three UTF-8 bytes each, makes 26. The first
// click sends the field's initial text, with nothing typed.
TEST_F(Win32ConsoleTest, SendAndEnterPutTheExactFramesOnTheWire)
{
    FakeDevice device("127.0.6.3");
    connectTo(device);
    click(IDC_SEND);
    EXPECT_EQ(device.receive(24), frameOf("MCU+"));
    // Enter in the command field sends it, Chinese as UTF-8.
    setText(IDC_CMD_EDIT, L"中文");
    HWND command = ::GetDlgItem(m_window, IDC_CMD_EDIT);
    ::SetFocus(command);
    ::SendMessageW(command, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(device.receive(26), frameOf("中文"));
    // Up brings the last command back.
    setText(IDC_CMD_EDIT, L"");
    ::SendMessageW(command, WM_KEYDOWN, VK_UP, 0);
    // The field was emptied just before the Up key, so this text can only have come from the
    // history.
    EXPECT_EQ(text(IDC_CMD_EDIT), L"中文");
    EXPECT_TRUE(shownMessages.empty());
}

// One write carries a good frame, one with a wrong checksum and another good one, so the console
// has to split them and go on after the bad one. Texts are joined exactly as they come: only "one"
// brought a line break, so 第二 and "three" end up on one line.
TEST_F(Win32ConsoleTest, ReceivedFramesAppendInOrderAndClearKeepsTheHeading)
{
    FakeDevice device("127.0.6.4");
    connectTo(device);
    ASSERT_TRUE(device.send(concat({frameOf("one\r\n"), withBadChecksum(frameOf("bad")), frameOf("第二")})));
    ASSERT_TRUE(device.send(frameOf("three")));
    ASSERT_TRUE(pumpUntil([this] { return text(IDC_LOG_EDIT) == L"接收指令:\r\none\r\n第二three"; }))
        << std::string(text(IDC_LOG_EDIT).begin(), text(IDC_LOG_EDIT).end());
    click(IDC_CLEAR);
    EXPECT_EQ(text(IDC_LOG_EDIT), L"接收指令:\r\n");
}

// The message is recorded during the click itself, so the count can be checked without running the
// message loop.
TEST_F(Win32ConsoleTest, SendWithoutAConnectionShowsTheMessage)
{
    click(IDC_SEND);
    ASSERT_EQ(shownMessages.size(), 1u);
    EXPECT_EQ(shownMessages[0], L"发送指令失败，请检查是否连接");
}

// 0x41 and 0x42 are the codes of A and B, so the same pair of texts serves for both directions.
// Input and output fields are shared by the two buttons; only the button decides which way the
// text is converted.
TEST_F(Win32ConsoleTest, HexConvertersWorkBothWays)
{
    setText(IDC_HEX_INPUT, L"4142");
    click(IDC_HEX2ASCII);
    EXPECT_EQ(text(IDC_HEX_OUTPUT), L"AB");
    setText(IDC_HEX_INPUT, L"AB");
    click(IDC_ASCII2HEX);
    EXPECT_EQ(text(IDC_HEX_OUTPUT), L"4142");
}

TEST_F(Win32ConsoleTest, WindowAnswersWhileAConnectAttemptHangs)
{
    SilentDevice silent("127.0.6.5");
    ASSERT_TRUE(silent.ready());
    // Must stay well above the 1 s limit checked at the end. With a shorter timeout the attempt
    // could be over before the conversion, and the test would no longer show a window answering
    // during an attempt.
    m_console.model().link().connectTimeoutMilliseconds = 3000;
    setText(IDC_IP_EDIT, L"127.0.6.5");
    click(IDC_CONNECT);
    // Still true after the click has returned, so the click only starts the attempt and does not
    // wait for its outcome.
    EXPECT_TRUE(m_console.model().connecting());
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(m_window, IDC_CONNECT)));
    // Taken after the connect click, so only the work done while the attempt is pending is
    // measured.
    const auto start = Clock::now();
    setText(IDC_HEX_INPUT, L"41");
    click(IDC_HEX2ASCII);
    EXPECT_EQ(text(IDC_HEX_OUTPUT), L"A");
    EXPECT_LT(Clock::now() - start, 1s); // the attempt takes 3 s; the window answers meanwhile
}

// Destroying the first window ends the first run; the consoles made after it know only what was
// kept under the same registry key. The window is moved without being resized, and only its left
// and top edges are compared.
TEST_F(Win32ConsoleTest, AddressHistoryAndPlaceSurviveARestart)
{
    FakeDevice device("127.0.6.20");
    connectTo(device);
    sendCommand(L"first");
    sendCommand(L"第二");
    ::SetWindowPos(m_window, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    RECT before{};
    ::GetWindowRect(m_window, &before);
    ::DestroyWindow(m_window);

    for (const std::wstring& given : {std::wstring(), std::wstring(L"127.0.6.21")}) {
        Win32Console again(::GetModuleHandleW(nullptr), &recordMessage, TEST_SETTINGS);
        HWND window = again.create(given);
        wchar_t address[64] = {};
        ::GetDlgItemTextW(window, IDC_IP_EDIT, address, 64);
        // An address given for one run wins over the one kept.
        EXPECT_STREQ(address, given.empty() ? L"127.0.6.20" : given.c_str());
        // Up walks back from the newest command, so 第二 comes before "first".
        HWND command = ::GetDlgItem(window, IDC_CMD_EDIT);
        wchar_t recalled[64] = {};
        ::SendMessageW(command, WM_KEYDOWN, VK_UP, 0);
        ::GetWindowTextW(command, recalled, 64);
        EXPECT_STREQ(recalled, L"第二");
        ::SendMessageW(command, WM_KEYDOWN, VK_UP, 0);
        ::GetWindowTextW(command, recalled, 64);
        EXPECT_STREQ(recalled, L"first");
        RECT after{};
        ::GetWindowRect(window, &after);
        EXPECT_EQ(after.left, before.left);
        EXPECT_EQ(after.top, before.top);
    }
}

// The same field is read in three ways. In the hex format "4D 43 55 2B" becomes the text MCU+ and
// travels in a normal 24-byte frame; in the raw format the five bytes typed are the five bytes
// received, with nothing around them.
TEST_F(Win32ConsoleTest, CommandFormatSendsHexAndRawBytes)
{
    FakeDevice device("127.0.6.22");
    connectTo(device);
    HMENU menu = ::GetSystemMenu(m_window, FALSE);
    // Picks a format from the system menu and checks that its entry carries the mark. The check
    // after the first call shows that the previous entry lost its own, so the marks behave as a
    // choice of one.
    const auto choose = [&](unsigned id) {
        ::SendMessageW(m_window, WM_SYSCOMMAND, id, 0);
        EXPECT_TRUE(::GetMenuState(menu, id, MF_BYCOMMAND) & MF_CHECKED);
    };
    EXPECT_TRUE(::GetMenuState(menu, Win32Console::IDM_TEXT_MODE, MF_BYCOMMAND) & MF_CHECKED);
    choose(Win32Console::IDM_HEX_MODE);
    EXPECT_FALSE(::GetMenuState(menu, Win32Console::IDM_TEXT_MODE, MF_BYCOMMAND) & MF_CHECKED);
    sendCommand(L"4D 43 55 2B");
    EXPECT_EQ(device.receive(24), frameOf("MCU+"));
    choose(Win32Console::IDM_RAW_MODE);
    sendCommand(L"18 96 00 FF 41");
    EXPECT_EQ(device.receive(5), (Bytes{0x18, 0x96, 0x00, 0xFF, 0x41}));
    sendCommand(L"zz");
    // Comparing the whole list also shows that none of the commands before "zz" raised a message.
    // The quiet check that follows shows that no part of the refused command was sent.
    EXPECT_EQ(shownMessages, std::vector<std::wstring>{L"指令不是16进制字节对（例如 4D 43 55 2B），未发送。"});
    EXPECT_TRUE(device.quiet(50ms));
}

// The checked entry keeps the console connected through the device's restart, the status counting the
// tries, and is kept for the next run.
TEST_F(Win32ConsoleTest, StayConnectedRidesThroughARestart)
{
    // The script makes the server answer "reboot" and then restart, being away for 300 ms. That
    // leaves time for the console to notice the loss and show at least one try.
    DeviceServer server(*ReplyScript::parse("reboot => rebooting{restart 300ms}\n", nullptr), nullptr);
    std::string error;
    ASSERT_TRUE(server.listen("127.0.6.40", 8899, &error)) << error;
    server.start(1, -1);
    HMENU menu = ::GetSystemMenu(m_window, FALSE);
    EXPECT_FALSE(::GetMenuState(menu, Win32Console::IDM_STAY_CONNECTED, MF_BYCOMMAND) & MF_CHECKED);
    ::SendMessageW(m_window, WM_SYSCOMMAND, Win32Console::IDM_STAY_CONNECTED, 0);
    EXPECT_TRUE(::GetMenuState(menu, Win32Console::IDM_STAY_CONNECTED, MF_BYCOMMAND) & MF_CHECKED);
    // The entry exists in both the system menu and the menu bar, and choosing it in one must set
    // the mark in both.
    EXPECT_TRUE(::GetMenuState(::GetMenu(m_window), Win32Console::IDM_STAY_CONNECTED, MF_BYCOMMAND) & MF_CHECKED);
    ASSERT_TRUE(m_console.model().stayConnected());
    setText(IDC_IP_EDIT, L"127.0.6.40");
    click(IDC_CONNECT);
    ASSERT_TRUE(pumpUntil([&] { return text(IDC_STATUS) == L"连接成功"; }, 5s));
    sendCommand(L"reboot");
    // This wait has to come before the next one. The status still reads 连接成功 from the first
    // connection, so waiting for that text straight away would succeed before anything had been
    // lost. Only the start is compared, because the number of the try follows.
    ASSERT_TRUE(pumpUntil([&] { return text(IDC_STATUS).starts_with(L"正在重连（第 "); }, 5s))
        << toUtf8(text(IDC_STATUS));
    ASSERT_TRUE(pumpUntil([&] { return text(IDC_STATUS) == L"连接成功"; }, 5s)) << toUtf8(text(IDC_STATUS));
    // One connection from the click and one after the restart; more would mean the console had
    // connected again without need.
    EXPECT_EQ(server.accepted(), 2);
    ::DestroyWindow(m_window);

    Win32Console again(::GetModuleHandleW(nullptr), &recordMessage, TEST_SETTINGS);
    HWND window = again.create(L"");
    EXPECT_TRUE(again.model().stayConnected());
    EXPECT_TRUE(::GetMenuState(::GetSystemMenu(window, FALSE), Win32Console::IDM_STAY_CONNECTED, MF_BYCOMMAND) &
                MF_CHECKED);
}

// Runs three command sets through the window: one that finishes, one whose wait times out and one
// that repeats until it is stopped. The device's side is checked at each step, so both the order
// and the absence of sends are covered.
TEST_F(Win32ConsoleTest, CommandSetWindowRunsASetBesideTheConsole)
{
    FakeDevice device("127.0.6.23");
    connectTo(device);
    ::SendMessageW(m_window, WM_SYSCOMMAND, Win32Console::IDM_COMMANDS, 0);
    Win32CommandSetWindow* commands = m_console.commands();
    ASSERT_NE(commands, nullptr);
    RECT console{};
    RECT window{};
    ::GetWindowRect(m_window, &console);
    ::GetWindowRect(commands->window(), &window);
    RECT overlap{};
    // IntersectRect returns zero when the rectangles share no area, so the new window must open
    // without covering any of the console.
    EXPECT_FALSE(::IntersectRect(&overlap, &console, &window));

    // Reads the status anew at each call, since the text changes while the set runs.
    const auto status = [&] { return commands->statusText(); };
    commands->setText(L"send: A\nwait timeout=2000: ^OK\nsend: B\n");
    ::SendMessageW(::GetDlgItem(commands->window(), Win32CommandSetWindow::ID_RUN), BM_CLICK, 0, 0);
    // One letter plus the 20 bytes of framing makes 21. The device answers OK only after this has
    // arrived, and the set sends B only once a frame matching ^OK has come in.
    EXPECT_EQ(device.receive(21), frameOf("A"));
    ASSERT_TRUE(device.send(frameOf("OK")));
    EXPECT_EQ(device.receive(21), frameOf("B"));
    ASSERT_TRUE(pumpUntil([&] { return status() == L"Done: 3 steps"; }))
        << std::string(status().begin(), status().end());

    // A reply that never comes stops the run with a message naming the step.
    commands->setText(L"send: A\nwait timeout=100: ^OK\nsend: B\n");
    ASSERT_TRUE(commands->run());
    EXPECT_EQ(device.receive(21), frameOf("A"));
    ASSERT_TRUE(pumpUntil([&] { return status().starts_with(L"Failed: "); }));
    // A result of 0 means the status starts with this text. Step and line are both 2 here because
    // the set has no comment or blank line above the wait.
    EXPECT_EQ(status().find(L"Failed: step 2 (line 2): no frame matching '^OK' within 100 ms"), 0u)
        << std::string(status().begin(), status().end());
    // B stands after the failed wait, so it must never reach the device.
    EXPECT_TRUE(device.quiet(50ms));

    // A repeat ends at once when the window closes.
    commands->setText(L"send every=20 times=0: R\n");
    // With times=0 the repeat has no end of its own, so the only thing that can end this run
    // within the time allowed below is closing the window.
    ASSERT_TRUE(commands->run());
    EXPECT_EQ(device.receive(21), frameOf("R"));
    ::SendMessageW(commands->window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(pumpUntil([&] { return !m_console.model().running(); }, 1s));
    // The window is closed, yet the status is still read through the same pointer: the object
    // belongs to the console and must outlive its window.
    EXPECT_TRUE(status().starts_with(L"Stopped"));
}

TEST_F(Win32ConsoleTest, CommandSetIsSavedLoadedAndKeptForTheNextRun)
{
    Win32CommandSetWindow& commands = m_console.showCommands();
    // Holds a comment and Chinese text, so the round trip through the disk and through the
    // settings also covers the encoding and lines that are not steps.
    const std::wstring set = L"# 中文\nsend: MCU+\npause: 10\n";
    commands.setText(set);
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"velmora-test-set.txt";
    std::wstring error;
    ASSERT_TRUE(commands.save(path, &error));
    // Emptied so that the text compared after loading can only come from the saved set.
    commands.setText(L"");
    ASSERT_TRUE(commands.load(path, &error));
    EXPECT_EQ(commands.text(), set);
    std::wstring missing;
    EXPECT_FALSE(commands.load(std::wstring(folder) + L"no-such-set.txt", &missing));
    EXPECT_FALSE(missing.empty());
    ::DeleteFileW(path.c_str());
    // A line that is not a step is named, and nothing runs.
    commands.setText(L"send: ok\nbogus: 1\n");
    EXPECT_FALSE(commands.run());
    EXPECT_TRUE(commands.statusText().starts_with(L"Not run: line 2"))
        << std::string(commands.statusText().begin(), commands.statusText().end());
    // Puts the good set back before the window is destroyed: what stands in the window at that
    // moment is what the next run must show.
    commands.setText(set);
    ::DestroyWindow(m_window);

    Win32Console again(::GetModuleHandleW(nullptr), &recordMessage, TEST_SETTINGS);
    again.create(L"");
    EXPECT_EQ(again.showCommands().text(), set);
}

// Made without the fixture because the fixture sets the display pause to zero, and this test needs
// the pause. 50 frames at 100 ms each are about 5 s of display work, so closing within 1 s shows
// that the console gives up the remaining frames instead of showing them first.
TEST(Win32ConsoleClosing, ClosingMidBurstEndsAtOnce)
{
    FakeDevice device("127.0.6.6");
    Win32Console console(::GetModuleHandleW(nullptr), &recordMessage, TEST_SETTINGS);
    HWND window = console.create(L"127.0.6.6");
    console.model().link().diagnostics = nullptr;
    console.model().reassembler().setDiagnosticStream(nullptr); // the display pause stays: 100 ms a frame
    ::SendMessageW(::GetDlgItem(window, IDC_CONNECT), BM_CLICK, 0, 0);
    const auto deadline = Clock::now() + 5s;
    // A small loop of its own, as pumpUntil() belongs to the fixture. The shortcut keys are left
    // out because no key is pressed here.
    while (console.model().connecting() && Clock::now() < deadline) {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&message);
        ::Sleep(5);
    }
    ASSERT_TRUE(device.accept());
    Bytes burst;
    for (int i = 0; i < 50; ++i)
        burst = concat({burst, frameOf("frame " + std::to_string(i))});
    ASSERT_TRUE(device.send(burst));
    ::Sleep(150); // the receive thread sits in a display pause
    // Started after the sleep, so only the destruction of the window is timed.
    const auto start = Clock::now();
    ::DestroyWindow(window);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(device.sawClose());
}

// Every text a window shows: its caption, its controls' texts, its menu bar's entries (submenus too) and
// a list view's column titles.
void collectMenu(HMENU menu, std::vector<std::wstring>& texts)
{
    // A null menu gives no passes. That ends the recursion, since GetSubMenu returns null for an
    // entry that opens nothing. An entry's own text is stored before those of its submenu, and
    // separators are stored as empty strings.
    for (int i = 0; menu != nullptr && i < ::GetMenuItemCount(menu); ++i) {
        wchar_t entry[256] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), entry, 256, MF_BYPOSITION);
        texts.push_back(entry);
        collectMenu(::GetSubMenu(menu, i), texts);
    }
}

std::vector<std::wstring> windowTexts(HWND window)
{
    std::vector<std::wstring> texts;
    wchar_t text[1024] = {};
    ::GetWindowTextW(window, text, 1024);
    texts.push_back(text);
    // Walks the direct children only; controls nested deeper would not be read.
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
        wchar_t className[64] = {};
        ::GetClassNameW(child, className, 64);
        // The fields hold data (an address, a command, received text), not the window's words.
        if (::_wcsicmp(className, L"Edit") == 0)
            continue;
        ::GetWindowTextW(child, text, 1024);
        texts.push_back(text);
        if (::_wcsicmp(className, WC_LISTVIEWW) == 0) {
            // The column count is asked of the list's header control, as the list view has no
            // message for it. The titles themselves come from the list view.
            HWND header = reinterpret_cast<HWND>(::SendMessageW(child, LVM_GETHEADER, 0, 0));
            for (int column = 0; column < static_cast<int>(::SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)); ++column) {
                wchar_t title[128] = {};
                LVCOLUMNW entry{};
                entry.mask = LVCF_TEXT;
                entry.pszText = title;
                entry.cchTextMax = 128;
                ::SendMessageW(child, LVM_GETCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&entry));
                texts.push_back(title);
            }
        }
        // GetWindowTextW gives a drop-down's current choice only, so the other choices have to be
        // fetched one by one.
        if (::_wcsicmp(className, L"ComboBox") == 0) {
            for (int item = 0; item < static_cast<int>(::SendMessageW(child, CB_GETCOUNT, 0, 0)); ++item) {
                ::SendMessageW(child, CB_GETLBTEXT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(text));
                texts.push_back(text);
            }
        }
    }
    collectMenu(::GetMenu(window), texts);
    return texts;
}

// The range starts at the ideographic punctuation, such as 。 (U+3002), and covers the common
// ideographs, such as 方 (U+65B9). Full-width forms such as （ (U+FF08) lie outside it, so a text
// made of those alone does not count as Chinese.
bool hasChinese(const std::wstring& text)
{
    return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c >= 0x3000 && c <= 0x9FFF; });
}

// For failure messages, which go to a stream of narrow characters.
std::string narrow(const std::wstring& text)
{
    return toUtf8(text);
}

// A console made with a language chosen, as velmora.exe --lang makes it.
class Win32LanguageTest : public testing::TestWithParam<UiLanguage> {
protected:
    // The chosen language is shared by the whole process. Resetting it in the destructor means it
    // is undone even when an ASSERT leaves the test early, so the tests that expect no chosen
    // language still get none.
    ~Win32LanguageTest() override { SetUiLanguage(std::nullopt, UiLanguage::English); }
};

// Gathers every text of the console, its menus, its two side windows and one message, then checks
// them together. In English no text may contain Chinese; in Chinese each text must contain some,
// unless it is neutral.
TEST_P(Win32LanguageTest, EveryControlMenuAndMessageSpeaksTheChosenLanguage)
{
    const UiLanguage language = GetParam();
    // The second argument is always the opposite language, so a text that followed it and not the
    // choice would fail the checks. The call comes before the console is made, because the
    // controls get their texts when they are created.
    SetUiLanguage(language, language == UiLanguage::English ? UiLanguage::Chinese : UiLanguage::English);
    clearedSettings();
    shownMessages.clear();
    Win32Console console(::GetModuleHandleW(nullptr), &recordMessage, TEST_SETTINGS);
    HWND window = console.create(L"");
    std::vector<std::wstring> texts = windowTexts(window);
    // The system menu's own entries are the system's, in its language; the console's follow them.
    HMENU systemMenu = ::GetSystemMenu(window, FALSE);
    for (int i = 0; i < ::GetMenuItemCount(systemMenu); ++i) {
        const UINT id = ::GetMenuItemID(systemMenu, i);
        // GetMenuItemID gives -1 for an entry that opens a submenu, so the last comparison lets
        // the command formats through. Entries such as Restore or Move are skipped, since their
        // language is that of the system.
        if (id == Win32Console::IDM_TRAFFIC || id == Win32Console::IDM_COMMANDS || id == IDM_ABOUT_COMMAND ||
            id == static_cast<UINT>(-1)) {
            wchar_t entry[256] = {};
            ::GetMenuStringW(systemMenu, static_cast<UINT>(i), entry, 256, MF_BYPOSITION);
            texts.push_back(entry);
            collectMenu(::GetSubMenu(systemMenu, i), texts);
        }
    }
    // The caller owns the menu this returns and has to destroy it, which is done as soon as its
    // texts are copied.
    HMENU windowMenu = console.makeWindowMenu();
    collectMenu(windowMenu, texts);
    ::DestroyMenu(windowMenu);
    for (const std::wstring& text : windowTexts(console.showCommands().window()))
        texts.push_back(text);
    for (const std::wstring& text : windowTexts(console.showTraffic().window()))
        texts.push_back(text);
    // Goes through the model directly. With no connection it fails and raises exactly one message,
    // whose text joins the others.
    console.model().send(u"MCU+"); // not connected: the message box
    texts.insert(texts.end(), shownMessages.begin(), shownMessages.end());
    ASSERT_EQ(shownMessages.size(), 1u);

    // Whole texts are compared, including the "&" of a menu letter and the tab before a shortcut.
    const auto contains = [&texts](const std::wstring& wanted) {
        return std::find(texts.begin(), texts.end(), wanted) != texts.end();
    };
    if (language == UiLanguage::English) {
        EXPECT_TRUE(contains(L"Device IP:"));
        EXPECT_TRUE(contains(L"Hex translation"));
        EXPECT_TRUE(contains(L"&Traffic...\tCtrl+T"));
        EXPECT_TRUE(contains(L"Direction"));
        EXPECT_TRUE(contains(L"Sending the command failed; check the connection"));
        for (const std::wstring& text : texts)
            EXPECT_FALSE(hasChinese(text)) << narrow(text);
    } else {
        EXPECT_TRUE(contains(L"设备 IP:"));
        EXPECT_TRUE(contains(L"通信记录(&T)...\tCtrl+T"));
        EXPECT_TRUE(contains(L"方向"));
        for (const std::wstring& text : texts) {
            // Only the letters are looked at, so a text of digits, signs or blanks needs no
            // translation. "MCU+" is reduced to "MCU" and passes as data.
            std::wstring letters;
            std::copy_if(text.begin(), text.end(), std::back_inserter(letters),
                         [](wchar_t c) { return std::iswalpha(c); });
            // Names, keys and data stay as they are: velmora, Ctrl+T, MCU+, pcap.
            const bool neutral = letters.empty() || text.find(L"velmora") != std::wstring::npos ||
                                 text.starts_with(L"Ctrl") || letters == L"MCU";
            EXPECT_TRUE(hasChinese(text) || neutral) << narrow(text);
        }
    }
}

// Runs the test twice, once for each language.
INSTANTIATE_TEST_SUITE_P(Languages, Win32LanguageTest, testing::Values(UiLanguage::English, UiLanguage::Chinese));

// With no language chosen the texts are mixed: the button and the address label are English, the
// menu entries Chinese.
TEST_F(Win32ConsoleTest, WithoutALanguageTheConsoleKeepsItsOwnTexts)
{
    EXPECT_EQ(text(IDC_CONNECT), L"connect");
    wchar_t label[64] = {};
    ::GetWindowTextW(::GetWindow(::GetDlgItem(m_window, IDC_IP_EDIT), GW_HWNDNEXT), label, 64);
    EXPECT_STREQ(label, L"Device IP:");
    HMENU menu = ::GetSystemMenu(m_window, FALSE);
    std::vector<std::wstring> entries;
    // This collection goes into submenus and must find the raw entry, while the loop below reads
    // the top level alone and must not. Together they show that the entry sits in a submenu.
    collectMenu(menu, entries);
    EXPECT_NE(std::find(entries.begin(), entries.end(), L"原始字节，无帧头(&R)"), entries.end());
    // The formats sit in a submenu of their own, so "&R" never meets the system menu's "&Restore".
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
        wchar_t entry[128] = {};
        ::GetMenuStringW(menu, static_cast<UINT>(i), entry, 128, MF_BYPOSITION);
        EXPECT_NE(std::wstring(entry), L"原始字节，无帧头(&R)");
    }
}

TEST_F(Win32ConsoleTest, EnterInTheAddressFieldConnectsAndAFailureSaysWhy)
{
    // Input for the converter, there only as a trap: had Enter pressed the default button, the
    // output field would read "A" and not stay empty.
    setText(IDC_HEX_INPUT, L"41");
    setText(IDC_IP_EDIT, L"127.0.6.30"); // nothing listens there
    ::SendMessageW(::GetDlgItem(m_window, IDC_IP_EDIT), WM_KEYDOWN, VK_RETURN, 0);
    // The status is empty when the window opens, so waiting for any text in it tells a finished
    // attempt from one that has not started.
    ASSERT_TRUE(pumpUntil([this] { return !m_console.model().connecting() && !text(IDC_STATUS).empty(); }));
    EXPECT_EQ(text(IDC_STATUS), L"连接失败");
    EXPECT_EQ(text(IDC_HEX_OUTPUT), L""); // Hex2Ascii, the default button, was not pressed
    // The status keeps its short text and the reason goes into its tooltip. On loopback a port
    // without a listener refuses at once, so the reason names a refusal and not a timeout.
    const std::wstring reason = m_console.toolTip(IDC_STATUS);
    EXPECT_NE(reason.find(L"refused"), std::wstring::npos) << narrow(reason);

    FakeDevice device("127.0.6.31");
    setText(IDC_IP_EDIT, L"127.0.6.31");
    ::SendMessageW(::GetDlgItem(m_window, IDC_IP_EDIT), WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_TRUE(pumpUntil([this] { return text(IDC_STATUS) == L"连接成功"; }));
    EXPECT_TRUE(device.accept());
    // A success has to remove the reason the earlier failure left there.
    EXPECT_EQ(m_console.toolTip(IDC_STATUS), L"");

    // The command field says what it holds in the hex formats.
    m_console.setCommandMode(CommandMode::Raw);
    EXPECT_EQ(m_console.toolTip(IDC_CMD_EDIT), L"16进制字节对，原样发送，不加帧头");
    m_console.setCommandMode(CommandMode::Text);
    EXPECT_EQ(m_console.toolTip(IDC_CMD_EDIT), L"");
}

TEST_F(Win32ConsoleTest, AltAndALetterReachesEveryButtonAndField)
{
    // What Windows sends for Alt+letter, to the control that has the focus, with Alt held down.
    const auto altKey = [this](HWND focus, char letter) {
        BYTE keys[256] = {};
        ::GetKeyboardState(keys);
        // The high bit of an entry marks the key as down. The state must be set before translate()
        // runs, because the test presses no real key.
        keys[VK_MENU] = 0x80;
        ::SetKeyboardState(keys);
        // Bit 29 of lParam is the context code, which Windows sets while Alt is held. The message
        // is handed to translate() directly and never enters the queue.
        MSG message{focus, WM_SYSKEYDOWN, static_cast<WPARAM>(letter), static_cast<LPARAM>(1u << 29), 0, {}};
        const bool taken = m_console.translate(&message);
        // Alt has to be released again, or later keys on this thread would still be read as Alt
        // combinations.
        keys[VK_MENU] = 0;
        ::SetKeyboardState(keys);
        return taken;
    };
    ::ShowWindow(m_window, SW_SHOW);
    ::SetForegroundWindow(m_window);
    HWND hexInput = ::GetDlgItem(m_window, IDC_HEX_INPUT);
    ::SetFocus(hexInput);
    // M and D move the focus to a field, while T, C and S press a button. Each later call passes
    // whatever has the focus by then, so the letters are also shown to work from different
    // controls.
    ASSERT_TRUE(altKey(hexInput, 'M'));
    EXPECT_EQ(::GetFocus(), ::GetDlgItem(m_window, IDC_CMD_EDIT));
    setText(IDC_HEX_INPUT, L"4142");
    ASSERT_TRUE(altKey(::GetFocus(), 'T'));
    EXPECT_EQ(text(IDC_HEX_OUTPUT), L"AB");
    ASSERT_TRUE(altKey(::GetFocus(), 'D'));
    EXPECT_EQ(::GetFocus(), ::GetDlgItem(m_window, IDC_IP_EDIT));

    FakeDevice device("127.0.6.33");
    setText(IDC_IP_EDIT, L"127.0.6.33");
    ASSERT_TRUE(altKey(::GetFocus(), 'C'));
    ASSERT_TRUE(pumpUntil([this] { return text(IDC_STATUS) == L"连接成功"; }));
    ASSERT_TRUE(device.accept());
    setText(IDC_CMD_EDIT, L"MCU+");
    ASSERT_TRUE(altKey(::GetFocus(), 'S'));
    m_console.model().waitForSends();
    EXPECT_EQ(device.receive(24), frameOf("MCU+"));
}

// 60 replies are more lines than the log can show, so the last is in view only if the log scrolled
// by itself. After the view is moved to the top, one more reply must be added without pulling the
// view down again.
TEST_F(Win32ConsoleTest, LogKeepsTheNewestReplyInViewUntilTheUserScrollsUp)
{
    FakeDevice device("127.0.6.34");
    connectTo(device);
    Bytes replies;
    for (int i = 0; i < 60; ++i)
        replies = concat({replies, frameOf("reply " + std::to_string(i) + "\r\n")});
    ASSERT_TRUE(device.send(replies));
    ASSERT_TRUE(pumpUntil([this] { return text(IDC_LOG_EDIT).ends_with(L"reply 59\r\n"); }));
    HWND log = ::GetDlgItem(m_window, IDC_LOG_EDIT);
    // The line of a text, and whether it is on screen.
    const auto lineOf = [&](const std::wstring& wanted) {
        // The first place the text occurs. "reply 0" matches only the first reply, because in
        // "reply 10" a 1 follows the blank.
        const auto at = text(IDC_LOG_EDIT).find(wanted);
        return static_cast<LRESULT>(::SendMessageW(log, EM_LINEFROMCHAR, at, 0));
    };
    // A line is in view when it is not above the first visible line and its top edge lies above
    // the bottom of the text area. A line cut off by the lower edge therefore counts as visible.
    const auto onScreen = [&](LRESULT line) {
        const auto first = ::SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0);
        const auto start = ::SendMessageW(log, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
        const LRESULT where = ::SendMessageW(log, EM_POSFROMCHAR, static_cast<WPARAM>(start), 0);
        RECT view{};
        ::SendMessageW(log, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&view));
        // EM_POSFROMCHAR packs y into the high word as a signed 16-bit value; without the cast to
        // short a negative position would turn into a large positive one.
        return line >= first && static_cast<short>(HIWORD(where)) < view.bottom;
    };
    EXPECT_TRUE(onScreen(lineOf(L"reply 59")));
    EXPECT_FALSE(onScreen(lineOf(L"reply 0")));

    // Scrolled up to the start, the view stays there while more arrives.
    ::SendMessageW(log, EM_LINESCROLL, 0, -1000);
    ASSERT_TRUE(device.send(frameOf("reply 60\r\n")));
    ASSERT_TRUE(pumpUntil([this] { return text(IDC_LOG_EDIT).ends_with(L"reply 60\r\n"); }));
    EXPECT_EQ(::SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
}

// Checks the bar's titles in order, then searches for entries at any depth. Choosing from the bar
// arrives as WM_COMMAND, where the system menu sends WM_SYSCOMMAND, so the actions are tried this
// way too.
TEST_F(Win32ConsoleTest, MenuBarHoldsEveryEntryWithItsKey)
{
    HMENU bar = ::GetMenu(m_window);
    ASSERT_NE(bar, nullptr);
    std::vector<std::wstring> menus;
    for (int i = 0; i < ::GetMenuItemCount(bar); ++i) {
        wchar_t title[64] = {};
        ::GetMenuStringW(bar, static_cast<UINT>(i), title, 64, MF_BYPOSITION);
        menus.push_back(title);
    }
    EXPECT_EQ(menus, (std::vector<std::wstring>{L"文件(&F)", L"视图(&V)", L"指令格式(&O)", L"帮助(&H)"}));
    std::vector<std::wstring> entries;
    collectMenu(bar, entries);
    for (const wchar_t* wanted : {L"通信记录(&T)...\tCtrl+T", L"命令集(&K)...\tCtrl+K", L"断线自动重连(&Y)",
                                  L"原始字节，无帧头(&R)", L"关于 velmora(&A)...", L"按键(&K)..."})
        EXPECT_NE(std::find(entries.begin(), entries.end(), wanted), entries.end()) << narrow(wanted);
    // The bar's entries act: a format, the key list.
    ::SendMessageW(m_window, WM_COMMAND, Win32Console::IDM_HEX_MODE, 0);
    EXPECT_EQ(m_console.model().commandMode(), CommandMode::Hex);
    MENUITEMINFOW state{};
    state.cbSize = sizeof state;
    state.fMask = MIIM_STATE;
    ::GetMenuItemInfoW(bar, Win32Console::IDM_HEX_MODE, FALSE, &state);
    EXPECT_TRUE(state.fState & MFS_CHECKED);
    ::SendMessageW(m_window, WM_COMMAND, Win32Console::IDM_KEYS, 0);
    // The key list goes through the same message function as errors do, so the test can read it
    // from shownMessages.
    ASSERT_EQ(shownMessages.size(), 1u);
    EXPECT_NE(shownMessages[0].find(L"Alt+D\t"), std::wstring::npos) << narrow(shownMessages[0]);
    EXPECT_NE(shownMessages[0].find(L"Ctrl+K\t命令集"), std::wstring::npos) << narrow(shownMessages[0]);
    // Ctrl+K works from the traffic window too.
    Win32TrafficWindow& traffic = m_console.showTraffic();
    BYTE keys[256] = {};
    ::GetKeyboardState(keys);
    keys[VK_CONTROL] = 0x80;
    ::SetKeyboardState(keys);
    // Addressed to the filter field of the traffic window, not to a control of the console:
    // translate() has to know the shortcuts for messages of its other windows as well.
    MSG message{::GetDlgItem(traffic.window(), Win32TrafficWindow::ID_FILTER), WM_KEYDOWN, 'K', 0, 0, {}};
    EXPECT_TRUE(m_console.translate(&message));
    keys[VK_CONTROL] = 0;
    ::SetKeyboardState(keys);
    ASSERT_NE(m_console.commands(), nullptr);
    EXPECT_TRUE(::IsWindowVisible(m_console.commands()->window()));
}

// Compares the identifiers in order. The submenu reports -1 and the separator 0, so both have a
// place in the expected list.
TEST_F(Win32ConsoleTest, RightClickMenuHoldsTheWindowsEntries)
{
    HMENU menu = m_console.makeWindowMenu();
    std::vector<UINT> ids;
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i)
        ids.push_back(::GetMenuItemID(menu, i));
    ::DestroyMenu(menu);
    // Close, traffic, command sets, staying connected, the formats' submenu (no identifier), a separator,
    // About.
    EXPECT_EQ(ids, (std::vector<UINT>{Win32Console::IDM_CLOSE, Win32Console::IDM_TRAFFIC, Win32Console::IDM_COMMANDS,
                                      Win32Console::IDM_STAY_CONNECTED, static_cast<UINT>(-1), 0, IDM_ABOUT_COMMAND}));
    // The keys work from the console: Ctrl+T opens the traffic window.
    ::SendMessageW(m_window, WM_COMMAND, Win32Console::IDM_TRAFFIC, 0);
    ASSERT_NE(m_console.traffic(), nullptr);
    EXPECT_TRUE(::IsWindowVisible(m_console.traffic()->window()));
}

// Reads one cell of a list view. The control fills the buffer and the result is a copy of it, so
// several cells can be collected one after another; text beyond 511 characters is cut.
std::wstring listCell(HWND list, int row, int column)
{
    wchar_t text[512] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 512;
    ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return text;
}

TEST_F(Win32ConsoleTest, TrafficWindowListsEveryFrameBothWaysWithTimesAndDrops)
{
    FakeDevice device("127.0.6.32");
    connectTo(device);
    Win32TrafficWindow& traffic = m_console.showTraffic();
    HWND list = ::GetDlgItem(traffic.window(), Win32TrafficWindow::ID_LIST);
    sendCommand(L"MCU+");
    ASSERT_TRUE(device.send(concat({frameOf("OK"), withBadChecksum(frameOf("bad")), frameOf("中文")})));
    // refresh() is called inside the condition so that newly recorded events become rows before
    // they are counted. Six rows are due: two events, the command sent and the three frames from
    // the device, the one with the wrong checksum included.
    ASSERT_TRUE(pumpUntil([&] {
        traffic.refresh();
        return ::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) == 6;
    }));
    std::vector<std::wstring> directions;
    std::vector<std::wstring> texts;
    for (int row = 0; row < 6; ++row) {
        directions.push_back(listCell(list, row, static_cast<int>(TrafficColumn::Direction)));
        texts.push_back(listCell(list, row, static_cast<int>(TrafficColumn::Text)));
        // Each row has its time, to the millisecond.
        EXPECT_EQ(listCell(list, row, static_cast<int>(TrafficColumn::Time)).size(), 12u);
    }
    EXPECT_EQ(directions,
              (std::vector<std::wstring>{L"event", L"event", L"sent", L"received", L"dropped", L"received"}));
    EXPECT_EQ(texts[2], L"MCU+");
    EXPECT_EQ(texts[3], L"OK");
    EXPECT_EQ(texts[5], L"中文");
    // Row 3 is the OK that came after the command in row 2, so it has an entry in the reply
    // column.
    EXPECT_FALSE(listCell(list, 3, static_cast<int>(TrafficColumn::Reply)).empty());
    EXPECT_TRUE(listCell(list, 4, static_cast<int>(TrafficColumn::Checksum)).starts_with(L"bad: frame says 0x"));
    // Three frames came from the device, but the dropped one is not counted as received.
    EXPECT_NE(traffic.countersText().find(L"received 2 frames"), std::wstring::npos) << narrow(traffic.countersText());

    // Selecting a row shows its frame in hex.
    LVITEMW state{};
    // The mask names the bits to change, the state gives their new values. The message that
    // follows addresses row 2, the MCU+ sent.
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    ::SendMessageW(list, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&state));
    EXPECT_NE(traffic.hexDumpText().find(L"4D 43 55 2B"), std::wstring::npos) << narrow(traffic.hexDumpText());
    EXPECT_NE(traffic.selectedTranscript().find("> 4 \"MCU+\""), std::string::npos);

    // The filter shows the problems alone; nothing changed means nothing to do.
    traffic.setFilter(TrafficDirection::Problems, L"");
    // Of the six rows only the dropped frame is a problem.
    EXPECT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 1);
    EXPECT_FALSE(traffic.refresh());
    traffic.setFilter(TrafficDirection::All, L"");

    // Saved as a capture (libpcap's format) and as a transcript.
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    // The process number keeps two test runs at the same time from writing to the same capture.
    const std::wstring capture =
        std::wstring(folder) + L"velmora-traffic-" + std::to_wstring(::GetCurrentProcessId()) + L".pcap";
    std::wstring error;
    ASSERT_TRUE(traffic.saveCapture(capture, &error)) << narrow(error);
    std::ifstream file(std::filesystem::path(capture), std::ios::binary);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Closed before the deletion, because Windows does not delete a file that is still open this
    // way.
    file.close();
    ::DeleteFileW(capture.c_str());
    // A libpcap file starts with a global header of 24 bytes, so more than that means that packets
    // follow. The first four bytes are its magic number 0xA1B2C3D4 in little-endian order.
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4),
              (std::vector<unsigned char>{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_FALSE(traffic.saveCapture(std::wstring(folder) + L"no\\such\\folder\\x.pcap", &error));
}

// A recording opened again, from the menu's command or dropped on the window, shows the rows the live
// window showed, in a read-only window of its own that says so.
TEST_F(Win32ConsoleTest, ARecordingOpensWithTheRowsTheLiveWindowShowed)
{
    FakeDevice device("127.0.6.33");
    connectTo(device);
    Win32TrafficWindow& traffic = m_console.showTraffic();
    HWND list = ::GetDlgItem(traffic.window(), Win32TrafficWindow::ID_LIST);
    sendCommand(L"MCU+");
    ASSERT_TRUE(device.send(concat({frameOf("OK"), withBadChecksum(frameOf("bad")), frameOf("中文")})));
    // Refreshes the live list until it has exactly this many rows, or gives up when pumpUntil()
    // times out.
    const auto rowsBecome = [&](LRESULT count) {
        return pumpUntil([&] {
            traffic.refresh();
            return ::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) == count;
        });
    };
    ASSERT_TRUE(rowsBecome(6));
    // Garbage alone: the console lets go of what holds no frame where one must start.
    ASSERT_TRUE(device.send(Bytes{'n', 'o', 'i', 's', 'e'}));
    ASSERT_TRUE(rowsBecome(7));
    SessionRecord& record = m_console.model().record();
    record.finish();
    const std::string lines = testdevice::TestPath("traffic.jsonl");
    {
        // The stream lives in a block of its own, so it is flushed and closed before the recording
        // is opened. Each event takes one line.
        std::ofstream out(std::filesystem::u8path(lines), std::ios::binary);
        for (const SessionEvent& event : record.events())
            out << FormatJsonLine(event, true) << "\n";
    }
    // Flattens a list into its cells, row after row, so that two windows can be compared in one
    // step. The enumerator Count stands after the last column and serves as their number.
    const auto cells = [](HWND view) {
        std::vector<std::wstring> out;
        const int rows = static_cast<int>(::SendMessageW(view, LVM_GETITEMCOUNT, 0, 0));
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < static_cast<int>(TrafficColumn::Count); ++column)
                out.push_back(listCell(view, row, column));
        return out;
    };
    Win32TrafficWindow* opened = traffic.openRecording(fromUtf8(lines), false);
    ASSERT_NE(opened, nullptr) << narrow(traffic.problem());
    EXPECT_TRUE(opened->showsRecording());
    EXPECT_FALSE(traffic.showsRecording());
    opened->refresh();
    EXPECT_EQ(cells(::GetDlgItem(opened->window(), Win32TrafficWindow::ID_LIST)), cells(list));
    EXPECT_EQ(opened->countersText(), traffic.countersText());
    wchar_t title[256] = {};
    ::GetWindowTextW(opened->window(), title, 256);
    EXPECT_EQ(std::wstring(title), L"velmora recording: traffic.jsonl (read-only)");
    ::GetDlgItemTextW(opened->window(), Win32TrafficWindow::ID_BADGE, title, 256);
    EXPECT_EQ(std::wstring(title), L"A recording, read-only");
    EXPECT_EQ(::GetDlgItem(opened->window(), Win32TrafficWindow::ID_PACE), nullptr);
    // Clear must be grey in the recording and usable in the live window, so the two checks are
    // opposites.
    EXPECT_NE(::GetMenuState(::GetMenu(opened->window()), Win32TrafficWindow::ID_CLEAR, MF_BYCOMMAND) & MF_GRAYED, 0u);
    EXPECT_EQ(::GetMenuState(::GetMenu(traffic.window()), Win32TrafficWindow::ID_CLEAR, MF_BYCOMMAND) & MF_GRAYED, 0u);

    // Dropped on the window, it opens again in another; the live window stays as it was.
    const std::wstring path = fromUtf8(lines);
    // Builds what Windows hands over for a drop: a DROPFILES header, then the paths, each ended by
    // a zero, then one more zero for the end of the list. The two extra characters are those
    // zeros, and GHND has already cleared the memory.
    HGLOBAL drop = ::GlobalAlloc(GHND, sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t));
    auto* files = static_cast<DROPFILES*>(::GlobalLock(drop));
    // The offset of the path list from the start of the block, which is right behind the header.
    // The flag after it says the path is in wide characters.
    files->pFiles = sizeof(DROPFILES);
    files->fWide = TRUE;
    std::copy(path.begin(), path.end(), reinterpret_cast<wchar_t*>(files + 1));
    ::GlobalUnlock(drop);
    ::SendMessageW(traffic.window(), WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
    EXPECT_EQ(traffic.problem(), L"");
    // Still the seven rows from before the drop, so the recording's rows were not added to the
    // live list.
    EXPECT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 7);

    // A file that is none opens nothing and says why.
    EXPECT_EQ(traffic.openRecording(fromUtf8(testdevice::TestPath("none.jsonl")), false), nullptr);
    EXPECT_TRUE(traffic.problem().starts_with(L"Cannot open the recording: cannot read ")) << narrow(traffic.problem());
}

// View → Plot (Ctrl+G) draws the values of the frames; a click on a point selects its frame's row and
// shows its hex; a frame that failed its checksum gives no point; PNG and CSV come out whole.
TEST_F(Win32ConsoleTest, AClickOnAPlottedPointSelectsItsFrame)
{
    SetUiLanguage(UiLanguage::English, UiLanguage::English);
    SessionRecord& record = m_console.model().record();
    // Events are put into the record directly, with no device and no connection, so the rows count
    // from 0: the status text, 20.5, the dropped frame, then 30.
    record.frameReceived(frameOf("status ok"), EventTime::now());
    record.frameReceived(frameOf("temp=20.5C"), EventTime::now());
    record.frameDropped(withBadChecksum(frameOf("temp=99C")), 0, EventTime::now());
    // Puts time between the two values, so their points lie apart and the click below has one
    // nearest point.
    std::this_thread::sleep_for(20ms);
    record.frameReceived(frameOf("temp=30C"), EventTime::now());
    Win32TrafficWindow& traffic = m_console.showTraffic();
    ::SendMessageW(traffic.window(), WM_COMMAND, Win32TrafficWindow::ID_SHOW_PLOT, 0);
    ASSERT_NE(traffic.plot(), nullptr);
    Win32PlotWindow& plot = *traffic.plot();
    wchar_t title[256] = {};
    ::GetWindowTextW(plot.window(), title, 256);
    EXPECT_EQ(std::wstring(title), L"velmora plot");
    ::SetDlgItemTextW(plot.window(), Win32PlotWindow::ID_PATTERN, L"temp=(?P<temp>-?\\d+(\\.\\d+)?)C");
    plot.applyPattern();
    // Four frames give two points: the status text does not match the pattern, and 99 stands in
    // the frame with the bad checksum.
    ASSERT_EQ(plot.model().pointCount(0), 2u);
    ::SendDlgItemMessageW(plot.window(), Win32PlotWindow::ID_FOLLOW, BM_CLICK, 0, 0);
    EXPECT_FALSE(plot.model().following());

    RECT client{};
    ::GetClientRect(plot.canvas(), &client);
    // Computed with the canvas's own metrics and size, so the positions are the pixels where the
    // points are drawn. Following was switched off first, which keeps the view from moving between
    // this and the click.
    const PlotScene scene = plot.model().scene(plot.metrics(), client.right, client.bottom);
    ASSERT_FALSE(scene.lines.empty());
    // The point of 20.5, the older value. The click lands one pixel beside it in both directions,
    // so a near hit has to be enough.
    const auto [x, y] = scene.lines[0].points.front();
    ::SendMessageW(plot.canvas(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x + 1, y - 1));
    ::SendMessageW(plot.canvas(), WM_LBUTTONUP, 0, MAKELPARAM(x + 1, y - 1));
    HWND list = ::GetDlgItem(traffic.window(), Win32TrafficWindow::ID_LIST);
    // Starting at -1 searches from the first row. Row 1 is the frame with 20.5, after the status
    // text in row 0.
    const int row = static_cast<int>(::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
    ASSERT_EQ(row, 1);
    EXPECT_EQ(listCell(list, row, static_cast<int>(TrafficColumn::Text)), L"temp=20.5C");
    EXPECT_NE(traffic.hexDumpText().find(fromUtf8(HexDump(frameOf("temp=20.5C")).substr(0, 20))), std::wstring::npos)
        << narrow(traffic.hexDumpText());
    ::SendMessageW(plot.canvas(), WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
    EXPECT_TRUE(plot.crosshairText().starts_with(L"temp = 20.5 · frame 1 · ")) << narrow(plot.crosshairText());

    std::wstring error;
    const std::wstring png = fromUtf8(testdevice::TestPath("plot.png"));
    ASSERT_TRUE(plot.exportPng(png, &error)) << narrow(error);
    std::ifstream image(std::filesystem::path(png), std::ios::binary);
    std::string signature(8, '\0');
    // Reads the eight bytes of the PNG signature, which include both kinds of line ending; the
    // binary mode is needed to get them unchanged.
    image.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
    const std::wstring csv = fromUtf8(testdevice::TestPath("plot.csv"));
    ASSERT_TRUE(plot.exportCsv(csv, &error)) << narrow(error);
    std::ifstream rows(std::filesystem::path(csv), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(rows)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, plot.model().csv());
    // The last number is the frame's place in the record: 1 for 20.5 and 3 for 30, with 2 taken by
    // the dropped frame.
    EXPECT_NE(written.find(",temp,20.5,1,1\n"), std::string::npos) << written;
    EXPECT_NE(written.find(",temp,30,1,3\n"), std::string::npos) << written;
    SetUiLanguage(std::nullopt, UiLanguage::English);
}

// Fills the record before the window is opened, so opening has to cope with all rows at once, and
// each change of the filter has to go through them again.
TEST_F(Win32ConsoleTest, TrafficWindowStaysResponsiveWithAHundredThousandRows)
{
    SessionRecord& record = m_console.model().record();
    const Bytes frame = frameOf("a frame of some length, as a device sends them");
    for (int i = 0; i < 100000; ++i)
        record.frameReceived(frame, EventTime::now());
    Win32TrafficWindow& traffic = m_console.showTraffic();
    HWND list = ::GetDlgItem(traffic.window(), Win32TrafficWindow::ID_LIST);
    EXPECT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 100000);
    // It follows the newest row, and draws only what is on screen: the window answers at once.
    ::UpdateWindow(traffic.window());
    // Above 99000 means the list was scrolled to its end; a list left at its start would report 0.
    const int top = static_cast<int>(::SendMessageW(list, LVM_GETTOPINDEX, 0, 0));
    EXPECT_GT(top, 99000);
    DWORD_PTR answer = 0;
    // WM_NULL asks the window to do nothing, so a result other than zero says only that it
    // answered within 5 s.
    EXPECT_NE(::SendMessageTimeoutW(traffic.window(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
    // Each recorded text contains "frame", so this filter keeps all rows. The next one asks for
    // sent frames and keeps none, as all were received.
    traffic.setFilter(TrafficDirection::All, L"frame");
    EXPECT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 100000);
    traffic.setFilter(TrafficDirection::Sent, L"");
    EXPECT_EQ(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 0);
}

// Every control of window lies inside its client area.
void expectInside(HWND window, const char* name)
{
    RECT client{};
    ::GetClientRect(window, &client);
    for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
        // Hidden controls may lie anywhere, so they are left out.
        if (!::IsWindowVisible(child))
            continue;
        // GetWindowRect gives screen coordinates; the rectangle is then mapped as two points into
        // the client area of the window, where it can be compared with the client rectangle.
        RECT rect{};
        ::GetWindowRect(child, &rect);
        ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
        wchar_t text[128] = {};
        ::GetWindowTextW(child, text, 128);
        // Right and bottom edges are exclusive, so a control that ends exactly at the client's
        // edge is still inside.
        EXPECT_TRUE(rect.left >= 0 && rect.top >= 0 && rect.right <= client.right && rect.bottom <= client.bottom)
            << name << ": '" << narrow(text) << "' at " << rect.left << "," << rect.top << "-" << rect.right << ","
            << rect.bottom << " in " << client.right << "x" << client.bottom;
    }
}

TEST(Win32DisplayScaling, EveryControlStaysInsideItsWindowAfterAPlacementSavedAtAnotherDpi)
{
    // VELMORA_EXPECT_DPI says which DPI the run is under (the Windows test script runs this again at 144).
    const char* expected = std::getenv("VELMORA_EXPECT_DPI");
    // No fixture clears the settings here, and the placement has to be written after the clearing
    // and before the console is constructed.
    clearedSettings();
    const RegistrySettings settings(TEST_SETTINGS);
    // A placement kept at 96 DPI by a console made small by hand.
    WINDOWPLACEMENT small{};
    small.length = sizeof small;
    small.showCmd = SW_SHOWNORMAL;
    // A window of 300 by 150 pixels, which would be too small for the controls if it were taken
    // over as it stands.
    small.rcNormalPosition = {10, 10, 310, 160};
    settings.setPlacement(Win32Console::PLACEMENT_SETTING, small);
    // The DPI is kept beside the placement, under the same name with "Dpi" added, so the console
    // can tell that the rectangle was measured at 96.
    settings.setString((std::wstring(Win32Console::PLACEMENT_SETTING) + L"Dpi").c_str(), L"96");
    Win32Console console(::GetModuleHandleW(nullptr), &recordMessage, TEST_SETTINGS);
    HWND window = console.create(L"");
    ::ShowWindow(window, SW_SHOW);
    // Without the variable the DPI itself is not compared, but the checks of the layout still run
    // at whatever DPI the process has.
    if (expected != nullptr) {
        EXPECT_EQ(WindowDpi(window), static_cast<UINT>(std::atoi(expected)));
    }
    expectInside(window, "console");
    expectInside(console.showCommands().window(), "command set window");
    expectInside(console.showTraffic().window(), "traffic window");
    expectInside(console.showTraffic().showPlot().window(), "plot window");
    // Made smaller than it can be, the console keeps its minimum and its controls inside.
    ::SetWindowPos(window, nullptr, 0, 0, 100, 80, SWP_NOMOVE | SWP_NOZORDER);
    expectInside(window, "console made small");
    RECT frame{};
    ::GetWindowRect(window, &frame);
    // Only 100 by 80 was asked for, so a width above 300 shows that the console enforced its
    // minimum.
    EXPECT_GT(frame.right - frame.left, 300);
    // Made larger, the fields grow with it.
    ::SetWindowPos(window, nullptr, 0, 0, 1100, 700, SWP_NOMOVE | SWP_NOZORDER);
    expectInside(window, "console made large");
    RECT log{};
    ::GetWindowRect(::GetDlgItem(window, IDC_LOG_EDIT), &log);
    RECT client{};
    ::GetClientRect(window, &client);
    // The log must take more than eight tenths of the client's width: with a client 1080 wide,
    // more than 864. A log that kept its old width would fall short of that.
    EXPECT_GT(log.right - log.left, client.right * 8 / 10);
}
} // namespace
