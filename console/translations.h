#pragma once

#include <QString>

class QCoreApplication;

// Installs the translations of the console's own texts and of Qt's standard ones for language ("zh_CN",
// "en"), or for the system's language when it is empty. Chinese is used for any Chinese locale; other
// languages keep the English texts. Returns the language installed ("en" when none was).
QString InstallTranslations(QCoreApplication& application, const QString& language);
