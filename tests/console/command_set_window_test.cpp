// The command set window over the console, driven through real widgets on the offscreen platform
// against fake devices on loopback addresses of its own (127.0.2.70 and up).

#include "command_set_window.h"
#include "console_dialog.h"
#include "fake_device.h"
#include "loopback.h"
#include "own_settings.h"
#include "plot_window.h"
#include "test_frames.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

using namespace testdevice;
using namespace testframes;

namespace {

// Each test types a command set into the window's editor, runs it, and checks two sides: the exact
// bytes that reach the fake device and the status text the window shows. The private slots are run
// by Qt Test, with a fresh dialog built before each test and destroyed after it. Tests that need a
// device create it first and connect through the dialog, because the set goes out over the
// dialog's connection. Silence on the device is checked as well, to prove that later steps were
// not sent.
class CommandSetWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CvelmoraDlg> m_dialog;
    // Borrowed from the dialog and never deleted here; it is valid only while m_dialog holds the
    // dialog that returned it.
    CommandSetWindow* m_window = nullptr;

    // The device must already be listening. The dialog is given up to 10 seconds to finish
    // connecting, and only then is the device's side of the connection accepted.
    void connectTo(FakeDevice& device)
    {
        QVERIFY(device.listening());
        m_dialog->setAddress(QString::fromStdString(device.address()));
        m_dialog->OnConnect();
        QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->connecting(), 10000);
        QVERIFY(device.accept());
    }
    void write(const QString& text) { m_window->editor()->setPlainText(text); }

private slots:
    void initTestCase() { UseOwnSettings(); }
    void init()
    {
        // A new window starts with the last set kept in the settings, so this has to come before
        // showCommands or one test's text would appear in the next.
        QSettings().remove(QStringLiteral("commands"));
        m_dialog = std::make_unique<CvelmoraDlg>();
        m_dialog->reassembler().setDisplayPause(std::chrono::milliseconds(0));
        m_dialog->reassembler().setDiagnosticStream(nullptr);
        m_window = m_dialog->showCommands();
    }
    void cleanup() { m_dialog.reset(); }

    void runsASetAndNamesTheStepWhoseReplyNeverCame()
    {
        FakeDevice device(Loopback("127.0.2.70"));
        connectTo(device);
        write(QStringLiteral("send: MCU+\nwait timeout=2000: ^OK\nsend: next\n"));
        QVERIFY(m_window->run());
        QCOMPARE(device.receive(24), frameOf("MCU+"));
        QVERIFY(device.send(frameOf("OK\r\n")));
        QCOMPARE(device.receive(24), frameOf("next"));
        QTRY_COMPARE(m_window->statusText(), QStringLiteral("Done: 3 steps"));

        write(QStringLiteral("send: MCU+\nwait timeout=200: ^OK\nsend: never\n"));
        QVERIFY(m_window->run());
        QCOMPARE(device.receive(24), frameOf("MCU+"));
        // NO does not match ^OK, so the wait runs out its 200 ms and the status quotes what did
        // arrive.
        QVERIFY(device.send(frameOf("NO")));
        QTRY_COMPARE(m_window->statusText(),
                     QStringLiteral("Failed: step 2 (line 2): no frame matching '^OK' within 200 ms; arrived: \"NO\""));
        QVERIFY(device.receive(1, std::chrono::milliseconds(100)).empty());
    }

    // A set's series wait passes on a point that meets its bound and fails at its own step, named, when
    // none does; the frame that failed its checksum gives no point.
    void aSeriesWaitPassesAndFailsAtItsStep()
    {
        FakeDevice device(Loopback("127.0.2.73"));
        connectTo(device);
        const QString series = QStringLiteral("series: temp=(?P<temp>-?\\d+(\\.\\d+)?)C\n");
        write(series + QStringLiteral("send: read\nwait series=temp <= 21 timeout=3000\nsend: next\n"));
        QVERIFY(m_window->run());
        QCOMPARE(device.receive(24), frameOf("read"));
        // 25 is above the bound of 21 and leaves the wait pending; 20.5 meets it and releases the
        // next send. The series line counts as a step too, hence four.
        QVERIFY(device.send(concat({frameOf("temp=25C"), frameOf("temp=20.5C")})));
        QCOMPARE(device.receive(24), frameOf("next"));
        QTRY_COMPARE(m_window->statusText(), QStringLiteral("Done: 4 steps"));

        write(series + QStringLiteral("send: read\nwait name=cooled series=temp < 10 timeout=300\nsend: never\n"));
        QVERIFY(m_window->run());
        QCOMPARE(device.receive(24), frameOf("read"));
        // The damaged frame's 5 would satisfy < 10, so the wait can fail only if that frame is
        // ignored. That leaves 12 as the single point reported.
        QVERIFY(device.send(concat({withBadChecksum(frameOf("temp=5C")), frameOf("temp=12C")})));
        QTRY_COMPARE(m_window->statusText(),
                     QStringLiteral("Failed: cooled: series temp not < 10 within 300 ms; 1 point, the last 12"));
        QVERIFY(device.quiet(std::chrono::milliseconds(100)));

        // The plot's pattern serves a set as --series serves velmora-cli's; without it the wait is refused.
        const QString wait = QStringLiteral("send: read\nwait series=temp <= 21 timeout=3000\n");
        write(wait);
        QVERIFY(!m_window->run());
        QCOMPARE(m_window->statusText(),
                 QStringLiteral("Not run: line 2: no series 'temp' (the series here: reply_ms)"));
        // The same window picks this up on its next run without being reopened. The pattern is not
        // a line of the set, so the run ends at two steps.
        QSettings().setValue(QString::fromLatin1(PlotWindow::PATTERN_SETTING),
                             QStringLiteral("temp=(?P<temp>-?\\d+(\\.\\d+)?)C"));
        QVERIFY(m_window->run());
        QCOMPARE(device.receive(24), frameOf("read"));
        QVERIFY(device.send(frameOf("temp=20C")));
        QTRY_COMPARE(m_window->statusText(), QStringLiteral("Done: 2 steps"));
        // init clears only the commands key, so this test takes its own pattern out again.
        QSettings().remove(QString::fromLatin1(PlotWindow::PATTERN_SETTING));
    }

    void escapeStopsARepeatWithinOneInterval()
    {
        FakeDevice device(Loopback("127.0.2.71"));
        connectTo(device);
        write(QStringLiteral("send every=50: tick\n"));
        QVERIFY(m_window->run());
        QCOMPARE(device.receive(3 * 24), concat({frameOf("tick"), frameOf("tick"), frameOf("tick")}));
        QTRY_VERIFY(m_window->statusText().startsWith(QStringLiteral("1 of 1 steps: step 1 (line 1), sent ")));
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(m_window->editor(), Qt::Key_Escape);
        QTRY_VERIFY(m_window->statusText().startsWith(QStringLiteral("Stopped")));
        // One 50 ms interval plus 100 ms of slack for the event loop.
        QVERIFY2(timer.elapsed() < 50 + 100, qPrintable(QString::number(timer.elapsed())));
        device.receive(24, std::chrono::milliseconds(60)); // one already under way may still land
        // 150 ms spans three intervals, long enough for a repeat that was still running to show
        // itself.
        QVERIFY(device.receive(1, std::chrono::milliseconds(150)).empty());
    }

    void theLineUnderTheCursorGoesAlone()
    {
        FakeDevice device(Loopback("127.0.2.72"));
        connectTo(device);
        write(QStringLiteral("send: first\nhex: 4D 43 55 2B\nraw: 01 02 03 04 05\n"));
        // Blocks count from zero, so block 1 is the hex line. Its bytes 4D 43 55 2B are the ASCII
        // codes of MCU+, which is why the device sees the same frame a send of that text gives.
        QTextCursor cursor(m_window->editor()->document()->findBlockByNumber(1));
        m_window->editor()->setTextCursor(cursor);
        QTest::keyClick(m_window->editor(), Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(device.receive(24), frameOf("MCU+"));
        // The first line's run has to end before another is started.
        QTRY_VERIFY(!m_dialog->model().running());
        m_window->editor()->setTextCursor(QTextCursor(m_window->editor()->document()->findBlockByNumber(2)));
        QVERIFY(m_window->runLine());
        // A raw line goes out as its five bytes alone, with no frame around them.
        QCOMPARE(device.receive(5), (Bytes{1, 2, 3, 4, 5}));
        QVERIFY(device.receive(1, std::chrono::milliseconds(100)).empty());
    }

    void aTextThatDoesNotReadSaysWhere()
    {
        write(QStringLiteral("send: ok\nshout: no\n"));
        // No device is connected here: the text is refused as it is read, and the valid first line
        // does not run either.
        QVERIFY(!m_window->run());
        QCOMPARE(
            m_window->statusText(),
            QStringLiteral("Not run: line 2: unknown step 'shout' (send, hex, raw, wait, pause, heartbeat or series)"));
    }

    void theLastSetAndItsPathAreKept()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("set.txt"));
        write(QStringLiteral("send: kept\n"));
        QString error;
        QVERIFY2(m_window->save(path, &error), qPrintable(error));
        // On Linux /dev/full opens normally but fails writes with no space left, so save has to
        // notice a failed write and not just a failed open.
        QVERIFY(!m_window->save(QStringLiteral("/dev/full"), &error));
        // Destroying the dialog leaves m_window dangling, so the rest of the test uses the new
        // dialog's window.
        m_dialog.reset();
        CvelmoraDlg again;
        CommandSetWindow* window = again.showCommands();
        // Checked before load is called, so the text can only have come from what the first window
        // kept.
        QCOMPARE(window->editor()->toPlainText(), QStringLiteral("send: kept\n"));
        QVERIFY2(window->load(path, &error), qPrintable(error));
        QCOMPARE(window->editor()->toPlainText(), QStringLiteral("send: kept\n"));
    }
};

} // namespace

QTEST_MAIN(CommandSetWindowTest)
#include "command_set_window_test.moc"
