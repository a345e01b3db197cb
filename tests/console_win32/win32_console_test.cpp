// The Win32 console in this process, driven only through window messages (set a control's text, click
// a button, press Enter in the command field, read the log) against fake devices on loopback.

#include "fake_device.h"
#include "test_frames.h"
#include "win32_console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace testdevice;
using namespace testframes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::wstring> shownMessages;

void recordMessage(HWND, const std::wstring& text)
{
    shownMessages.push_back(text);
}

class Win32ConsoleTest : public testing::Test {
protected:
    Win32ConsoleTest() : m_console(::GetModuleHandleW(nullptr), &recordMessage)
    {
        shownMessages.clear();
        m_window = m_console.create(L"");
        m_console.model().reassembler().setDisplayPause(0ms);
        m_console.model().reassembler().setDiagnosticStream(nullptr);
        m_console.model().link().diagnostics = nullptr;
    }

    // Runs the window's messages until done() or the time is up.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (!::IsDialogMessageW(m_window, &message)) {
                    ::TranslateMessage(&message);
                    ::DispatchMessageW(&message);
                }
            }
            if (done())
                return true;
            if (Clock::now() >= deadline)
                return false;
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        }
    }
    std::wstring text(int id)
    {
        wchar_t buffer[8192] = {};
        ::GetDlgItemTextW(m_window, id, buffer, 8192);
        return buffer;
    }
    void setText(int id, const std::wstring& value) { ::SetDlgItemTextW(m_window, id, value.c_str()); }
    void click(int id) { ::SendMessageW(::GetDlgItem(m_window, id), BM_CLICK, 0, 0); }
    void connectTo(FakeDevice& device)
    {
        ASSERT_TRUE(device.listening());
        setText(IDC_IP_EDIT, std::wstring(device.address().begin(), device.address().end()));
        click(IDC_CONNECT);
        ASSERT_TRUE(pumpUntil([this] { return !m_console.model().connecting(); }));
        ASSERT_EQ(text(IDC_STATUS), L"连接成功");
        ASSERT_TRUE(device.accept());
    }

    Win32Console m_console;
    HWND m_window = nullptr;
};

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
    HMENU menu = ::GetSystemMenu(m_window, FALSE);
    ASSERT_NE(menu, nullptr);
    const int count = ::GetMenuItemCount(menu);
    ASSERT_GE(count, 2);
    EXPECT_EQ(::GetMenuItemID(menu, count - 1), IDM_ABOUT_COMMAND);
    wchar_t entry[64] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(count - 1), entry, 64, MF_BYPOSITION);
    EXPECT_STREQ(entry, L"关于 velmora(&A)...");
    MENUITEMINFOW separator{};
    separator.cbSize = sizeof separator;
    separator.fMask = MIIM_FTYPE;
    ::GetMenuItemInfoW(menu, static_cast<UINT>(count - 2), TRUE, &separator);
    EXPECT_TRUE(separator.fType & MFT_SEPARATOR);
}

// The About box is modal: a timer on this thread finds it, reads it and presses Escape.
HWND aboutSeen = nullptr;
std::wstring aboutTexts;

BOOL CALLBACK collectText(HWND child, LPARAM)
{
    wchar_t text[128] = {};
    ::GetWindowTextW(child, text, 128);
    aboutTexts += text;
    aboutTexts += L"|";
    return TRUE;
}

void CALLBACK closeAbout(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND about = ::FindWindowW(nullptr, L"关于 velmora");
    if (about == nullptr)
        return;
    ::KillTimer(nullptr, timer);
    aboutSeen = about;
    ::EnumChildWindows(about, &collectText, 0);
    ::SendMessageW(about, WM_COMMAND, IDCANCEL, 0); // what Escape sends
}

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
    EXPECT_EQ(text(IDC_CMD_EDIT), L"中文");
    EXPECT_TRUE(shownMessages.empty());
}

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

TEST_F(Win32ConsoleTest, SendWithoutAConnectionShowsTheMessage)
{
    click(IDC_SEND);
    ASSERT_EQ(shownMessages.size(), 1u);
    EXPECT_EQ(shownMessages[0], L"发送指令失败，请检查是否连接");
}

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
    m_console.model().link().connectTimeoutMilliseconds = 3000;
    setText(IDC_IP_EDIT, L"127.0.6.5");
    click(IDC_CONNECT);
    EXPECT_TRUE(m_console.model().connecting());
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(m_window, IDC_CONNECT)));
    const auto start = Clock::now();
    setText(IDC_HEX_INPUT, L"41");
    click(IDC_HEX2ASCII);
    EXPECT_EQ(text(IDC_HEX_OUTPUT), L"A");
    EXPECT_LT(Clock::now() - start, 100ms);
}

TEST(Win32ConsoleClosing, ClosingMidBurstEndsAtOnce)
{
    FakeDevice device("127.0.6.6");
    Win32Console console(::GetModuleHandleW(nullptr), &recordMessage);
    HWND window = console.create(L"127.0.6.6");
    console.model().link().diagnostics = nullptr;
    console.model().reassembler().setDiagnosticStream(nullptr); // the display pause stays: 100 ms a frame
    ::SendMessageW(::GetDlgItem(window, IDC_CONNECT), BM_CLICK, 0, 0);
    const auto deadline = Clock::now() + 5s;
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
    const auto start = Clock::now();
    ::DestroyWindow(window);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(device.sawClose());
}

} // namespace
