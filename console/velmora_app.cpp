#include "velmora_app.h"

#include "app_icon.h"
#include "console_dialog.h"
#include "console_options.h"
#include "console_strings.h"
#include "dialog_template.h"
#include "lazy_icon_style.h"
#include "traffic_window.h"
#include "translations.h"

#include <QMessageBox>

CvelmoraApp::CvelmoraApp(int& argc, char** argv) : QApplication(argc, argv)
{
    setOrganizationName(QStringLiteral("velmora"));
    setApplicationName(QStringLiteral("velmora"));
    setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    setDesktopFileName(QStringLiteral("velmora"));
    setWindowIcon(LoadAppIcon());
    setStyle(new LazyIconStyle(style()->name()));
}

bool CvelmoraApp::InitInstance(const ConsoleOptions& options)
{
    InstallTranslations(*this, options.language);
    if (!SocketStartup()) {
        QMessageBox::warning(nullptr, ApplicationCaption(), LoadConsoleString(IDS_SOCKET_INIT_FAILED));
        return false;
    }
    CvelmoraDlg dialog;
    if (!options.address.isEmpty())
        dialog.setAddress(options.address);
    if (options.traffic) {
        // Shown early so the traffic window opens over a visible console; exec() then runs the
        // event loop until the dialog closes.
        dialog.show();
        dialog.showTraffic();
    }
    dialog.exec();
    return false;
}
