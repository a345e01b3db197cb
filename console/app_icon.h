#pragma once

#include <QIcon>

// The application icon (IDR_APP_ICON) at every size it is drawn in.
QIcon LoadAppIcon();
