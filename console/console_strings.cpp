#include "console_strings.h"

#include "dialog_template.h"

#include <QCoreApplication>
#include <QFileInfo>

QString LoadConsoleString(int id)
{
    switch (id) {
    case IDS_ABOUT_MENU: return QStringLiteral("关于 velmora(&A)...");
    case IDS_SOCKET_INIT_FAILED: return QStringLiteral("Windows 套接字初始化失败。");
    default: return {};
    }
}

QString ApplicationCaption()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}
