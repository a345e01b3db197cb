/*
 * Chooses the language of the program's texts and, for Chinese, adds Qt's own catalogue; a
 * separate scan finds the language in the arguments.
 */
#include "translations.h"

#include "ui_text.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

QString InstallTranslations(QCoreApplication& application, const QString& language)
{
    // An unset choice is passed on together with the system's language, so SetUiLanguage can tell
    // a request from a fallback.
    const std::optional<UiLanguage> chosen = UiLanguageNamed(language.toStdString());
    SetUiLanguage(chosen, UiLanguageOfLocale(QLocale::system().name().toStdString()));
    const UiLanguage current = CurrentUiLanguage();
    // Qt's own texts (standard buttons, file dialogs) in the same language, where Qt's are installed.
    if (current == UiLanguage::Chinese) {
        // The application owns the translator, which must outlive this function to stay in use;
        // one that fails to load is deleted at once.
        auto* translator = new QTranslator(&application);
        if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
    return current == UiLanguage::Chinese ? QStringLiteral("zh_CN") : QStringLiteral("en");
}

QString LanguageArgument(const QStringList& arguments)
{
    // Starts past the program's name and stops at a bare "--". The first match wins:
    // "--lang=zh_CN" is cut after 7 characters, leaving "zh_CN", while "--lang" as the last
    // argument has no value and is passed over.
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
