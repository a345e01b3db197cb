#include "dialog_templates.h"

#include <array>

namespace {

// The templates are tables and read best one control per line.
// clang-format off
constexpr std::array CONSOLE_CONTROLS{
    ControlTemplate{IDC_HEX2ASCII, "IDC_HEX2ASCII", ControlKind::DefaultPushButton, "Hex2Ascii", {291, 219, 50, 19}, StyleTabStop},
    ControlTemplate{IDC_ASCII2HEX, "IDC_ASCII2HEX", ControlKind::PushButton, "Ascii2Hex", {350, 219, 50, 19}, StyleTabStop},
    ControlTemplate{IDC_CMD_EDIT, "IDC_CMD_EDIT", ControlKind::Edit, "", {7, 32, 231, 14},
                    StyleBorder | StyleTabStop | StyleAutoHScroll},
    ControlTemplate{IDC_SEND, "IDC_SEND", ControlKind::PushButton, "Send", {247, 31, 50, 14}, StyleTabStop},
    ControlTemplate{IDC_LOG_EDIT, "IDC_LOG_EDIT", ControlKind::Edit, "", {7, 60, 393, 70},
                    StyleBorder | StyleTabStop | StyleMultiLine | StyleAutoHScroll | StyleAutoVScroll | StyleReadOnly},
    ControlTemplate{IDC_CONNECT, "IDC_CONNECT", ControlKind::PushButton, "connect", {172, 1, 50, 14}, StyleTabStop},
    ControlTemplate{IDC_IP_EDIT, "IDC_IP_EDIT", ControlKind::Edit, "", {49, 1, 105, 14},
                    StyleBorder | StyleTabStop | StyleAutoHScroll},
    ControlTemplate{-1, "IDC_STATIC", ControlKind::StaticText, "Device IP:", {7, 1, 32, 8}, StyleNone, IDC_IP_EDIT},
    ControlTemplate{IDC_STATUS, "IDC_STATUS", ControlKind::StaticText, "", {319, 1, 81, 13}, StyleNone},
    ControlTemplate{-1, "IDC_STATIC", ControlKind::StaticText, "16进制翻译", {7, 140, 36, 8}, StyleNone, IDC_HEX_INPUT},
    ControlTemplate{IDC_HEX_INPUT, "IDC_HEX_INPUT", ControlKind::Edit, "", {7, 155, 393, 25},
                    StyleBorder | StyleTabStop | StyleAutoHScroll},
    ControlTemplate{IDC_HEX_OUTPUT, "IDC_HEX_OUTPUT", ControlKind::Edit, "", {7, 188, 393, 26},
                    StyleBorder | StyleTabStop | StyleAutoHScroll | StyleReadOnly},
    ControlTemplate{IDC_CLEAR, "IDC_CLEAR", ControlKind::PushButton, "Clear", {344, 133, 56, 14}, StyleTabStop},
};

constexpr DialogTemplate CONSOLE_DIALOG{IDD_CONSOLE_DIALOG, "IDD_CONSOLE_DIALOG", "velmora", {407, 245}, CONSOLE_CONTROLS};

constexpr std::array ABOUT_CONTROLS{
    ControlTemplate{IDR_APP_ICON, "IDR_APP_ICON", ControlKind::Icon, "", {14, 14, 21, 20}, StyleNone},
    ControlTemplate{-1, "IDC_STATIC", ControlKind::StaticText, "velmora，1.0 版", {42, 14, 114, 8}, StyleNone},
    ControlTemplate{-1, "IDC_STATIC", ControlKind::StaticText, "帧协议设备测试控制台", {42, 26, 114, 8}, StyleNone},
    ControlTemplate{ID_OK_BUTTON, "IDOK", ControlKind::DefaultPushButton, "确定", {113, 41, 50, 14}, StyleTabStop},
};

constexpr DialogTemplate ABOUT_DIALOG{IDD_ABOUT_DIALOG, "IDD_ABOUT_DIALOG", "关于 velmora", {170, 62}, ABOUT_CONTROLS};
// clang-format on

} // namespace

const DialogTemplate& consoleDialogTemplate()
{
    return CONSOLE_DIALOG;
}

const DialogTemplate& aboutDialogTemplate()
{
    return ABOUT_DIALOG;
}

std::span<const ControlKey> consoleControlKeys()
{
    // D for the device's address, M for the command (MCU+), S send, C connect, L clear the log, X the
    // hex text, T (to text) and A (to ASCII hex) the two conversions. None is a letter of the menu bar
    // (F, V, O, H).
    static constexpr ControlKey KEYS[] = {
        {IDC_IP_EDIT, 'D'}, {IDC_CONNECT, 'C'},   {IDC_CMD_EDIT, 'M'},  {IDC_SEND, 'S'},
        {IDC_CLEAR, 'L'},   {IDC_HEX_INPUT, 'X'}, {IDC_HEX2ASCII, 'T'}, {IDC_ASCII2HEX, 'A'},
    };
    return KEYS;
}
