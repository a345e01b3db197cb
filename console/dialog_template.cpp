#include "dialog_template.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>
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

constexpr DialogTemplate CONSOLE_DIALOG{"IDD_CONSOLE_DIALOG", "velmora", {407, 245}, CONSOLE_CONTROLS};

constexpr std::array ABOUT_CONTROLS{
    ControlTemplate{IDR_APP_ICON, "IDR_APP_ICON", ControlKind::Icon, "", {14, 14, 21, 20}, StyleNone},
    ControlTemplate{-1, "IDC_STATIC", ControlKind::StaticText, "velmora，1.0 版", {42, 14, 114, 8}, StyleNone},
    ControlTemplate{-1, "IDC_STATIC", ControlKind::StaticText, "帧协议设备测试控制台", {42, 26, 114, 8}, StyleNone},
    ControlTemplate{IDOK, "IDOK", ControlKind::DefaultPushButton, "确定", {113, 41, 50, 14}, StyleTabStop},
};

constexpr DialogTemplate ABOUT_DIALOG{"IDD_ABOUT_DIALOG", "关于 velmora", {170, 62}, ABOUT_CONTROLS};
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

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    // A dialog unit is a quarter of the average width of the 52 Latin letters, rounded, so the layout
    // scales with the font the way dialog templates expect.
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_averageCharWidth = (letters / 26 + 1) / 2;
    m_height = metrics.height();
}

QFont DialogUnits::dialogFont()
{
    QFont font = QApplication::font();
    font.setPointSize(9);
    return font;
}

int DialogUnits::x(int units) const
{
    return units * m_averageCharWidth / 4;
}

int DialogUnits::y(int units) const
{
    return units * m_height / 8;
}

QRect DialogUnits::rect(const QRect& units) const
{
    return {x(units.x()), y(units.y()), x(units.width()), y(units.height())};
}

QSize DialogUnits::size(const QSize& units) const
{
    return {x(units.width()), y(units.height())};
}

namespace {

QWidget* createControl(const ControlTemplate& control, QWidget* parent)
{
    const QString text = QString::fromUtf8(control.text);
    QWidget* widget = nullptr;
    switch (control.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefaultPushButton: {
        auto* button = new QPushButton(text, parent);
        button->setDefault(control.kind == ControlKind::DefaultPushButton);
        widget = button;
        break;
    }
    case ControlKind::Edit:
        if (control.styles & StyleMultiLine) {
            auto* edit = new QPlainTextEdit(parent);
            edit->setLineWrapMode((control.styles & StyleAutoHScroll) ? QPlainTextEdit::NoWrap
                                                                      : QPlainTextEdit::WidgetWidth);
            edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            edit->setReadOnly(control.styles & StyleReadOnly);
            edit->setFrameShape((control.styles & StyleBorder) ? QFrame::StyledPanel : QFrame::NoFrame);
            // Tab moves the focus on, as in every other field of the dialog.
            edit->setTabChangesFocus(true);
            widget = edit;
        } else {
            auto* edit = new QLineEdit(text, parent);
            edit->setReadOnly(control.styles & StyleReadOnly);
            edit->setFrame(control.styles & StyleBorder);
            widget = edit;
        }
        break;
    case ControlKind::StaticText: {
        auto* label = new QLabel(text, parent);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    case ControlKind::Icon: {
        auto* label = new QLabel(parent);
        label->setPixmap(QApplication::windowIcon().pixmap(32, 32));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    }
    widget->setObjectName(QString::fromLatin1(control.name));
    widget->setFocusPolicy((control.styles & StyleTabStop) ? Qt::StrongFocus : Qt::NoFocus);
    return widget;
}

} // namespace

void TemplateControls::add(int id, QWidget* widget)
{
    if (id >= 0)
        m_byId.insert(id, widget);
}

void TemplateControls::missingControl(int id, const char* className)
{
    qFatal("dialog template has no %s with identifier %d", className, id);
}

TemplateControls buildFromTemplate(QDialog* dialog, const DialogTemplate& dialogTemplate)
{
    dialog->setObjectName(QString::fromLatin1(dialogTemplate.name));
    dialog->setWindowTitle(QString::fromUtf8(dialogTemplate.caption));
    dialog->setFont(DialogUnits::dialogFont());
    const DialogUnits units(dialog->font());

    TemplateControls controls;
    QList<std::pair<QLabel*, int>> buddies;
    QWidget* previousTabStop = nullptr;
    for (const ControlTemplate& control : dialogTemplate.controls) {
        QWidget* widget = createControl(control, dialog);
        QRect geometry = units.rect(control.units);
        // A desktop font wider than the one the template was drawn for must not clip a label's text.
        if (control.kind == ControlKind::StaticText)
            geometry.setWidth(std::max(geometry.width(), widget->sizeHint().width()));
        widget->setGeometry(geometry);
        controls.add(control.id, widget);
        if (control.buddy >= 0)
            buddies.append({static_cast<QLabel*>(widget), control.buddy});
        if (control.styles & StyleTabStop) {
            if (previousTabStop != nullptr)
                QWidget::setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        }
    }
    for (const auto& [label, buddy] : buddies)
        label->setBuddy(controls.widget(buddy));
    dialog->resize(units.size(dialogTemplate.units));
    return controls;
}
