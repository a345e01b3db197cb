#pragma once

// The console keeps its address, history and window places in the user's settings. Test mode alone
// moves them to ~/.qttest, which every Qt test process on the machine shares (this suite's others and
// another copy's): each process keeps its own in a temporary folder, removed when it ends.

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

inline void UseOwnSettings()
{
    QStandardPaths::setTestModeEnabled(true);
    static const QTemporaryDir folder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
}
