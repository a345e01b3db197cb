#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;

// Installs the translations for language ("zh_CN", "en"), or for the system's language when it is
// empty: the console's own texts, the traffic window's and Qt's standard ones. Without a language the
// system's decides the traffic window and the help (Chinese for any Chinese locale, English otherwise)
// and the console's own window keeps its texts as written; with one, every text of both windows is in
// that language. Returns the language installed ("en" when none was).
QString InstallTranslations(QCoreApplication& application, const QString& language);

// The language asked for with --lang in arguments (the program's, its name first), empty when none.
QString LanguageArgument(const QStringList& arguments);
