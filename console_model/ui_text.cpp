/*
 * Looks up a window text by its UiText id in one constant table and returns it in the language now
 * in force. SetUiLanguage stores two values, the language the user chose (or none) and the
 * system's, and the lookups read both back, so a language set after a text was fetched does not
 * alter that text. UiString is the centre: it picks the row and then decides between its
 * as-written, Chinese and English forms. UiFormat fills numbered placeholders into what UiString
 * returns, and UiWritten works backwards from an as-written text to its id before asking UiString.
 * A compile-time check ties the table's row order to the enum, which lets an id serve directly as
 * an index.
 */
#include "ui_text.h"

#include <array>
#include <atomic>

namespace {

// One row of the table, filled positionally, so the order of these fields is the order of the
// strings in each row. The strings are literals with static lifetime, which is why plain pointers
// are enough and nothing here owns memory.
struct Entry {
    // Not used to find the row, since the position does that. It lets tableInOrder prove the
    // position is right, and it gives UiWritten an id to pass on once a row has matched.
    UiText id;
    // Null has a meaning here: the row has no as-written form, so UiString goes straight to a
    // language and UiWritten passes over it. Where it is set, it may match the Chinese text, the
    // English one or both, depending on the row.
    const char* written; // the console's own texts as written; nullptr for the other windows
    // This and the English text must be filled in every row, because in() hands one of them to a
    // std::string without testing for null. The compile-time check looks at ids only and would not
    // catch a text left out.
    const char* chinese;
    // Placeholders keep their numbers across languages, not their order. EventRawPartlySent reads
    // "%1 of %2" in English but names %2 first in Chinese, so the same argument list serves both.
    const char* english;
};

// clang-format off
constexpr Entry TABLE[] = {
    {UiText::AppName, "velmora", "velmora", "velmora"},
    {UiText::DeviceIpLabel, "Device IP:", "设备 IP:", "Device IP:"},
    {UiText::ConnectButton, "connect", "连接", "connect"},
    {UiText::SendButton, "Send", "发送", "Send"},
    {UiText::ClearButton, "Clear", "清除", "Clear"},
    {UiText::HexTranslationLabel, "16进制翻译", "16进制翻译", "Hex translation"},
    {UiText::Hex2AsciiButton, "Hex2Ascii", "16进制转文本", "Hex2Ascii"},
    {UiText::Ascii2HexButton, "Ascii2Hex", "文本转16进制", "Ascii2Hex"},
    {UiText::AboutTitle, "关于 velmora", "关于 velmora", "About velmora"},
    {UiText::AboutVersion, "velmora，1.0 版", "velmora，1.0 版", "velmora, version 1.0"},
    {UiText::AboutDescription, "帧协议设备测试控制台", "帧协议设备测试控制台", "Frame protocol device test console"},
    {UiText::OkButton, "确定", "确定", "OK"},
    {UiText::LogHeading, "接收指令:\r\n", "接收指令:\r\n", "Received commands:\r\n"},
    {UiText::Connected, "连接成功", "连接成功", "Connected"},
    {UiText::ConnectFailed, "连接失败", "连接失败", "Connection failed"},
    {UiText::Disconnected, "连接已断开", "连接已断开", "Disconnected"},
    {UiText::SendFailed, "发送指令失败，请检查是否连接", "发送指令失败，请检查是否连接", "Sending the command failed; check the connection"},
    {UiText::CommandTooLong, "指令过长，未发送：UTF-8 编码后为 %1 字节，一条指令最多 %2 字节。", "指令过长，未发送：UTF-8 编码后为 %1 字节，一条指令最多 %2 字节。", "Command too long, not sent: %1 bytes in UTF-8, and one command holds at most %2 bytes."},
    {UiText::CloseMenu, "关闭(&C)", "关闭(&C)", "&Close"},
    {UiText::TrafficMenu, "通信记录(&T)...", "通信记录(&T)...", "&Traffic..."},
    {UiText::AboutMenu, "关于 velmora(&A)...", "关于 velmora(&A)...", "&About velmora..."},
    {UiText::SocketInitFailed, "Windows 套接字初始化失败。", "Windows 套接字初始化失败。", "Windows sockets could not be initialised."},
    {UiText::CommandsMenu, "命令集(&K)...", "命令集(&K)...", "&Commands..."},
    {UiText::CommandModeMenu, "指令格式(&O)", "指令格式(&O)", "F&ormat"},
    {UiText::TextMode, "文本(&T)", "文本(&T)", "&Text"},
    {UiText::HexMode, "16进制字节(&H)", "16进制字节(&H)", "&Hex bytes"},
    {UiText::RawMode, "原始字节，无帧头(&R)", "原始字节，无帧头(&R)", "&Raw bytes, no header"},
    {UiText::HexModeHint, "16进制字节对（例如 4D 43 55 2B），作为一帧的数据发送", "16进制字节对（例如 4D 43 55 2B），作为一帧的数据发送", "Hex byte pairs (such as 4D 43 55 2B), sent as a frame's payload"},
    {UiText::RawModeHint, "16进制字节对，原样发送，不加帧头", "16进制字节对，原样发送，不加帧头", "Hex byte pairs, sent as they are, without a header"},
    {UiText::NotHex, "指令不是16进制字节对（例如 4D 43 55 2B），未发送。", "指令不是16进制字节对（例如 4D 43 55 2B），未发送。", "The command is not hex byte pairs (such as 4D 43 55 2B); nothing was sent."},
    {UiText::ConsoleFileMenu, "文件(&F)", "文件(&F)", "&File"},
    {UiText::ExitMenu, "退出(&X)", "退出(&X)", "E&xit"},
    {UiText::ViewMenu, "视图(&V)", "视图(&V)", "&View"},
    {UiText::HelpMenu, "帮助(&H)", "帮助(&H)", "&Help"},
    {UiText::KeysMenu, "按键(&K)...", "按键(&K)...", "&Keys..."},
    {UiText::KeysTitle, "按键", "按键", "Keys"},
    {UiText::AddressFieldName, nullptr, "设备 IP 地址", "Device IP address"},
    {UiText::CommandFieldName, nullptr, "要发送的指令", "Command to send"},
    {UiText::LogFieldName, nullptr, "接收的指令", "Received commands"},
    {UiText::HexInputName, nullptr, "16进制翻译输入", "Hex translation input"},
    {UiText::HexOutputName, nullptr, "16进制翻译输出", "Hex translation output"},
    {UiText::CommandsTitle, nullptr, "velmora 命令集", "velmora commands"},
    {UiText::CommandsEditorName, nullptr, "命令集，每行一步", "Command set, a step a line"},
    {UiText::CommandsPlaceholder, nullptr, "示例：\nsend: MCU+\nwait timeout=2000: ^OK\nsend every=50 times=20: STATUS?", "send: MCU+\nwait timeout=2000: ^OK\nsend every=50 times=20: STATUS?"},
    {UiText::FileMenu, nullptr, "文件(&F)", "&File"},
    {UiText::CommandsOpen, nullptr, "打开(&O)...", "&Open..."},
    {UiText::CommandsSave, nullptr, "保存(&S)", "&Save"},
    {UiText::CommandsSaveAs, nullptr, "另存为(&A)...", "Save &as..."},
    {UiText::CommandsRunMenu, nullptr, "运行(&R)", "&Run"},
    {UiText::CommandsRunSet, nullptr, "运行命令集(&R)", "&Run the set"},
    {UiText::CommandsRunLine, nullptr, "发送本行(&L)", "Send this &line"},
    {UiText::CommandsStop, nullptr, "停止(&T)", "S&top"},
    {UiText::CommandsToolBar, nullptr, "运行", "Run"},
    {UiText::CommandsStatusName, nullptr, "运行状态", "Run status"},
    {UiText::CommandsReady, nullptr, "就绪", "Ready"},
    {UiText::CommandsNotRun, nullptr, "未运行：%1", "Not run: %1"},
    {UiText::CommandsNothingToRun, nullptr, "没有可运行的步骤", "Nothing to run"},
    {UiText::CommandsRunning, nullptr, "正在运行", "Running"},
    {UiText::CommandsProgress, nullptr, "第 %1 步，共 %2 步：%3，已发送 %4 次 · %5 秒", "%1 of %2 steps: %3, sent %4 times · %5 s"},
    {UiText::CommandsDone, nullptr, "完成：%1 步", "Done: %1 steps"},
    {UiText::CommandsStopped, nullptr, "已停止：%1", "Stopped: %1"},
    {UiText::CommandsFailed, nullptr, "失败：%1", "Failed: %1"},
    {UiText::CommandsOpenTitle, nullptr, "打开命令集", "Open a command set"},
    {UiText::CommandsFileFilter, nullptr, "命令集 (*.txt);;所有文件 (*)", "Command sets (*.txt);;All files (*)"},
    {UiText::CannotOpen, nullptr, "无法打开 %1：%2", "Cannot open %1: %2"},
    {UiText::CannotSave, nullptr, "无法保存 %1：%2", "Cannot save %1: %2"},
    {UiText::CommandsSaveTitle, nullptr, "保存命令集", "Save the command set"},
    {UiText::TimeColumn, nullptr, "时间", "Time"},
    {UiText::DirectionColumn, nullptr, "方向", "Direction"},
    {UiText::LengthColumn, nullptr, "长度", "Length"},
    {UiText::ChecksumColumn, nullptr, "校验和", "Checksum"},
    {UiText::ReplyColumn, nullptr, "应答 (毫秒)", "Reply (ms)"},
    {UiText::TextColumn, nullptr, "文本", "Text"},
    {UiText::DirectionSent, nullptr, "发送", "sent"},
    {UiText::DirectionReceived, nullptr, "接收", "received"},
    {UiText::DirectionDropped, nullptr, "丢弃", "dropped"},
    {UiText::DirectionEvent, nullptr, "事件", "event"},
    {UiText::ChecksumBad, nullptr, "错误：帧中为 0x%1，载荷之和为 0x%2", "bad: frame says 0x%1, payload sums to 0x%2"},
    {UiText::ChecksumGood, nullptr, "正确", "good"},
    {UiText::FailureNone, nullptr, "没有失败", "no failure"},
    {UiText::FailureBadAddress, nullptr, "不是有效地址", "not an address"},
    {UiText::FailureNameNotResolved, nullptr, "无法解析名称", "name not resolved"},
    {UiText::FailureRefused, nullptr, "连接被拒绝", "connection refused"},
    {UiText::FailureTimedOutAfter, nullptr, "%1 毫秒后超时", "timed out after %1 ms"},
    {UiText::FailureTimedOut, nullptr, "超时", "timed out"},
    {UiText::FailureNetworkUnreachable, nullptr, "网络不可达", "network unreachable"},
    {UiText::FailureHostUnreachable, nullptr, "主机不可达", "host unreachable"},
    {UiText::FailureReset, nullptr, "连接被设备重置", "connection reset by the device"},
    {UiText::FailureNoAnswer, nullptr, "设备已停止应答（保活探测）", "the device stopped answering (keep-alive)"},
    {UiText::FailureHeartbeatMissed, nullptr, "设备未应答心跳", "the device missed its heartbeat"},
    {UiText::Reconnecting, "正在重连（第 %1 次）", "正在重连（第 %1 次）", "Reconnecting (%1)"},
    {UiText::StayConnectedMenu, "断线自动重连(&Y)", "断线自动重连(&Y)", "Sta&y connected"},
    {UiText::FailureClosed, nullptr, "设备关闭了连接", "connection closed by the device"},
    {UiText::FailureCancelled, nullptr, "已取消", "cancelled"},
    {UiText::FailureNotConnected, nullptr, "未连接", "not connected"},
    {UiText::FailureSystemError, nullptr, "系统错误", "system error"},
    // %1: the system's number with whose it is ("errno 111", "WSAECONNREFUSED 10061").
    {UiText::FailureErrno, nullptr, "（%1）", " (%1)"},
    {UiText::FailurePartlySent, nullptr, "；已发送 %2 字节中的 %1 字节", "; %1 of %2 bytes sent"},
    {UiText::Because, nullptr, "：%1", ": %1"},
    {UiText::EventConnecting, nullptr, "正在连接 %1", "connecting to %1"},
    {UiText::EventConnected, nullptr, "已连接 %1", "connected to %1"},
    {UiText::EventConnectFailed, nullptr, "无法连接 %1", "cannot connect to %1"},
    {UiText::EventSendFailed, nullptr, "发送失败：%1", "sending failed: %1"},
    {UiText::EventFrameDropped, nullptr, "丢弃 %1 字节的帧：校验和错误：帧中为 0x%2，载荷之和为 0x%3", "dropped frame of %1 bytes: bad checksum: frame says 0x%2, payload sums to 0x%3"},
    {UiText::EventBytesDiscarded, nullptr, "舍弃 %1 字节：%2", "discarded %1 bytes: %2"},
    {UiText::EventRawPartlySent, nullptr, "原始字节未全部发出：%2 字节中的 %1 字节", "raw bytes not all sent: %1 of %2"},
    {UiText::EventRawSent, nullptr, "已发送原始字节：%1", "raw bytes sent: %1"},
    {UiText::EventUrgentData, nullptr, "设备发来紧急数据（已读取并丢弃）", "urgent data from the device (read and dropped)"},
    {UiText::EventConnectionEnded, nullptr, "连接已结束：%1", "connection ended: %1"},
    {UiText::EventConnectionStopped, nullptr, "连接已停止", "connection stopped"},
    {UiText::DiscardWrongMagic, nullptr, "帧应开始处没有帧标志", "no frame magic where a frame must start"},
    {UiText::DiscardBadLength, nullptr, "长度字段超出范围", "length field out of range"},
    {UiText::DiscardBadChecksum, nullptr, "校验和错误，且其声明的长度内有帧标志", "bad checksum, and a frame magic inside the length it claims"},
    {UiText::DiscardTruncated, nullptr, "连接在帧的中间结束", "the connection ended inside a frame"},
    {UiText::TrafficTitle, nullptr, "velmora 通信记录", "velmora traffic"},
    {UiText::FilterLabel, nullptr, "筛选(&F)：", "&Filter:"},
    {UiText::FilterPlaceholder, nullptr, "行中包含的文本", "text the rows contain"},
    {UiText::FilterName, nullptr, "筛选文本", "Filter text"},
    {UiText::DirectionName, nullptr, "显示的方向", "Direction shown"},
    {UiText::ShowAll, nullptr, "全部", "All"},
    {UiText::ShowSent, nullptr, "发送", "Sent"},
    {UiText::ShowReceived, nullptr, "接收", "Received"},
    {UiText::ShowProblems, nullptr, "仅问题", "Problems only"},
    {UiText::PaceCheck, nullptr, "控制台日志限速（每秒 10 帧）(&P)", "&Pace the console log (10 frames/s)"},
    {UiText::PaceName, nullptr, "控制台日志限速", "Pace the console log"},
    {UiText::TrafficTableName, nullptr, "通信记录", "Traffic"},
    {UiText::HexDumpName, nullptr, "所选帧的十六进制", "Selected frame in hex"},
    {UiText::CountersName, nullptr, "计数", "Counters"},
    {UiText::LetGoName, nullptr, "已舍弃的较早事件", "Older events let go"},
    {UiText::SaveTranscriptMenu, nullptr, "另存为记录文本(&T)...", "Save as &transcript..."},
    {UiText::SaveCaptureMenu, nullptr, "另存为抓包文件 (pcap)(&C)...", "Save as &capture (pcap)..."},
    {UiText::SaveCaptureShortcut, nullptr, "Ctrl+Shift+S", "Ctrl+Shift+S"},
    {UiText::TrafficCloseMenu, nullptr, "关闭(&C)", "&Close"},
    {UiText::EditMenu, nullptr, "编辑(&E)", "&Edit"},
    {UiText::CopyRowsMenu, nullptr, "复制行(&C)", "&Copy rows"},
    {UiText::FindMenu, nullptr, "查找(&F)...", "&Find..."},
    {UiText::ClearRecordMenu, nullptr, "清空(&L)", "C&lear"},
    {UiText::Counters, nullptr, "已发送 %1 帧（%2 字节）· 已接收 %3 帧（%4 字节）· 丢弃 %5 帧 · 舍弃 %6 字节", "Sent %1 frames (%2 bytes) · received %3 frames (%4 bytes) · dropped %5 frames · discarded %6 bytes"},
    {UiText::CountersReplies, nullptr, " · 应答中位数 %1 毫秒，最慢 %2 毫秒", " · reply median %1 ms, worst %2 ms"},
    {UiText::LetGo, nullptr, "已舍弃 %1 个较早事件（保留最新的 %2 个）", "%1 older events let go (the newest %2 are kept)"},
    {UiText::SaveTranscriptTitle, nullptr, "另存为记录文本", "Save as transcript"},
    {UiText::TranscriptFilter, nullptr, "记录文本 (*.txt)", "Transcripts (*.txt)"},
    {UiText::SaveCaptureTitle, nullptr, "另存为抓包文件", "Save as capture"},
    {UiText::CaptureFilter, nullptr, "抓包文件 (*.pcap)", "Packet captures (*.pcap)"},
    {UiText::OpenRecordingMenu, nullptr, "打开记录(&O)...", "&Open recording..."},
    {UiText::OpenRecordingShortcut, nullptr, "Ctrl+O", "Ctrl+O"},
    {UiText::OpenRecordingTitle, nullptr, "打开记录", "Open a recording"},
    {UiText::RecordingFilter, nullptr, "记录 (*.jsonl *.pcap *.pcapng)", "Recordings (*.jsonl *.pcap *.pcapng)"},
    {UiText::RecordingTitle, nullptr, "velmora 记录：%1（只读）", "velmora recording: %1 (read-only)"},
    {UiText::RecordingBadge, nullptr, "记录，只读", "A recording, read-only"},
    {UiText::CannotOpenRecording, nullptr, "无法打开记录：%1", "Cannot open the recording: %1"},
    {UiText::PlotMenu, nullptr, "曲线图(&P)", "&Plot"},
    {UiText::PlotShortcut, nullptr, "Ctrl+G", "Ctrl+G"},
    {UiText::PlotTitle, nullptr, "velmora 曲线图", "velmora plot"},
    {UiText::PlotRecordingTitle, nullptr, "velmora 曲线图：%1（只读）", "velmora plot: %1 (read-only)"},
    {UiText::PlotPatternLabel, nullptr, "序列模式(&S)：", "&Series pattern:"},
    {UiText::PlotPatternName, nullptr, "序列模式：命名分组即序列", "Series pattern: each named group is a series"},
    {UiText::PlotPatternPlaceholder, nullptr, "temp=(?P<temp>-?\\d+(\\.\\d+)?)C", "temp=(?P<temp>-?\\d+(\\.\\d+)?)C"},
    {UiText::PlotFollow, nullptr, "跟随最新(&W)", "Follo&w newest"},
    {UiText::PlotFollowName, nullptr, "跟随最新的点", "Follow the newest point"},
    {UiText::PlotValueFrom, nullptr, "数值从(&M)：", "Values fro&m:"},
    {UiText::PlotValueTo, nullptr, "到(&T)：", "&to:"},
    {UiText::PlotValueFromName, nullptr, "固定刻度的下限（空为自动）", "Fixed scale from (empty: automatic)"},
    {UiText::PlotValueToName, nullptr, "固定刻度的上限（空为自动）", "Fixed scale to (empty: automatic)"},
    {UiText::PlotAutoScale, nullptr, "自动刻度(&A)", "&Automatic scale"},
    {UiText::PlotExportPng, nullptr, "导出 PNG(&N)...", "Export P&NG..."},
    {UiText::PlotExportCsv, nullptr, "导出 CSV(&C)...", "Export &CSV..."},
    {UiText::PlotPngFilter, nullptr, "PNG 图像 (*.png)", "PNG images (*.png)"},
    {UiText::PlotCsvFilter, nullptr, "CSV 文件 (*.csv)", "CSV files (*.csv)"},
    {UiText::PlotCanvasName, nullptr, "序列曲线图：单击点选中其帧", "Plot of the series: click a point to select its frame"},
    {UiText::PlotStatusName, nullptr, "十字光标处的时间与数值", "Time and value under the crosshair"},
    {UiText::PlotLetGoName, nullptr, "已舍弃的较早的点", "Older points let go"},
    {UiText::PlotBadPattern, nullptr, "不能作为序列：%1", "Not a series: %1"},
    {UiText::PlotBadBound, nullptr, "“%1”不是数值", "'%1' is not a number"},
    {UiText::PlotBadRange, nullptr, "刻度须从小到大：%1 到 %2", "A scale runs from low to high: %1 to %2"},
    {UiText::PlotTooManySeries, nullptr, "曲线图最多绘制 %1 个序列（含应答时间），此模式给出 %2 个", "A plot draws at most %1 series (reply times included); this pattern gives %2"},
    {UiText::PlotLetGo, nullptr, "已舍弃 %1 个较早的点（其帧已离开记录）", "%1 older points let go (their frames left the record)"},
    {UiText::PlotNoPattern, nullptr, "输入带命名分组的模式以绘制序列；应答时间总会绘出", "Type a pattern with named groups to plot its series; reply times are always plotted"},
    {UiText::PlotNoPoints, nullptr, "尚无可绘制的点", "No points to plot yet"},
    {UiText::PlotPointText, nullptr, "%1 = %2 · 帧 %3 · %4", "%1 = %2 · frame %3 · %4"},
    {UiText::PlotCrosshair, nullptr, "%1 · %2", "%1 · %2"},
    {UiText::PlotKeys, nullptr, "滚轮缩放时间，Ctrl+滚轮缩放数值，拖动平移，单击点选中其帧；+ - ← → ↑ ↓，空格暂停/跟随，Home 复原", "Wheel zooms time, Ctrl+wheel values, drag pans, a click on a point selects its frame; + - ← → ↑ ↓, Space pause/follow, Home resets"},
    {UiText::HelpDescription, nullptr, "使用 velmora 帧协议的设备的测试控制台。", "Test console for devices that speak the velmora frame protocol."},
    {UiText::HelpHelp, nullptr, "显示此帮助并退出。", "Show this help and exit."},
    {UiText::HelpVersion, nullptr, "显示版本并退出。", "Show the version and exit."},
    {UiText::HelpAddress, nullptr, "启动时在 Device IP 栏中填入 ADDRESS（不连接）。", "Show ADDRESS in the Device IP field at start (nothing is connected)."},
    {UiText::HelpTraffic, nullptr, "启动时打开通信记录窗口。", "Open the traffic window at start."},
    {UiText::HelpLanguage, nullptr, "窗口的语言：zh_CN 或 en（默认随系统）。", "Language of the windows: zh_CN or en (default: the system's)."},
    {UiText::HelpTry, nullptr, "详情请运行“%1 --help”。", "Try '%1 --help' for more information."},
    {UiText::HelpUnexpectedArgument, nullptr, "多余的参数“%1”", "unexpected argument '%1'"},
    {UiText::HelpBadLanguage, nullptr, "--lang 只接受 zh_CN 或 en，而不是“%1”", "--lang takes zh_CN or en, not '%1'"},
    {UiText::CannotBeOpened, nullptr, "无法打开", "cannot be opened"},
    {UiText::CannotBeRead, nullptr, "无法读取", "cannot be read"},
    {UiText::CannotBeWritten, nullptr, "无法写入", "cannot be written"},
    {UiText::HelpUsage, nullptr, "用法：%1 [选项]", "Usage: %1 [options]"},
    {UiText::HelpOptions, nullptr, "选项：", "Options:"},
    {UiText::HelpUnknownOption, nullptr, "未知选项“%1”", "unknown option '%1'"},
    {UiText::HelpMissingValue, nullptr, "选项“%1”需要一个值", "option '%1' needs a value"},
};
// clang-format on

constexpr bool tableInOrder()
{
    // The enumerators count up from 0 without gaps, so row i must carry the id whose value is i. A
    // row left out of the middle shows up at its own index, where the next id sits instead; a
    // repeated row shows up at its second copy, which is one place too far down.
    for (std::size_t i = 0; i < std::size(TABLE); ++i) {
        if (static_cast<std::size_t>(TABLE[i].id) != i)
            return false;
    }
    // The loop alone would accept a table that merely stops early, because its remaining rows
    // still match. Comparing the size with Count, the enumerator after the last real text, catches
    // rows missing from the end.
    return std::size(TABLE) == static_cast<std::size_t>(UiText::Count);
}
// Adding a text therefore takes two edits in matching places: an enumerator before Count and a row
// at the same position in TABLE. Doing just one of them stops the build here, rather than shifting
// later texts by one at run time.
static_assert(tableInOrder(), "one entry per UiText, in the enum's order");

// Read by any thread that words a text; written once at start.
std::atomic<int> chosenLanguage{-1};
// Holds a UiLanguage as an int. Until SetUiLanguage runs, this says English and the chosen
// language is -1 (none), so texts with an as-written form appear as written and the others in
// English.
std::atomic<int> systemLanguage{static_cast<int>(UiLanguage::English)};

// Finds a row in constant time, relying on the order proved above. There is no range check: text
// must be a real enumerator, as UiText::Count would index one past the last row.
const Entry& entry(UiText text)
{
    return TABLE[static_cast<std::size_t>(text)];
}

// Picks between the two translations only; the as-written form is UiString's concern. English is
// the result for anything other than Chinese.
const char* in(const Entry& item, UiLanguage language)
{
    return language == UiLanguage::Chinese ? item.chinese : item.english;
}

} // namespace

// The two values are stored one after the other, not as a pair, so a thread reading in between
// could see the new choice beside the old system language. Calling this before anything words a
// text avoids that mix.
void SetUiLanguage(std::optional<UiLanguage> chosen, UiLanguage system)
{
    // -1 stands for "none chosen" because 0 is taken: Chinese is the first enumerator and so has
    // the value 0. Testing for zero instead of a negative number would lose a choice of Chinese.
    chosenLanguage = chosen ? static_cast<int>(*chosen) : -1;
    systemLanguage = static_cast<int>(system);
}

// Callers use the empty result as more than a missing value: it is what makes UiString prefer the
// as-written form. A system language, even a known one, does not count as a choice.
std::optional<UiLanguage> ChosenUiLanguage()
{
    // Loaded once into a local so that the test and the cast below work on the same value, even if
    // another thread stores in between.
    const int chosen = chosenLanguage;
    if (chosen < 0)
        return std::nullopt;
    return static_cast<UiLanguage>(chosen);
}

// A choice wins over the system's language. With none chosen and a Chinese system this gives
// Chinese; with English chosen on that same system it gives English.
UiLanguage CurrentUiLanguage()
{
    return ChosenUiLanguage().value_or(static_cast<UiLanguage>(systemLanguage.load()));
}

// Strict, unlike UiLanguageOfLocale, so that a caller can tell an unknown name from a known one.
// Matching is case-sensitive: "en" is accepted, while "EN", "en_US" and an empty name give
// nothing.
std::optional<UiLanguage> UiLanguageNamed(std::string_view name)
{
    if (name == "en")
        return UiLanguage::English;
    // Only a prefix is compared, so "zh", "zh_CN" and "zh-Hans" are all Chinese, whatever follows
    // the first two letters. English above has to match whole.
    if (name.starts_with("zh"))
        return UiLanguage::Chinese;
    return std::nullopt;
}

// Always yields a language, since the windows need one whatever the system reports: "en_US.UTF-8",
// "C" and an empty name all end up as English.
UiLanguage UiLanguageOfLocale(std::string_view locale)
{
    return locale.starts_with("zh") ? UiLanguage::Chinese : UiLanguage::English;
}

// For OkButton with no language chosen, the as-written "确定" is returned even on an English system;
// once English is chosen it becomes "OK". TrafficTitle has no as-written form, so on that English
// system it is "velmora traffic" in both cases. The result is a copy that the caller owns.
std::string UiString(UiText text)
{
    const Entry& item = entry(text);
    // Both conditions are needed. Without the null test, a row lacking an as-written form would
    // build a string from a null pointer; without the language test, choosing a language would
    // have no effect on the texts that have one.
    if (item.written != nullptr && !ChosenUiLanguage())
        return item.written;
    return in(item, CurrentUiLanguage());
}

// Walks the pattern once and appends to a separate string, so inserted text is never scanned for
// placeholders itself. "; %1 of %2 bytes sent" with "3" and "10" gives "; 3 of 10 bytes sent". The
// arguments are views, read only during the call, and the result holds its own copy of their
// bytes.
std::string UiFormat(UiText text, std::span<const std::string_view> arguments)
{
    const std::string pattern = UiString(text);
    std::string out;
    // A starting size only; the string grows past it when the arguments are longer than their
    // placeholders.
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The length test comes before the look at the next byte, so a '%' at the very end is
        // copied as ordinary text, as are "%0" and "%%". Just one digit is read: "%10" means
        // argument 1 followed by a "0". Comparing bytes is sound in UTF-8, where the bytes of a
        // Chinese character are all above the ASCII range and cannot pass for '%' or a digit.
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
            // Placeholders count from 1 and the span from 0, so "%1" becomes index 0 and "%9"
            // index 8.
            const auto index = static_cast<std::size_t>(pattern[i + 1] - '1');
            // A placeholder with no argument to fill it falls through to the plain copy and stays
            // visible: "%3" with two arguments is output as "%3". Surplus arguments are ignored.
            if (index < arguments.size()) {
                out += arguments[index];
                // Steps onto the digit, and the loop's own increment then steps past it. Without
                // this the digit would be copied after the argument, turning "%1" with "3" into
                // "31".
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

// Compares with the as-written column only, byte for byte, so '&' marks, trailing dots and letter
// case all count: "connect" is found, "Connect" is not. With Chinese chosen, "Send" becomes "发送";
// with no language chosen, UiString gives back the same text that came in.
std::string UiWritten(std::string_view written)
{
    for (const Entry& item : TABLE) {
        // The null test must come first, because comparing a string_view with a null pointer would
        // read through it. The first match ends the search, so if two rows shared an as-written
        // text, the earlier one would decide the translation.
        if (item.written != nullptr && written == item.written)
            return UiString(item.id);
    }
    return std::string(written);
}

// Reads neither of the stored languages and skips the as-written form, so the result depends on
// the arguments alone: OkButton in English is "OK" even while UiString returns "确定".
std::string UiStringIn(UiText text, UiLanguage language)
{
    return in(entry(text), language);
}
