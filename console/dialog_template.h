#pragma once

// The Qt builder of the dialog templates (dialog_templates.h). DialogUnits turns dialog units into pixels
// from the dialog font, so the window keeps its proportions on any desktop font.

#include "dialog_templates.h"

#include <QFont>
#include <QHash>
#include <QRect>
#include <QSize>
#include <QWidget>

// Dialog-unit conversion for one font: a horizontal unit is a quarter of the font's average character
// width, a vertical unit an eighth of its height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    // The desktop's UI font at 9 points, the size the templates' measures were drawn for.
    static QFont dialogFont();

    int x(int units) const;
    int y(int units) const;
    QRect rect(const DialogRect& units) const;
    QSize size(const DialogSize& units) const;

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
