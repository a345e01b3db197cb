#include "app_icon.h"

#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>

#include <array>
#include <utility>

namespace {

constexpr std::array<int, 5> ICON_SIZES{16, 24, 32, 48, 256};

// The icon's PNGs, each read as PNG only when a size of it is first asked for. QIcon::addFile asks every
// image plugin what each file is, which loads the JPEG, GIF and ICO readers into a console that never
// reads such a file, and decodes the image to learn its size, which the name already says.
class AppIconEngine : public QIconEngine {
public:
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const std::size_t index = fileFor(size);
        QPixmap& decoded = m_pixmaps[index];
        if (decoded.isNull()) {
            QImageReader reader(path(index), "png");
            reader.setAutoDetectImageFormat(false);
            decoded = QPixmap::fromImageReader(&reader);
        }
        // As QIcon does: never larger than asked for.
        if (decoded.width() > size.width() || decoded.height() > size.height())
            return decoded.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return decoded;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = ICON_SIZES[fileFor(size)];
        return QSize(side, side).boundedTo(size);
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (const int side : ICON_SIZES)
            sizes.append(QSize(side, side));
        return sizes;
    }

    QIconEngine* clone() const override { return new AppIconEngine(*this); }
    QString key() const override { return QStringLiteral("velmora-app-icon"); }

private:
    static QString path(std::size_t index) { return QStringLiteral(":/velmora/velmora-%1.png").arg(ICON_SIZES[index]); }

    // The smallest image at least as big as size, or the biggest there is.
    static std::size_t fileFor(const QSize& size)
    {
        const int wanted = std::max(size.width(), size.height());
        for (std::size_t i = 0; i < ICON_SIZES.size(); ++i) {
            if (ICON_SIZES[i] >= wanted)
                return i;
        }
        return ICON_SIZES.size() - 1;
    }

    std::array<QPixmap, ICON_SIZES.size()> m_pixmaps;
};

} // namespace

QIcon LoadAppIcon()
{
    // Resources of a static library must be registered by hand.
    Q_INIT_RESOURCE(velmora);
    return QIcon(new AppIconEngine);
}
