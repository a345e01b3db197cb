/*
 * Builds a dialog's widgets from a template. buildFromTemplate sets the dialog's font first and
 * measures DialogUnits from it, then creates, places and registers one widget per template entry.
 * Tab order is chained during that pass, while label buddies wait until every widget exists.
 */
#include "dialog_template.h"

#include "console_strings.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    // A dialog unit is a quarter of the average width of the 52 Latin letters, rounded, so the layout
    // scales with the font the way dialog templates expect.
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halving letters / 26 with 1 added first rounds the 52-letter average to the nearest pixel:
    // an advance of 390 gives 15, then 16 / 2 = 8 for an average of 7.5.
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
    // Multiplies before dividing to keep the fraction: 50 units at a width of 7 give 350 / 4 = 87,
    // while 7 / 4 first would give 50.
    return units * m_averageCharWidth / 4;
}

int DialogUnits::y(int units) const
{
    return units * m_height / 8;
}

QRect DialogUnits::rect(const DialogRect& units) const
{
    // Position and size are truncated separately, so a right edge can fall a pixel short: at a
    // width of 7, x(1) + x(1) is 2 but x(2) is 3.
    return {x(units.x), y(units.y), x(units.width), y(units.height)};
}

QSize DialogUnits::size(const DialogSize& units) const
{
    return {x(units.width), y(units.height)};
}

namespace {

QWidget* createControl(const ControlTemplate& control, QWidget* parent)
{
    const QString text = PartText(control.text);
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
            // Hiding the bars does not stop the text from scrolling with the cursor or the wheel.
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
        // QLabel would otherwise guess the format and could render text that looks like markup as
        // rich text.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    case ControlKind::Icon: {
        auto* label = new QLabel(parent);
        // The pixmap is taken now, so the application's window icon has to be set before the
        // dialog is built.
        label->setPixmap(QApplication::windowIcon().pixmap(32, 32));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    }
    widget->setObjectName(QString::fromLatin1(control.name));
    // Replaces each widget class's own default policy; without the tab-stop style a control takes
    // no focus from a click either.
    widget->setFocusPolicy((control.styles & StyleTabStop) ? Qt::StrongFocus : Qt::NoFocus);
    return widget;
}

} // namespace

void TemplateControls::add(int id, QWidget* widget)
{
    // A negative identifier means none: the widget still belongs to the dialog but cannot be
    // looked up. A repeated identifier replaces the earlier entry.
    if (id >= 0)
        m_byId.insert(id, widget);
}

void TemplateControls::missingControl(int id, const char* className)
{
    // qFatal ends the program, which is why get() needs no path for a missing control.
    qFatal("dialog template has no %s with identifier %d", className, id);
}

TemplateControls buildFromTemplate(QDialog* dialog, const DialogTemplate& dialogTemplate)
{
    dialog->setObjectName(QString::fromLatin1(dialogTemplate.name));
    dialog->setWindowTitle(PartText(dialogTemplate.caption));
    // Must come before the controls are created: they inherit this font, and both the unit
    // conversion and the labels' size hints depend on it.
    dialog->setFont(DialogUnits::dialogFont());
    const DialogUnits units(dialog->font());

    TemplateControls controls;
    // A label may come before the field it names, so the pairs are kept until all identifiers are
    // registered.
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
        // The cast below is unchecked: a template may give a buddy just to kinds built as a
        // QLabel.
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
