// The traffic window beside the console, driven through real widgets on the offscreen platform against
// fake devices on loopback addresses of its own (127.0.2.40 and up).

#include "console_dialog.h"
#include "console_options.h"
#include "fake_device.h"
#include "hex_converters.h"
#include "loopback.h"
#include "own_settings.h"
#include "plot_window.h"
#include "session_format.h"
#include "test_frames.h"
#include "traffic_model.h"
#include "traffic_window.h"
#include "translations.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>

using namespace testdevice;
using namespace testframes;

namespace {

// Drives the console dialog and its traffic and plot windows as a user would, and checks rows,
// labels, saved files and settings against what went over the wire. Before each test a new dialog
// is made and shown with its log pause off; tests then either talk to a local fake device or write
// events straight into the dialog's record. Either way the record is the shared state: the traffic
// window reads it, and so do the plot, the transcript, the capture and the JSON lines. Waiting on
// the record's counters before sending more is what keeps the order of rows predictable.
class TrafficWindowTest : public QObject {
    Q_OBJECT

private:
    // Owned here and replaced for each test, so no test sees rows, counters or windows left by the
    // one before. It is null outside a test.
    std::unique_ptr<CvelmoraDlg> m_dialog;

    // Leaves the console connected to the device: address into the field, OnConnect, wait for the
    // attempt to end, then accept. The device must already listen; the system completes the
    // connection from its backlog, so accept() can come after the wait. The record then holds two
    // events, connecting and connected, which many tests skip with mid(2).
    void connectTo(FakeDevice& device)
    {
        QVERIFY(device.listening());
        m_dialog->findChild<QLineEdit*>(QStringLiteral("IDC_IP_EDIT"))
            ->setText(QString::fromStdString(device.address()));
        m_dialog->OnConnect();
        QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->connecting(), 10000);
        QVERIFY(device.accept());
    }
    // Goes through the command field and OnSend, so the text takes the same path as a typed
    // command. A connection must be up for the device to receive it.
    void send(const QString& command)
    {
        m_dialog->findChild<QLineEdit*>(QStringLiteral("IDC_CMD_EDIT"))->setText(command);
        m_dialog->OnSend();
    }
    // Column texts of the rows the window shows.
    static QStringList column(TrafficWindow* window, int column)
    {
        // Brings the table up to date now instead of at the next timed look, so a caller can
        // record an event and compare at once. Tests of the timed look must not use this helper,
        // as it would do the window's work for it.
        window->refresh();
        QStringList texts;
        // The table's own model is read, so rows hidden by the filter are not counted and row
        // numbers are those on screen.
        QAbstractItemModel* model = window->table()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->index(row, column).data().toString();
        return texts;
    }

    // The record as velmora-cli's JSON lines, hex and all.
    static bool writeJsonLines(const SessionRecord& record, const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        for (const SessionEvent& event : record.events())
            file.write(QByteArray::fromStdString(FormatJsonLine(event, true) + "\n"));
        // QFile buffers its writes, so this pushes the last of them out and lets a failure there
        // reach the caller's QVERIFY.
        return file.flush();
    }

private slots:
    // Runs once, before the first init(): QSettings::setPath does not affect settings objects that
    // already exist, so it has to come before any dialog is made.
    void initTestCase() { UseOwnSettings(); }
    void init()
    {
        m_dialog = std::make_unique<CvelmoraDlg>();
        // No pause between frames in the log, so tests do not wait for it. The one test about the
        // pause sets the real value again.
        m_dialog->reassembler().setDisplayPause(std::chrono::milliseconds(0));
        m_dialog->reassembler().setDiagnosticStream(nullptr);
        m_dialog->link().diagnostics = nullptr;
        // Set outright rather than left to the stored setting, which a test here changes, so the
        // starting state does not depend on which tests ran earlier.
        m_dialog->setPaced(true);
        m_dialog->show();
    }
    // Runs even when a check ended the test early. A test's fake device is a local variable, so it
    // is gone before the dialog is.
    void cleanup() { m_dialog.reset(); }

    void opensFromTheWindowMenuAndCtrlT()
    {
        // The window is made on first use, so a new dialog has none; the key press further down
        // must create it.
        QVERIFY(m_dialog->trafficWindow() == nullptr);
        auto* menu = m_dialog->findChild<QMenu*>(QStringLiteral("windowMenu"));
        const QList<QAction*> actions = menu->actions();
        // The entries after this one are checked by their distance from it, so adding entries
        // above leaves the test alone, while adding or moving one directly below breaks it.
        const int traffic = actions.indexOf(m_dialog->findChild<QAction*>(QStringLiteral("trafficCommand")));
        QVERIFY(traffic >= 0);
        QCOMPARE(actions.at(traffic)->text(), QStringLiteral("通信记录(&T)..."));
        QCOMPARE(actions.at(traffic + 1)->objectName(), QStringLiteral("commandsCommand"));
        QCOMPARE(actions.at(traffic + 2)->objectName(), QStringLiteral("stayConnected"));
        QVERIFY(actions.at(traffic + 3)->menu() != nullptr); // the command field's formats
        QVERIFY(actions.at(traffic + 4)->isSeparator());     // before the About entry
        QCOMPARE(actions.last()->text(), QStringLiteral("关于 velmora(&A)..."));

        // A shortcut is matched against the active window, so the dialog must be on screen and
        // active before the key is sent.
        QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
        m_dialog->activateWindow();
        QTest::keyClick(m_dialog.get(), Qt::Key_T, Qt::ControlModifier);
        QVERIFY(m_dialog->trafficWindow() != nullptr);
        QTRY_VERIFY(m_dialog->trafficWindow()->isVisible());
        QVERIFY(ParseConsoleCommandLine({QStringLiteral("velmora"), QStringLiteral("--traffic")}).options.traffic);
    }

    void listsTheConversationInArrivalOrder()
    {
        FakeDevice device(Loopback("127.0.2.40"));
        connectTo(device);
        TrafficWindow* window = m_dialog->showTraffic();
        send(QStringLiteral("MCU+"));
        // 24 bytes are the 20-byte header and the 4 characters of "MCU+".
        QCOMPARE(device.receive(24), frameOf("MCU+"));
        QVERIFY(device.send(frameOf("OK\r\n")));
        // Each send waits for its own counter before the next goes out. Without that, TCP could
        // join the pieces into one read, and the test would no longer show each case arriving by
        // itself.
        QTRY_COMPARE(m_dialog->record().stats().framesReceived, 1u);
        QVERIFY(device.send(withBadChecksum(frameOf("abc"))));
        QTRY_COMPARE(m_dialog->record().stats().framesDropped, 1u);
        QVERIFY(device.send(Bytes{'n', 'o', 'i', 's', 'e'}));
        // All five bytes of "noise" are discarded, because none of them begins a frame; they form
        // one row of their own, and the good frame after them is still found.
        QTRY_COMPARE(m_dialog->record().stats().bytesDiscarded, 5u);
        QVERIFY(device.send(frameOf("after")));
        QTRY_COMPARE(m_dialog->record().stats().framesReceived, 2u);

        const QString target = QString::fromStdString(Loopback("127.0.2.40:8899"));
        // These row numbers are used below: 0 and 1 are the connection events, 2 the command, 3
        // the reply, 4 the bad frame, 5 the noise and 6 the last frame.
        QCOMPARE(column(window, TrafficModel::DirectionColumn),
                 (QStringList{"event", "event", "sent", "received", "dropped", "dropped", "received"}));
        QCOMPARE(column(window, TrafficModel::TextColumn),
                 (QStringList{"connecting to " + target, "connected to " + target, "MCU+", "OK\\r\\n", "abc",
                              "discarded 5 bytes: no frame magic where a frame must start", "after"}));
        const QStringList checksums = column(window, TrafficModel::ChecksumColumn);
        QCOMPARE(checksums.at(3), QStringLiteral("good"));
        // The checksum is the sum of the payload bytes: "abc" is 0x61 + 0x62 + 0x63 = 0x126. The
        // other number is the one written in the damaged frame's header.
        QCOMPARE(checksums.at(4), QStringLiteral("bad: frame says 0x0000017C, payload sums to 0x00000126"));
        // The connection events are left out. The lengths count payload only, so "OK\r\n" gives 4,
        // and the noise row gives the number of bytes discarded.
        QCOMPARE(column(window, TrafficModel::LengthColumn).mid(2), (QStringList{"4", "4", "3", "5", "5"}));
        // Reply times run from the frame sent.
        QVERIFY(!column(window, TrafficModel::ReplyColumn).at(3).isEmpty());
        // A sent frame answers nothing, so its reply cell stays empty.
        QVERIFY(column(window, TrafficModel::ReplyColumn).at(2).isEmpty());

        // The selected frame shows as a hex dump.
        window->table()->selectRow(2);
        // The dump covers the whole frame, header included, with numbers stored low byte first:
        // length 04 00 00 00 is 4, and checksum 10 01 00 00 is 0x110, the sum 4D + 43 + 55 + 2B.
        // The payload starts at offset 0x14, which is 20.
        QCOMPARE(window->findChild<QPlainTextEdit*>(QStringLiteral("hexDump"))->toPlainText(),
                 QStringLiteral("0000  18 96 18 20 04 00 00 00  10 01 00 00 00 00 00 00  ... ............\n"
                                "0010  00 00 00 00 4D 43 55 2B                           ....MCU+"));
        QVERIFY(
            window->findChild<QLabel*>(QStringLiteral("counters"))->text().contains(QStringLiteral("Sent 1 frames")));

        // Copy gives the selected rows as transcript lines.
        window->table()->selectRow(3);
        window->copySelection();
        // Only the end is compared, since the line begins with a time that differs on each run.
        // The control characters are copied as escapes, so one row stays one line.
        QVERIFY(QApplication::clipboard()->text().endsWith(QStringLiteral(" < 4 \"OK\\r\\n\"\n")));
    }

    // The window looks at the record when it changed, by itself, and not at all while nothing happens.
    void looksOnlyWhenTheRecordChanges()
    {
        FakeDevice device(Loopback("127.0.2.43"));
        TrafficWindow* window = m_dialog->showTraffic();
        connectTo(device);
        // The model is read directly and refresh() is not called, so the rows can only come from
        // the window's own timed look.
        QTRY_COMPARE_WITH_TIMEOUT(window->table()->model()->rowCount(), 2, 5000); // connecting, connected
        // Two intervals let a look that was already due take place before the count is noted.
        QTest::qWait(2 * TrafficWindow::REFRESH_INTERVAL_MS);
        const int settled = window->looks();
        QTest::qWait(6 * TrafficWindow::REFRESH_INTERVAL_MS);
        // Six quiet intervals must add no look at all; a window that simply polled would have
        // raised the count.
        QCOMPARE(window->looks(), settled);
        QVERIFY(device.send(frameOf("late")));
        // The third row is "late", after connecting and connected. Again nothing but the window
        // itself brings it in.
        QTRY_COMPARE_WITH_TIMEOUT(window->table()->model()->rowCount(), 3, 5000);
        QVERIFY(window->looks() > settled);
    }

    void filterNarrowsTheRows()
    {
        // No device is needed: the events go straight into the record, one of each kind the filter
        // tells apart, with two received.
        SessionRecord& record = m_dialog->record();
        record.frameSent(frameOf("status"));
        record.frameReceived(frameOf("ready"), EventTime::now());
        record.frameReceived(frameOf("OK"), EventTime::now());
        record.frameDropped(withBadChecksum(frameOf("abc")), 0x126, EventTime::now());
        TrafficWindow* window = m_dialog->showTraffic();
        auto* text = window->findChild<QLineEdit*>(QStringLiteral("filterText"));
        auto* direction = window->findChild<QComboBox*>(QStringLiteral("direction"));
        QCOMPARE(column(window, TrafficModel::TextColumn).size(), 4);
        text->setText(QStringLiteral("rea"));
        QCOMPARE(column(window, TrafficModel::TextColumn), QStringList{"ready"});
        // Emptied before the directions are tried, because the two filters work together: with
        // "rea" still set, choosing sent would leave no row.
        text->clear();
        direction->setCurrentIndex(2); // received
        QCOMPARE(column(window, TrafficModel::TextColumn), (QStringList{"ready", "OK"}));
        direction->setCurrentIndex(1); // sent
        QCOMPARE(column(window, TrafficModel::TextColumn), QStringList{"status"});
        direction->setCurrentIndex(3); // problems
        QCOMPARE(column(window, TrafficModel::DirectionColumn), QStringList{"dropped"});
        // Rows arriving later are filtered as well.
        record.frameSent(frameOf("later"));
        // "later" is a sent frame, so with problems chosen it must stay hidden although it arrived
        // after the filter was set.
        QCOMPARE(column(window, TrafficModel::DirectionColumn), QStringList{"dropped"});
        // Ctrl+F goes to the filter.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // Focus is put elsewhere first, so that finding it in the filter field afterwards proves
        // the shortcut moved it.
        window->table()->setFocus();
        QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(QApplication::focusWidget(), text);
    }

    void clearEmptiesTheTableAndLaterEventsStillShow()
    {
        SessionRecord& record = m_dialog->record();
        TrafficWindow* window = m_dialog->showTraffic();
        record.frameSent(frameOf("before"));
        QCOMPARE(column(window, TrafficModel::TextColumn), QStringList{"before"});
        window->clearRecord();
        QCOMPARE(column(window, TrafficModel::TextColumn), QStringList{});
        // Clearing resets the counters as well as the rows; the one frame sent before no longer
        // counts.
        QVERIFY(
            window->findChild<QLabel*>(QStringLiteral("counters"))->text().contains(QStringLiteral("Sent 0 frames")));
        record.frameSent(frameOf("after"));
        QCOMPARE(column(window, TrafficModel::TextColumn), QStringList{"after"});
    }

    void saysWhenOlderEventsWereLetGo()
    {
        // A record that keeps three events, apart from the dialog's own. It is declared before the
        // window that reads it, so it also outlives that window.
        SessionRecord small(3);
        TrafficWindow window(small);
        for (int i = 0; i < 5; ++i)
            small.frameSent(frameOf(std::to_string(i)));
        // Five frames into room for three: "0" and "1" are let go, which is the 2 in the label
        // below, and "2" to "4" remain.
        QCOMPARE(column(&window, TrafficModel::TextColumn), (QStringList{"2", "3", "4"}));
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("olderDropped"))->text(),
                 QStringLiteral("2 older events let go (the newest 3 are kept)"));
        small.frameSent(frameOf("5"));
        // The sixth frame pushes out "2". The table has already shown that row, so it must drop a
        // row at the top as well as add one at the bottom.
        QCOMPARE(column(&window, TrafficModel::TextColumn), (QStringList{"3", "4", "5"}));
    }

    void followsTheNewestRowUnlessScrolledUp()
    {
        SessionRecord& record = m_dialog->record();
        TrafficWindow* window = m_dialog->showTraffic();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto add = [&record](int count) {
            for (int i = 0; i < count; ++i)
                record.frameReceived(frameOf("row " + std::to_string(i)), EventTime::now());
        };
        QScrollBar* scroll = window->table()->verticalScrollBar();
        // Far more rows than fit in the window. The scroll bar needs a range, or top and bottom
        // would be the same position and the checks below would prove nothing.
        add(200);
        window->refresh();
        QVERIFY(window->following());
        QCOMPARE(scroll->value(), scroll->maximum());

        scroll->setValue(0);
        // Following stops on the scroll itself, before any refresh.
        QVERIFY(!window->following());
        add(50);
        window->refresh();
        // New rows go in below the view, so someone reading older rows is not moved.
        QCOMPARE(scroll->value(), 0);
        QVERIFY(!window->following());

        scroll->setValue(scroll->maximum());
        // Reaching the bottom is enough to follow again; the next 50 rows then pull the view
        // along.
        QVERIFY(window->following());
        add(50);
        window->refresh();
        QCOMPARE(scroll->value(), scroll->maximum());
    }

    // A recording opened again shows the rows the live window showed: JSON lines every row and cell,
    // reply times included; a capture the frames and faults (its connection is named by its endpoints).
    // The window says it is a recording and keeps it as it was.
    void reopensARecordingWithTheRowsTheLiveWindowShowed()
    {
        FakeDevice device(Loopback("127.0.2.49"));
        connectTo(device);
        TrafficWindow* live = m_dialog->showTraffic();
        send(QStringLiteral("MCU+"));
        QCOMPARE(device.receive(24), frameOf("MCU+"));
        QVERIFY(device.send(concat({frameOf("OK\r\n"), withBadChecksum(frameOf("abc"))})));
        // The good and the bad frame went out in one send, in that order, so once the drop is
        // counted the reply has been recorded too.
        QTRY_COMPARE(m_dialog->record().stats().framesDropped, 1u);
        QVERIFY(device.send(Bytes{'n', 'o', 'i', 's', 'e'}));
        QTRY_COMPARE(m_dialog->record().stats().bytesDiscarded, 5u);
        QVERIFY(device.send(frameOf("after")));
        QTRY_COMPARE(m_dialog->record().stats().framesReceived, 2u);
        m_dialog->record().finish();
        QTemporaryDir directory;
        const QString lines = directory.filePath(QStringLiteral("session.jsonl"));
        // Both files are written from the same finished record, so whatever the reopened windows
        // show can be compared with the one live window.
        QVERIFY(writeJsonLines(m_dialog->record(), lines));
        QString error;
        const QString capture = directory.filePath(QStringLiteral("session.pcap"));
        QVERIFY2(live->saveCapture(capture, &error), qPrintable(error));

        TrafficWindow* opened = live->openRecording(lines);
        QVERIFY(opened != nullptr);
        QVERIFY(opened->showsRecording() && !live->showsRecording());
        // Goes through every column, so a column added to the model later is compared too and must
        // survive the JSON lines.
        for (int c = 0; c < TrafficModel::ColumnCount; ++c)
            QCOMPARE(column(opened, c), column(live, c));
        QCOMPARE(opened->findChild<QLabel*>(QStringLiteral("counters"))->text(),
                 live->findChild<QLabel*>(QStringLiteral("counters"))->text());
        QCOMPARE(opened->windowTitle(), QStringLiteral("velmora recording: session.jsonl (read-only)"));
        QCOMPARE(opened->findChild<QLabel*>(QStringLiteral("recordingBadge"))->text(),
                 QStringLiteral("A recording, read-only"));
        // A recording cannot be cleared, while the live window it was opened from still can.
        QVERIFY(!opened->findChild<QAction*>(QStringLiteral("clearRecord"))->isEnabled());
        QVERIFY(live->findChild<QAction*>(QStringLiteral("clearRecord"))->isEnabled());

        // Dropped on the window, the capture opens too.
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(capture)});
        // Delivered to the window itself: the application sends a drop only to a real drag's target.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // QWidget::event is protected but QObject::event is public and virtual, so the call
        // through QObject still lands in the window's own handler.
        static_cast<QObject*>(live)->event(&enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        static_cast<QObject*>(live)->event(&drop);
        QVERIFY(drop.isAccepted());
        TrafficWindow* fromCapture = nullptr;
        // Handling the drop returns no pointer, so the new window is looked up: it is the one that
        // shows a recording and is not the one opened from the JSON lines.
        for (TrafficWindow* window : m_dialog->findChildren<TrafficWindow*>())
            if (window->showsRecording() && window != opened)
                fromCapture = window;
        QVERIFY(fromCapture != nullptr);
        // Just the columns a capture can give back are compared, and the first two rows are
        // skipped, since the connection events are worded differently there.
        for (const int c : {TrafficModel::DirectionColumn, TrafficModel::LengthColumn, TrafficModel::ChecksumColumn,
                            TrafficModel::TextColumn})
            QCOMPARE(column(fromCapture, c).mid(2), column(live, c).mid(2));

        // A file that is no recording opens nothing and says why.
        QVERIFY(live->openRecording(directory.filePath(QStringLiteral("none.jsonl"))) == nullptr);
        // openRecording has already returned while the message is still open, so the box does not
        // block; it is found as a child of the window that was asked.
        auto* problem = live->findChild<QMessageBox*>(QStringLiteral("recordingProblem"));
        QVERIFY(problem != nullptr);
        QVERIFY2(problem->text().startsWith(QStringLiteral("Cannot open the recording: cannot read ")),
                 qPrintable(problem->text()));
        problem->close();
        opened->close();
        fromCapture->close();
    }

    // View → Plot (Ctrl+G) draws the values of the frames; a click on a point selects its frame's row and
    // shows its hex; a frame that failed its checksum gives no point. A recording is plotted the same.
    void clickingAPlottedPointSelectsItsFrame()
    {
        FakeDevice device(Loopback("127.0.2.44"));
        connectTo(device);
        TrafficWindow* traffic = m_dialog->showTraffic();
        QVERIFY(QTest::qWaitForWindowExposed(traffic));
        traffic->activateWindow();
        QTest::keyClick(traffic, Qt::Key_G, Qt::ControlModifier);
        QTRY_VERIFY(traffic->plot() != nullptr && traffic->plot()->isVisible());
        PlotWindow* plot = traffic->plot();
        QCOMPARE(plot->windowTitle(), QStringLiteral("velmora plot"));
        auto* pattern = plot->findChild<QLineEdit*>(QStringLiteral("seriesPattern"));
        pattern->setText(QStringLiteral("temp=(?P<temp>-?\\d+(\\.\\d+)?)C"));
        // setText does not emit editingFinished, which QLineEdit sends on Return or on losing
        // focus, so the signal is raised by hand to have the pattern taken.
        QMetaObject::invokeMethod(pattern, "editingFinished");
        send(QStringLiteral("read temp"));
        // 29 bytes: the 20-byte header and the 9 characters of "read temp".
        QCOMPARE(device.receive(29), frameOf("read temp"));
        // The damaged frame sits between two good ones and also matches the pattern, so a plot
        // that ignored checksums would show three points instead of two.
        QVERIFY(
            device.send(concat({frameOf("temp=20.5C"), withBadChecksum(frameOf("temp=99C")), frameOf("temp=30C")})));
        QTRY_COMPARE(m_dialog->record().stats().framesReceived, 2u);
        traffic->refresh();
        QCOMPARE(plot->model().pointCount(0), 2u);

        // Paused so the points stay put, then a click on the first one.
        plot->findChild<QCheckBox*>(QStringLiteral("follow"))->setChecked(false);
        PlotCanvas* canvas = plot->canvas();
        QVERIFY(QTest::qWaitForWindowExposed(plot));
        // Laid out with the canvas's own metrics and size, so the positions computed here are the
        // pixels where the points are drawn.
        const PlotScene scene = plot->model().scene(canvas->metrics(), canvas->width(), canvas->height());
        QCOMPARE(scene.lines.size(), 2u); // temp and the reply time
        const auto point = scene.lines[0].points.front();
        // One pixel off in both directions: a click near a point must pick it, as nobody hits it
        // exactly.
        QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, QPoint(point.first + 1, point.second - 1));
        const QModelIndex current = traffic->table()->currentIndex();
        QVERIFY(current.isValid());
        QCOMPARE(traffic->table()->model()->index(current.row(), TrafficModel::TextColumn).data().toString(),
                 QStringLiteral("temp=20.5C"));
        const QString hex = QString::fromStdString(HexDump(frameOf("temp=20.5C")));
        // Comparing the first 20 characters of the dump is enough: they run through the fifth
        // byte, the low byte of the length, which is 0A for "temp=20.5C" and 08 for "temp=30C".
        QVERIFY2(traffic->findChild<QPlainTextEdit*>(QStringLiteral("hexDump"))->toPlainText().contains(hex.left(20)),
                 qPrintable(traffic->findChild<QPlainTextEdit*>(QStringLiteral("hexDump"))->toPlainText()));
        // The crosshair reads the point under it.
        QMouseEvent move(QEvent::MouseMove, QPointF(point.first, point.second),
                         canvas->mapToGlobal(QPointF(point.first, point.second)), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(canvas, &move);
        QVERIFY2(plot->findChild<QLabel*>(QStringLiteral("crosshair"))
                     ->text()
                     .startsWith(QStringLiteral("temp = 20.5 · frame ")),
                 qPrintable(plot->findChild<QLabel*>(QStringLiteral("crosshair"))->text()));

        // Exported, the CSV holds the two values; the PNG is an image of the canvas.
        QTemporaryDir directory;
        QString error;
        const QString csv = directory.filePath(QStringLiteral("plot.csv"));
        QVERIFY2(plot->exportCsv(csv, &error), qPrintable(error));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString rows = QString::fromUtf8(file.readAll());
        // The series name between commas marks a value row. Two rows mean that neither the reply
        // times nor the damaged frame were written under this name.
        QCOMPARE(rows.count(QStringLiteral(",temp,")), 2);
        QVERIFY(rows.contains(QStringLiteral(",temp,20.5,1,")) && rows.contains(QStringLiteral(",temp,30,1,")));
        const QString png = directory.filePath(QStringLiteral("plot.png"));
        QVERIFY2(plot->exportPng(png, &error), qPrintable(error));
        // The canvas size is in logical units, so on a scaled display the image has more pixels
        // than that by the device pixel ratio.
        QCOMPARE(QImage(png).size(), canvas->size() * canvas->devicePixelRatio());

        // The same conversation opened as a recording plots the same points.
        m_dialog->record().finish();
        const QString lines = directory.filePath(QStringLiteral("session.jsonl"));
        QVERIFY(writeJsonLines(m_dialog->record(), lines));
        TrafficWindow* opened = traffic->openRecording(lines);
        QVERIFY(opened != nullptr);
        PlotWindow* recorded = opened->showPlot();
        QCOMPARE(recorded->windowTitle(), QStringLiteral("velmora plot: session.jsonl (read-only)"));
        QCOMPARE(recorded->model().pointCount(0), 2u);
        // No pattern is typed into this plot, yet it must give the same values, times included, as
        // the live one.
        QCOMPARE(recorded->model().csv(), plot->model().csv());
        // Closed with its pattern field in focus, the recording's window and its plot go without a fault.
        QVERIFY(QTest::qWaitForWindowExposed(recorded));
        recorded->activateWindow();
        recorded->findChild<QLineEdit*>(QStringLiteral("seriesPattern"))->setFocus();
        // A QPointer turns null when its object is destroyed, so it can be asked safely after
        // close(). The focus set above matters because a line edit that loses focus emits
        // editingFinished, which can happen while the window is being taken down.
        const QPointer<TrafficWindow> closing(opened);
        opened->close();
        // Waits rather than checks at once, because the window is deleted from the event loop and
        // not inside close().
        QTRY_VERIFY(closing.isNull());
    }

    void savesTranscriptAndCapture()
    {
        FakeDevice device(Loopback("127.0.2.41"));
        connectTo(device);
        send(QStringLiteral("MCU+"));
        // Takes the command off the device's side before it replies; its bytes are compared in
        // another test.
        device.receive(24);
        QVERIFY(device.send(concat({frameOf("OK\r\n"), withBadChecksum(frameOf("abc"))})));
        QTRY_COMPARE(m_dialog->record().stats().framesDropped, 1u);
        TrafficWindow* window = m_dialog->showTraffic();
        QTemporaryDir directory;

        QString error;
        const QString transcript = directory.filePath(QStringLiteral("session.txt"));
        QVERIFY2(window->saveTranscript(transcript, &error), qPrintable(error));
        QFile file(transcript);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList lines;
        const QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!all.isEmpty());
        // The first line carries the date and the UTC offset once, as the lines below give only a
        // time of day.
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^# \d{4}-\d\d-\d\d, local time UTC[+-]\d{4}$)"))
                     .match(all.first())
                     .hasMatch(),
                 qPrintable(all.first()));
        // "HH:MM:SS.mmm" is 12 characters and the space makes 13; cutting them leaves text that is
        // the same on each run. The date line is skipped.
        for (const QString& line : all.mid(1))
            lines << line.mid(13); // after "HH:MM:SS.mmm "
        QCOMPARE(lines, (QStringList{QString::fromStdString(Loopback("! connecting to 127.0.2.41:8899")),
                                     QString::fromStdString(Loopback("! connected to 127.0.2.41:8899")), "> 4 \"MCU+\"",
                                     "< 4 \"OK\\r\\n\"",
                                     "! dropped frame of 3 bytes: bad checksum: frame says 0x0000017C, payload "
                                     "sums to 0x00000126"}));

        // A full disk is a failure, never a cut file reported as saved.
        QVERIFY(!window->saveTranscript(QStringLiteral("/dev/full"), &error));
        QVERIFY(!error.isEmpty());
        // Emptied so that the text checked next can only come from saveCapture.
        error.clear();
        QVERIFY(!window->saveCapture(QStringLiteral("/dev/full"), &error));
        QVERIFY2(error.contains(QStringLiteral("/dev/full")), qPrintable(error));

        const QString capture = directory.filePath(QStringLiteral("session.pcap"));
        QVERIFY2(window->saveCapture(capture, &error), qPrintable(error));
        // Skips just the part that needs tshark; the checks on the transcript and the failed saves
        // have run by now.
        if (QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty())
            QSKIP("tshark is not installed");
        QProcess tshark;
        // The capture is read by an independent program with the project's own dissector. The
        // display filter drops segments without a frame, fields are separated by tabs, and a field
        // that occurs twice in one segment is joined with a comma.
        tshark.start(QStringLiteral("tshark"),
                     {"-X", "lua_script:" VELMORA_DISSECTOR_PATH, "-r", capture, "-Y", "velmora", "-T", "fields", "-e",
                      "ip.src", "-e", "velmora.length", "-e", "velmora.text", "-e", "velmora.checksum.status"});
        QVERIFY(tshark.waitForFinished(30000));
        const QString output = QString::fromUtf8(tshark.readAllStandardOutput());
        const QStringList rows = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The reply and the bad frame arrived in one read, and travel in one segment as they came.
        QCOMPARE(rows.size(), 2);
        QVERIFY2(rows.at(0).startsWith(QStringLiteral("127.0.0.1\t4\tMCU+")), qPrintable(output));
        QVERIFY2(rows.at(1).startsWith(QString::fromStdString(Loopback("127.0.2.41\t4,3\tOK"))), qPrintable(output));
        // Checksum status 1 belongs to the good reply and 0 to the damaged "abc", in the order the
        // frames stand in the segment.
        QVERIFY2(rows.at(1).contains(QStringLiteral(",abc\t1,0")), qPrintable(output));
    }

    void unpacedReadsAFastDeviceWithoutFallingBehind()
    {
        m_dialog->setPaced(false);
        // The real pause is put back on purpose. At the paced 10 frames a second, 10000 frames
        // would take about 1000 seconds, far beyond the 20 allowed below.
        m_dialog->reassembler().setDisplayPause(FrameReassembler::DISPLAY_PAUSE); // unpaced, it never applies
        FakeDevice device(Loopback("127.0.2.42"));
        connectTo(device);
        constexpr int count = 10000;
        Bytes burst;
        for (int i = 0; i < count; ++i) {
            // The number in each frame makes a lost, doubled or swapped one visible. With the
            // 20-byte headers the burst comes to 308890 bytes.
            const Bytes frame = frameOf("frame " + std::to_string(i) + ";");
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        // The device gets a long limit because a burst this size can fill the socket buffers, and
        // sending then goes on only as fast as the console reads.
        QVERIFY(device.send(burst, std::chrono::seconds(20)));
        QTRY_VERIFY_WITH_TIMEOUT(m_dialog->record().stats().framesReceived == count, 20000);
        const auto events = m_dialog->record().events();
        int expected = 0;
        for (const SessionEvent& event : events) {
            // The connection events are in the record too and carry no number.
            if (event.kind != EventKind::FrameReceived)
                continue;
            const std::string text(event.payload().begin(), event.payload().end());
            QCOMPARE(text, "frame " + std::to_string(expected++) + ";");
        }
        // The loop would pass with too few frames, or none, so the total is checked as well.
        QCOMPARE(expected, count);
        // The log may lag behind the record, so its end is waited for.
        QTRY_VERIFY(m_dialog->logText().endsWith(QStringLiteral("frame 9999;")));
    }

    void everyControlHasAnAccessibleName()
    {
        TrafficWindow* window = m_dialog->showTraffic();
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            const bool control = qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget) ||
                                 qobject_cast<QCheckBox*>(widget) || qobject_cast<QTableView*>(widget) ||
                                 qobject_cast<QPlainTextEdit*>(widget);
            // A combo box can contain a line edit of its own; the name belongs to the combo box,
            // so the inner field is passed over.
            if (!control || widget->parentWidget() == nullptr || qobject_cast<QComboBox*>(widget->parentWidget()))
                continue;
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            // The failure text gives the object name and class, since the loop covers many widgets
            // and the line number alone would not tell which one has no name.
            QVERIFY2(accessible != nullptr && !accessible->text(QAccessible::Name).isEmpty(),
                     qPrintable(widget->objectName() + QLatin1Char(' ') + widget->metaObject()->className()));
        }
    }

    void speaksChineseWhereAskedTo()
    {
        // The return value is the language really in use, so this also fails when the Chinese
        // texts cannot be found.
        QCOMPARE(InstallTranslations(*QCoreApplication::instance(), QStringLiteral("zh_CN")), QStringLiteral("zh_CN"));
        {
            // Made after the translators are installed, and in a block of its own so that it is
            // gone before they are removed.
            TrafficWindow window(m_dialog->record());
            QCOMPARE(window.windowTitle(), QStringLiteral("velmora 通信记录"));
            QCOMPARE(window.findChild<QCheckBox*>(QStringLiteral("pace"))->text(),
                     QStringLiteral("控制台日志限速（每秒 10 帧）(&P)"));
        }
        // The translators are children of the application and would outlast this test, so each is
        // taken out of use and then deleted; otherwise later tests would meet Chinese window
        // texts.
        for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
        QCOMPARE(InstallTranslations(*QCoreApplication::instance(), QStringLiteral("en")), QStringLiteral("en"));
        TrafficWindow window(m_dialog->record());
        QCOMPARE(window.windowTitle(), QStringLiteral("velmora traffic"));
    }

    void paceSettingIsRememberedAndReachesTheConsole()
    {
        TrafficWindow* window = m_dialog->showTraffic();
        auto* pace = window->findChild<QCheckBox*>(QStringLiteral("pace"));
        pace->setChecked(true);
        QVERIFY(m_dialog->paced());
        pace->setChecked(false);
        QVERIFY(!m_dialog->paced());
        // The choice is stored the moment the box changes, not when the window closes.
        QVERIFY(!TrafficWindow::pacedSetting());
        // A second console, made without the setPaced(true) of init(), so its pace can only come
        // from the stored setting.
        CvelmoraDlg another;
        QVERIFY(!another.paced());
        pace->setChecked(true);
        // The stored value must follow in both directions, and it is left on for whatever is made
        // after this.
        QVERIFY(TrafficWindow::pacedSetting());
    }
};

} // namespace

// Makes a QApplication and runs the private slots in the order they are declared. The include
// after it is needed because a Q_OBJECT class defined in a .cpp file has its generated code
// compiled in that same file.
QTEST_MAIN(TrafficWindowTest)
#include "traffic_window_test.moc"
