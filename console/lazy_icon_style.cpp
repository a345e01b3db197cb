/*
 * Hands out the two toolbar extension icons as placeholders and leaves the other icons to the
 * proxied style. A placeholder is an icon engine holding a style and an icon number. Its paint,
 * pixmap and size calls go through one accessor, which fetches the real icon on the first of them
 * and keeps it for the rest.
 */
#include "lazy_icon_style.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>

namespace {

// A standard icon of a style, made the first time it is drawn or measured.
class DeferredStandardIcon : public QIconEngine {
public:
    DeferredStandardIcon(QStyle* style, QStyle::StandardPixmap which) : m_style(style), m_which(which) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    // The copy takes the fetched icon along; a copy made before first use fetches its own later.
    QIconEngine* clone() const override { return new DeferredStandardIcon(*this); }
    QString key() const override { return QStringLiteral("velmora-deferred-standard-icon"); }

private:
    QIcon& icon()
    {
        if (!m_made) {
            // The style that made this icon may be gone (the application changed styles): its successor.
            QStyle* style = m_style ? m_style.data() : QApplication::style();
            m_icon = style->standardIcon(m_which);
            m_made = true;
        }
        return m_icon;
    }

    // Becomes null when the style is destroyed, which icon() tests before using it.
    QPointer<QStyle> m_style;
    QStyle::StandardPixmap m_which;
    QIcon m_icon;
    bool m_made = false;
};

} // namespace

QIcon LazyIconStyle::standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const
{
    // The engine gets baseStyle() rather than this style, which would answer its later request
    // with another placeholder, and so on without end.
    if (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)
        return QIcon(new DeferredStandardIcon(baseStyle(), which));
    return QProxyStyle::standardIcon(which, option, widget);
}
