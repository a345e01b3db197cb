/*
 * Keeps the received-text log within its capacity and prepares it for display.
 */
#include "received_log.h"

QString AppendToLog(const QString& current, QStringView text, const QString& heading, qsizetype capacity)
{
    QString log = current.left(capacity);
    log.append(text);
    if (log.size() <= capacity)
        return log;

    const QString kept = log.startsWith(heading) ? heading : QString();
    QStringView newest = QStringView(log).mid(kept.size());
    // With a capacity of 10 and a heading of 2, the last 8 units stay.
    newest = newest.right(capacity - kept.size());
    // The cut may land inside a surrogate pair; dropping the stray half leaves the log one unit
    // shorter.
    if (!newest.isEmpty() && newest.front().isLowSurrogate())
        newest = newest.mid(1);
    return kept + newest.toString();
}

QString LogDisplayText(const QString& log)
{
    QString display = log;
    display.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return display;
}
