// What the console does at start-up that no one sees: its icon and its menu bar's overflow icon are made
// without asking every image plugin what their files are (which loads the JPEG, GIF and ICO readers and
// costs start-up time and memory), yet show the same pictures when drawn.

#include "app_icon.h"
#include "lazy_icon_style.h"

#include <QApplication>
#include <QFile>
#include <QMenuBar>
#include <QStyleFactory>
#include <QTest>

namespace {

// The image plugins mapped into this process ("libqjpeg.so", ...).
QStringList loadedImagePlugins()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no /proc/self/maps)")};
    QStringList plugins;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int at = line.indexOf("/imageformats/");
        if (at >= 0 && !plugins.contains(QString::fromUtf8(line.mid(at))))
            plugins << QString::fromUtf8(line.mid(at));
    }
    return plugins;
}

} // namespace

class StartUpTest : public QObject {
    Q_OBJECT

private slots:
    // First, before anything here draws an icon the usual way.
    void iconAndMenuBarLoadNoImagePlugin()
    {
        m_styleName = QApplication::style()->name();
        QApplication::setStyle(new LazyIconStyle(m_styleName));
        const QIcon icon = LoadAppIcon();
        QMenuBar bar;
        QCOMPARE(icon.pixmap(QSize(32, 32)).size(), QSize(32, 32));
        QCOMPARE(loadedImagePlugins(), QStringList());
    }

    void iconGivesEachSizeFromItsOwnImage()
    {
        const QIcon icon = LoadAppIcon();
        QCOMPARE(icon.availableSizes(),
                 (QList<QSize>{QSize(16, 16), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(256, 256)}));
        // Each size's own picture, the next larger one scaled down, never anything larger than asked.
        const struct {
            QSize asked;
            QSize given;
            int file;
        } cases[] = {{QSize(16, 16), QSize(16, 16), 16},
                     {QSize(24, 24), QSize(24, 24), 24},
                     {QSize(20, 20), QSize(20, 20), 24},
                     {QSize(48, 48), QSize(48, 48), 48},
                     {QSize(512, 512), QSize(256, 256), 256}};
        for (const auto& c : cases) {
            const QImage drawn = icon.pixmap(c.asked).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QCOMPARE(drawn.size(), c.given);
            QPixmap file(QStringLiteral(":/velmora/velmora-%1.png").arg(c.file));
            QVERIFY(!file.isNull());
            if (file.size() != c.given)
                file = file.scaled(c.given, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            QVERIFY2(drawn == file.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                     qPrintable(QStringLiteral("asked for %1 px").arg(c.asked.width())));
        }
    }

    void overflowIconDrawsAsTheStylesOwn()
    {
        const LazyIconStyle lazy(m_styleName);
        std::unique_ptr<QStyle> plain(QStyleFactory::create(m_styleName));
        QVERIFY(plain != nullptr);
        for (const QStyle::StandardPixmap which :
             {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
            const QImage deferred = lazy.standardIcon(which).pixmap(QSize(16, 16)).toImage();
            const QImage own = plain->standardIcon(which).pixmap(QSize(16, 16)).toImage();
            QVERIFY(!own.isNull());
            QCOMPARE(deferred, own);
        }
    }

private:
    QString m_styleName;
};

QTEST_MAIN(StartUpTest)
#include "start_up_test.moc"
