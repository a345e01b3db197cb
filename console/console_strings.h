#pragma once

#include <QString>

// The texts the console shows, in one place.
namespace ConsoleText {
inline const QString logHeading = QStringLiteral("接收指令:\r\n");
inline const QString defaultCommand = QStringLiteral("MCU+");
// The device's address on its own network; never a machine of ours.
inline const QString defaultAddress = QStringLiteral("192.168.1.200");
inline const QString connected = QStringLiteral("连接成功");
inline const QString connectFailed = QStringLiteral("连接失败");
inline const QString disconnected = QStringLiteral("连接已断开");
inline const QString sendFailed = QStringLiteral("发送指令失败，请检查是否连接");
inline const QString commandTooLong =
    QStringLiteral("指令过长，未发送：UTF-8 编码后为 %1 字节，一条指令最多 %2 字节。");
inline const QString closeMenu = QStringLiteral("关闭(&C)");
} // namespace ConsoleText

// The string table: IDS_ABOUT_MENU and IDS_SOCKET_INIT_FAILED; an empty string for other identifiers.
QString LoadConsoleString(int id);

// The caption of the console's message boxes: the executable's name without path and extension.
QString ApplicationCaption();
