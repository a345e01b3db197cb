/*
 * Hands the shared texts to Qt callers, converting between QString and UTF-8 std::string on the
 * way.
 */
#include "console_strings.h"

#include "dialog_template.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <string>
#include <vector>

QString Ui(UiText text)
{
    return QString::fromStdString(UiString(text));
}

QString UiArgs(UiText text, std::initializer_list<QString> arguments)
{
    // Owns the bytes that the views below point into, so it must be completely filled before they
    // are made and outlive the UiFormat call.
    std::vector<std::string> utf8;
    utf8.reserve(arguments.size());
    for (const QString& argument : arguments)
        utf8.push_back(argument.toStdString());
    const std::vector<std::string_view> views(utf8.begin(), utf8.end());
    return QString::fromStdString(UiFormat(text, views));
}

QString PartText(const char* text)
{
    return QString::fromStdString(UiWritten(text));
}

bool PartTextsTranslated()
{
    return ChosenUiLanguage().has_value();
}

QString LoadConsoleString(int id)
{
    switch (id) {
    case IDS_ABOUT_MENU: return Ui(UiText::AboutMenu);
    case IDS_SOCKET_INIT_FAILED: return Ui(UiText::SocketInitFailed);
    default: return {};
    }
}

QString ApplicationCaption()
{
    // completeBaseName() drops just the last suffix: "a.b.exe" gives "a.b".
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}
