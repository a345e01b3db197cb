#include "translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

QString InstallTranslations(QCoreApplication& application, const QString& language)
{
    const QString wanted = language.isEmpty() ? QLocale::system().name() : language;
    if (!wanted.startsWith(QLatin1String("zh")))
        return QStringLiteral("en");
    auto* own = new QTranslator(&application);
    if (!own->load(QStringLiteral(":/i18n/velmora_zh_CN.qm"))) {
        delete own;
        return QStringLiteral("en");
    }
    QCoreApplication::installTranslator(own);
    // Qt's own texts (standard buttons, file dialogs) in the same language, where Qt's are installed.
    auto* qt = new QTranslator(&application);
    if (qt->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
    return QStringLiteral("zh_CN");
}
