#pragma once

// Dialog templates as data: every control with its identifier, kind, text, position and size in dialog
// units, and styles, in template order (which is also the tab order). DialogUnits turns dialog units
// into pixels from the dialog font, so the window keeps its proportions on any desktop font.

#include <QFont>
#include <QHash>
#include <QRect>
#include <QSize>
#include <QWidget>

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

struct ControlTemplate {
    int id;           // -1 for controls nobody addresses
    const char* name; // object name: the identifier, or "IDC_STATIC"
    ControlKind kind;
    const char* text; // UTF-8
    QRect units;
    unsigned styles;
    int buddy = -1; // for a label: the control it names, which its mnemonic and screen readers reach
};

struct DialogTemplate {
    const char* name;
    const char* caption; // UTF-8
    QSize units;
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

// Identifiers of the About box and the window menu.
inline constexpr int IDD_ABOUT_DIALOG = 100;
inline constexpr int IDS_ABOUT_MENU = 101;
inline constexpr int IDS_SOCKET_INIT_FAILED = 103;
inline constexpr int IDR_APP_ICON = 128;
inline constexpr int IDOK = 1;
inline constexpr unsigned IDM_ABOUT_COMMAND = 0x0010;

const DialogTemplate& consoleDialogTemplate();
const DialogTemplate& aboutDialogTemplate();

// Dialog-unit conversion for one font: a horizontal unit is a quarter of the font's average character
// width, a vertical unit an eighth of its height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    // The desktop's UI font at 9 points, the size the templates' measures were drawn for.
    static QFont dialogFont();

    int x(int units) const;
    int y(int units) const;
    QRect rect(const QRect& units) const;
    QSize size(const QSize& units) const;

private:
    int m_averageCharWidth = 0;
    int m_height = 0;
};

class QDialog;
class QWidget;

// The controls a template created, by identifier, so a dialog wires them through typed members instead
// of looking them up by name.
class TemplateControls {
public:
    void add(int id, QWidget* widget);
    QWidget* widget(int id) const { return m_byId.value(id); }
    // The control with identifier id as Widget. A template without such a control is a programming
    // error, reported at once with the identifier rather than as a crash somewhere later.
    template <typename Widget>
    Widget* get(int id) const
    {
        auto* control = qobject_cast<Widget*>(widget(id));
        if (control == nullptr)
            missingControl(id, Widget::staticMetaObject.className());
        return control;
    }

private:
    [[noreturn]] static void missingControl(int id, const char* className);
    QHash<int, QWidget*> m_byId;
};

// Creates the template's controls on dialog at their positions, sets the caption and the client size,
// chains the tab order in template order and gives each label its buddy. Returns the controls that have
// an identifier.
TemplateControls buildFromTemplate(QDialog* dialog, const DialogTemplate& dialogTemplate);
