#pragma once

#include <QProxyStyle>

// The application's own style with one change: the menu bar's overflow icons are made only when first
// drawn. A menu bar asks for them when it is built, and making a standard icon reads its images and asks
// every image plugin (JPEG, GIF, ICO) what they are, which costs the console's start-up time and memory
// for a button that shows only when the window is too narrow for its menus.
class LazyIconStyle : public QProxyStyle {
public:
    explicit LazyIconStyle(const QString& key) : QProxyStyle(key) {}

    QIcon standardIcon(StandardPixmap which, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};
