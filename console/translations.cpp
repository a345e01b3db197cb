#include "translations.h"

#include "console_strings.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

bool install(QCoreApplication& application, const QString& file, const QString& directory)
{
    auto* translator = new QTranslator(&application);
    if (!translator->load(file, directory)) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

} // namespace

QString InstallTranslations(QCoreApplication& application, const QString& language)
{
    SetPartTextsTranslated(!language.isEmpty());
    const QString wanted = language.isEmpty() ? QLocale::system().name() : language;
    const QString chosen = wanted.startsWith(QLatin1String("zh")) ? QStringLiteral("zh_CN") : QStringLiteral("en");
    if (!install(application, QStringLiteral("velmora_") + chosen, QStringLiteral(":/i18n")))
        return QStringLiteral("en");
    // Qt's own texts (standard buttons, file dialogs) in the same language, where Qt's are installed.
    if (chosen == QLatin1String("zh_CN"))
        install(application, QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    return chosen;
}

QString LanguageArgument(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--"))
            break;
        for (const QString& spelling : {QStringLiteral("--lang"), QStringLiteral("-lang")}) {
            if (argument == spelling && i + 1 < arguments.size())
                return arguments.at(i + 1);
            if (argument.startsWith(spelling + QLatin1Char('=')))
                return argument.mid(spelling.size() + 1);
        }
    }
    return {};
}
