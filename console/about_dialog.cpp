/*
 * Builds the box from its dialog template, then fixes the size that gave it and makes the
 * template's button accept the dialog, so the template comes first.
 */
#include "about_dialog.h"

#include "dialog_template.h"

#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint)
{
    const TemplateControls controls = buildFromTemplate(this, aboutDialogTemplate());
    setFixedSize(size()); // a modal frame: not resizable
    auto* ok = controls.get<QPushButton>(ID_OK_BUTTON);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}
