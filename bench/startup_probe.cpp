// Start-up probes: the console as its main starts it, or a minimal Qt 6 dialog (the baseline), each
// shown and painted once, then the process ends. bench/startup.py runs them and compares time and
// memory.
//   velmora_startup_probe console     the console's window, the way the velmora program opens it
//   velmora_startup_probe minimal     a QDialog with a label and a button, both in Chinese, so it loads
//                                     the same CJK font the console's Chinese texts need

#include "console_dialog.h"
#include "translations.h"
#include "velmora_app.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

namespace {

// Ends the event loop once the window has been shown and its first paint is done.
int showOnce(QWidget& window)
{
    window.show();
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "minimal") == 0) {
        QApplication app(argc, argv);
        QDialog dialog;
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new QLabel(QString::fromUtf8("velmora 设备 IP"), &dialog));
        layout->addWidget(new QPushButton(QString::fromUtf8("确定"), &dialog));
        return showOnce(dialog);
    }
    // As the console's main: the language first, on a core application, then the window.
    {
        int coreArgc = 1;
        QCoreApplication core(coreArgc, argv);
        InstallTranslations(core, QString());
    }
    CvelmoraApp app(argc, argv);
    InstallTranslations(app, QString());
    CvelmoraDlg dialog;
    return showOnce(dialog);
}
