#pragma once

// The console's dialog templates as data, for every window toolkit: each control with its identifier,
// kind, text, position and size in dialog units, and styles, in template order (which is also the tab
// order). The Qt view lays its widgets out from these tables; the Win32 view makes a real dialog
// template from them. The geometry is written here only.

#include <span>

enum class ControlKind { PushButton, DefaultPushButton, Edit, StaticText, Icon };

enum ControlStyle : unsigned {
    StyleNone = 0,
    StyleTabStop = 1u << 0,
    StyleBorder = 1u << 1,
    StyleAutoHScroll = 1u << 2, // single line scrolls sideways; multi-line: lines do not wrap
    StyleAutoVScroll = 1u << 3,
    StyleMultiLine = 1u << 4,
    StyleReadOnly = 1u << 5,
};

// A rectangle or a size in dialog units.
struct DialogRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
struct DialogSize {
    int width = 0;
    int height = 0;
};

struct ControlTemplate {
    int id;           // -1 for controls nobody addresses
    const char* name; // object name: the identifier, or "IDC_STATIC"
    ControlKind kind;
    const char* text; // UTF-8
    DialogRect units;
    unsigned styles;
    int buddy = -1; // for a label: the control it names, which its mnemonic and screen readers reach
};

struct DialogTemplate {
    int id;
    const char* name;
    const char* caption; // UTF-8
    DialogSize units;
    std::span<const ControlTemplate> controls;
};

// Identifiers of the console dialog.
inline constexpr int IDD_CONSOLE_DIALOG = 102;
inline constexpr int IDC_CMD_EDIT = 1000;
inline constexpr int IDC_SEND = 1001;
inline constexpr int IDC_LOG_EDIT = 1002;
inline constexpr int IDC_CONNECT = 1003;
inline constexpr int IDC_IP_EDIT = 1004;
inline constexpr int IDC_STATUS = 1005;
inline constexpr int IDC_HEX_INPUT = 1006;
inline constexpr int IDC_HEX2ASCII = 1007;
inline constexpr int IDC_ASCII2HEX = 1008;
inline constexpr int IDC_HEX_OUTPUT = 1009;
inline constexpr int IDC_CLEAR = 1010;

// Identifiers of the About box, the string table, the icon and the window menu.
inline constexpr int IDD_ABOUT_DIALOG = 100;
inline constexpr int IDS_ABOUT_MENU = 101;
inline constexpr int IDS_SOCKET_INIT_FAILED = 103;
inline constexpr int IDR_APP_ICON = 128;
inline constexpr int ID_OK_BUTTON = 1; // IDOK
inline constexpr unsigned IDM_ABOUT_COMMAND = 0x0010;

// The dialog font the templates' measures were drawn for.
inline constexpr const char* DIALOG_FONT = "MS Shell Dlg";
inline constexpr int DIALOG_FONT_POINTS = 9;

const DialogTemplate& consoleDialogTemplate();

// The console's keys, the same in both consoles: Alt and a letter presses a button or puts the focus in
// a field. The template's texts stay as written (no mnemonic marks), so the keys are listed here.
struct ControlKey {
    int id;
    char letter; // upper case
};
std::span<const ControlKey> consoleControlKeys();
const DialogTemplate& aboutDialogTemplate();
