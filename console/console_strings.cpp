#include "console_strings.h"

#include "dialog_template.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <atomic>

namespace {

std::atomic<bool> partTextsTranslated{false};

// Every text of the console's window and About box, the dialog templates' included, so lupdate lists
// them all in the "Part" context; a test checks that each text the window shows has its translation.
[[maybe_unused]] const char* const PART_TEXTS[] = {
    QT_TRANSLATE_NOOP("Part", "velmora"),
    QT_TRANSLATE_NOOP("Part", "Device IP:"),
    QT_TRANSLATE_NOOP("Part", "connect"),
    QT_TRANSLATE_NOOP("Part", "Send"),
    QT_TRANSLATE_NOOP("Part", "Clear"),
    QT_TRANSLATE_NOOP("Part", "16进制翻译"),
    QT_TRANSLATE_NOOP("Part", "Hex2Ascii"),
    QT_TRANSLATE_NOOP("Part", "Ascii2Hex"),
    QT_TRANSLATE_NOOP("Part", "关于 velmora"),
    QT_TRANSLATE_NOOP("Part", "velmora，1.0 版"),
    QT_TRANSLATE_NOOP("Part", "帧协议设备测试控制台"),
    QT_TRANSLATE_NOOP("Part", "确定"),
};

} // namespace

QString PartText(const char* text)
{
    if (!partTextsTranslated)
        return QString::fromUtf8(text);
    return QCoreApplication::translate("Part", text);
}

void SetPartTextsTranslated(bool translated)
{
    partTextsTranslated = translated;
}

bool PartTextsTranslated()
{
    return partTextsTranslated;
}

namespace ConsoleText {

QString logHeading()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "接收指令:\r\n"));
}
QString connected()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "连接成功"));
}
QString connectFailed()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "连接失败"));
}
QString disconnected()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "连接已断开"));
}
QString sendFailed()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "发送指令失败，请检查是否连接"));
}
QString commandTooLong()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "指令过长，未发送：UTF-8 编码后为 %1 字节，一条指令最多 %2 字节。"));
}
QString closeMenu()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "关闭(&C)"));
}
QString trafficMenu()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "通信记录(&T)..."));
}
QString commandsMenu()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "命令集(&K)..."));
}
QString commandModeMenu()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "指令格式(&F)"));
}
QString textMode()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "文本(&T)"));
}
QString hexMode()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "16进制字节(&H)"));
}
QString rawMode()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "原始字节，无帧头(&R)"));
}
QString hexModeHint()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "16进制字节对（例如 4D 43 55 2B），作为一帧的数据发送"));
}
QString rawModeHint()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "16进制字节对，原样发送，不加帧头"));
}
QString notHex()
{
    return PartText(QT_TRANSLATE_NOOP("Part", "指令不是16进制字节对（例如 4D 43 55 2B），未发送。"));
}

} // namespace ConsoleText

QString LoadConsoleString(int id)
{
    switch (id) {
    case IDS_ABOUT_MENU: return PartText(QT_TRANSLATE_NOOP("Part", "关于 velmora(&A)..."));
    case IDS_SOCKET_INIT_FAILED: return PartText(QT_TRANSLATE_NOOP("Part", "Windows 套接字初始化失败。"));
    default: return {};
    }
}

QString ApplicationCaption()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}
