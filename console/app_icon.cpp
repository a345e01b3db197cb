#include "app_icon.h"

QIcon LoadAppIcon()
{
    // Resources of a static library must be registered by hand.
    Q_INIT_RESOURCE(velmora);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256})
        icon.addFile(QStringLiteral(":/velmora/velmora-%1.png").arg(size), QSize(size, size));
    return icon;
}
