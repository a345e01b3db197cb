#include "console_options.h"
#include "translations.h"
#include "velmora_app.h"

#include <QCoreApplication>

#include <clocale>
#include <cstdio>

int main(int argc, char** argv)
{
    // The hex converters work in the locale's character set.
    std::setlocale(LC_ALL, "");
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Read before any window-system connection, so --help and --version need no display; in the
    // language the windows will speak, so --help is translated too.
    ConsoleCommandLine commandLine;
    {
        int coreArgc = 1;
        QCoreApplication core(coreArgc, argv);
        InstallTranslations(core, LanguageArgument(arguments));
        commandLine = ParseConsoleCommandLine(arguments);
    }
    if (!commandLine.run) {
        std::fputs(commandLine.output.toLocal8Bit().constData(), stdout);
        std::fputs(commandLine.error.toLocal8Bit().constData(), stderr);
        return commandLine.exitCode;
    }
    CvelmoraApp app(argc, argv);
    app.InitInstance(commandLine.options);
    return 0;
}
