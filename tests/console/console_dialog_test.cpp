// The console driven through its real widgets on the offscreen platform, against fake devices on
// loopback addresses of its own (127.0.2.x). The default address is never connected to.

#include "command_set_window.h"
#include "console_dialog.h"
#include "console_options.h"
#include "device_server.h"
#include "fake_device.h"
#include "loopback.h"
#include "own_settings.h"
#include "session_format.h"
#include "test_frames.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace testdevice;
using namespace testframes;

namespace {

// Presses buttons, types keys and triggers menu entries on a live CvelmoraDlg, then checks what
// its widgets, its session record and the device at the other end show. init builds a fresh dialog
// in m_dialog before each test and cleanup destroys it; the helpers reach through that pointer, so
// they cannot be used once a test has reset it. Connecting and sending go on in the background, so
// many results are awaited with the QTRY checks, which keep the event loop running. A modal
// message box holds up the code that opens it, so a ModalWatcher has to exist before the action
// that may raise one.
const QString heading = QStringLiteral("接收指令:\r\n");

// What a modal dialog showed before the handler closed it.
struct ModalSeen {
    bool appeared = false;
    QString title;
    // Filled for a QMessageBox; for another kind of dialog, such as the About box, it stays empty
    // and the close handler has to read the labels itself.
    QString text;
    QString className;
};

// Watches for a modal dialog while the code under test runs, records it and closes it with close.
class ModalWatcher {
public:
    // Polls instead of waiting, because a modal dialog runs an event loop of its own inside the
    // call under test: the timer still fires in that loop and can close the dialog, which lets the
    // call return. With no handler given, a QDialog is rejected.
    explicit ModalWatcher(std::function<void(QWidget*)> close = {}) : m_close(std::move(close))
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // No modal yet, or the one that was already up when the watch began: keep polling.
            if (modal == nullptr || modal == m_ignored)
                return;
            m_seen.appeared = true;
            m_seen.title = modal->windowTitle();
            m_seen.className = QString::fromLatin1(modal->metaObject()->className());
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                m_seen.text = box->text();
                m_icon = box->icon();
                m_buttons = box->standardButtons();
            }
            // Stopped before the dialog is closed, since closing can run events and fire the timer
            // again. It also makes a watcher good for one dialog: a test that expects a second one
            // needs a new watcher.
            m_timer.stop();
            if (m_close)
                m_close(modal);
            else if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        });
        // Taken before the timer starts, so that a window which is already modal, as the console
        // itself may be, is not taken for the message box and closed.
        m_ignored = QApplication::activeModalWidget();
        m_timer.start();
    }
    const ModalSeen& seen() const { return m_seen; }
    QMessageBox::Icon icon() const { return m_icon; }
    QMessageBox::StandardButtons buttons() const { return m_buttons; }

private:
    std::function<void(QWidget*)> m_close;
    QTimer m_timer;
    // Compared by address and not dereferenced, so it does no harm if that window goes away during
    // the watch.
    QWidget* m_ignored = nullptr;
    ModalSeen m_seen;
    QMessageBox::Icon m_icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons m_buttons;
};

class ConsoleDialogTest : public QObject {
    Q_OBJECT

private:
    // Some tests reset this early, to look at the saved settings or to time the shutdown, and then
    // build a second dialog as a local.
    std::unique_ptr<CvelmoraDlg> m_dialog;

    template <typename Widget>
    Widget* control(const char* name)
    {
        auto* widget = m_dialog->findChild<Widget*>(QString::fromLatin1(name));
        if (widget == nullptr)
            qFatal("no control %s", name);
        return widget;
    }
    void click(const char* name) { QTest::mouseClick(control<QPushButton>(name), Qt::LeftButton); }
    // Replaces the field's text through key events, so validators, length limits and edit signals
    // act as they do for a user. The key events carry ASCII; tests with Chinese text call setText
    // instead.
    void typeInto(const char* name, const QString& text)
    {
        auto* edit = control<QLineEdit>(name);
        edit->setFocus(); // as a user would, which also decides the dialog's default button
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    // Presses connect and waits for the attempt, which runs in the background, to report.
    void pressConnect()
    {
        // The attempt has to be under way when click returns, or the wait below would find
        // connecting() false at once and pass too early.
        click("IDC_CONNECT");
        QTRY_VERIFY_WITH_TIMEOUT(!m_dialog->connecting(), 20000);
        // The button is enabled again as part of reporting the result, so after this the status
        // label can be read without a further wait.
        QTRY_VERIFY(control<QPushButton>("IDC_CONNECT")->isEnabled());
    }
    // Leaves the console connected and the device holding its end. A failed check here returns
    // from this helper and not from the test that called it, so the test goes on and may report
    // follow-up failures.
    void connectTo(FakeDevice& device)
    {
        QVERIFY(device.listening());
        typeInto("IDC_IP_EDIT", QString::fromStdString(device.address()));
        pressConnect();
        QCOMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接成功"));
        // Comes after the status check without a deadlock: the system completes a TCP connection
        // to a listening socket before the program accepts it, so the console can already report
        // success.
        QVERIFY(device.accept());
    }

private slots:
    // Qt Test runs this once, before the first init, so it takes effect before init removes any
    // keys.
    void initTestCase() { UseOwnSettings(); }
    void init()
    {
        // Each test starts as a first run: no address, history or window places kept from another.
        QSettings().remove(QStringLiteral("console"));
        // The settings have to be cleared before the dialog is built below, because its
        // constructor is where the kept address, history and choices are read back.
        QSettings().remove(QStringLiteral("traffic"));
        QSettings().remove(QString::fromLatin1(CvelmoraDlg::COMMANDS_GEOMETRY_SETTING));
        m_dialog = std::make_unique<CvelmoraDlg>();
        // The console shows frames at a person's pace and reports each on stdout; tests need neither.
        m_dialog->reassembler().setDisplayPause(std::chrono::milliseconds(0));
        m_dialog->reassembler().setDiagnosticStream(nullptr);
        m_dialog->link().diagnostics = nullptr;
        m_dialog->show();
        m_dialog->activateWindow();
        // Focus and key events depend on an active window; without this wait the focus checks
        // could run before the window system has activated the dialog.
        QVERIFY(QTest::qWaitForWindowActive(m_dialog.get()));
    }
    // Runs after a failed test too. Where the test has already reset the dialog, this does
    // nothing.
    void cleanup() { m_dialog.reset(); }

    void commandSetWindowKeepsItsPlace()
    {
        // The console at the screen's top left, the command set window where the user put it below.
        m_dialog->move(0, 0);
        CommandSetWindow* commands = m_dialog->showCommands();
        commands->resize(420, 260);
        // Twenty pixels under the console's frame, so that the two windows do not overlap and the
        // place is one the console has no reason to correct.
        const QPoint place(30, m_dialog->frameGeometry().bottom() + 20);
        commands->move(place);
        // Both windows are closed and the dialog destroyed before the second console is built, so
        // the position has had every chance to be written and can come only from the settings.
        commands->close();
        m_dialog->close();
        m_dialog.reset();

        CvelmoraDlg again;
        again.show();
        CommandSetWindow* reopened = again.showCommands();
        QCOMPARE(reopened->pos(), place);
    }

    void addressAndHistorySurviveARestart()
    {
        FakeDevice device(Loopback("127.0.2.60"));
        connectTo(device);
        for (const char* command : {"first", "second"}) {
            typeInto("IDC_CMD_EDIT", QString::fromLatin1(command));
            // Return in the command field sends the text, and it is sending that puts it in the
            // history.
            QTest::keyClick(control<QLineEdit>("IDC_CMD_EDIT"), Qt::Key_Return);
        }
        // Lets the sends in the background finish before the dialog goes.
        m_dialog->model().waitForSends();
        m_dialog.reset();

        CvelmoraDlg again;
        auto* address = again.findChild<QLineEdit*>(QStringLiteral("IDC_IP_EDIT"));
        auto* command = again.findChild<QLineEdit*>(QStringLiteral("IDC_CMD_EDIT"));
        QCOMPARE(address->text(), QString::fromStdString(Loopback("127.0.2.60")));
        // The new console has sent nothing, so Up can only bring back what the old one stored,
        // newest first: "second", then "first".
        QTest::keyClick(command, Qt::Key_Up);
        QCOMPARE(command->text(), QStringLiteral("second"));
        QTest::keyClick(command, Qt::Key_Up);
        QCOMPARE(command->text(), QStringLiteral("first"));
        // An address given for one run wins over the one kept.
        again.setAddress(QString::fromStdString(Loopback("127.0.2.61")));
        QCOMPARE(address->text(), QString::fromStdString(Loopback("127.0.2.61")));
    }

    void commandFormatMenuSendsHexAndRawBytes()
    {
        FakeDevice device(Loopback("127.0.2.62"));
        connectTo(device);
        // Triggers a format entry by its object name and checks that it took the tick. A failed
        // check returns from this lambda only; the byte comparisons that follow would then fail as
        // well.
        const auto choose = [this](const char* name) {
            auto* action = m_dialog->findChild<QAction*>(QString::fromLatin1(name));
            QVERIFY(action != nullptr);
            action->trigger();
            QVERIFY(action->isChecked());
        };
        // Waits for the send, so that the mode is not switched while a command is still on its
        // way.
        const auto sendTyped = [this](const QString& text) {
            typeInto("IDC_CMD_EDIT", text);
            QTest::keyClick(control<QLineEdit>("IDC_CMD_EDIT"), Qt::Key_Return);
            m_dialog->model().waitForSends();
        };
        choose("commandModeHex");
        QCOMPARE(m_dialog->commandMode(), CommandMode::Hex);
        QVERIFY(!control<QLineEdit>("IDC_CMD_EDIT")->toolTip().isEmpty());
        sendTyped(QStringLiteral("4D 43 55 2B"));
        // The four typed pairs are the letters M, C, U and +, so the device gets the same frame as
        // for the text "MCU+": a header of 20 bytes and 4 of payload, 24 in all.
        QCOMPARE(device.receive(24), frameOf("MCU+"));
        choose("commandModeRaw");
        sendTyped(QStringLiteral("18 96 00 FF 41"));
        // Raw bytes go out with no header around them: five pairs typed, five bytes received,
        // though they begin like a frame.
        QCOMPARE(device.receive(5), (Bytes{0x18, 0x96, 0x00, 0xFF, 0x41}));
        {
            // In its own block, so the watcher is gone before the next command. The refused text
            // must put nothing on the wire: a stray byte would come out ahead of the frame for
            // "4D" that is received next and spoil that comparison.
            ModalWatcher watcher;
            sendTyped(QStringLiteral("not hex"));
            QTRY_VERIFY(watcher.seen().appeared);
            QCOMPARE(watcher.seen().text, QStringLiteral("指令不是16进制字节对（例如 4D 43 55 2B），未发送。"));
        }
        choose("commandModeText");
        QVERIFY(control<QLineEdit>("IDC_CMD_EDIT")->toolTip().isEmpty());
        sendTyped(QStringLiteral("4D"));
        // In text mode the same sort of input is plain characters again: "4D" is two bytes of
        // payload, not one, hence 20 + 2 = 22.
        QCOMPARE(device.receive(22), frameOf("4D"));
        // The record, which the traffic window shows, holds each as it went out.
        std::vector<std::string> sent;
        // Keeps the two kinds of sent event and skips the rest, such as connection events. Three
        // entries are expected for four commands, since the one that was refused was not sent.
        for (const SessionEvent& event : m_dialog->record().events())
            if (event.kind == EventKind::FrameSent || event.kind == EventKind::BytesSent)
                sent.push_back(EventSummary(event));
        QCOMPARE(sent, (std::vector<std::string>{"4 \"MCU+\"", "raw bytes sent: 5", "2 \"4D\""}));
    }

    // The demo device's own server, misbehaving on cue: frames of its own show in the log as they come,
    // and a rule that hangs up makes the status say so.
    void misbehavingDeviceShowsInTheLogAndTheStatus()
    {
        // One rule to a line: a tick each 30 ms, an answer to "bad" whose checksum is wrong, and
        // an answer to "bye" followed by a hang-up. The doubled backslashes leave \r\n for the
        // script to interpret, while the plain \n ends the rule.
        DeviceServer server(*ReplyScript::parse("every 30ms => tick{count}\\r\\n\n"
                                                "bad => {bad-checksum}hidden\n"
                                                "bye => bye{close}\n",
                                                nullptr),
                            nullptr);
        std::string error;
        // The address field takes no port, so the server has to listen on the one the console
        // connects to.
        QVERIFY2(server.listen(Loopback("127.0.2.63"), 8899, &error), error.c_str());
        server.start();
        typeInto("IDC_IP_EDIT", QString::fromStdString(Loopback("127.0.2.63")));
        pressConnect();
        // Compares the beginning only, because further ticks keep arriving while the test runs.
        QTRY_VERIFY(m_dialog->logText().startsWith(heading + QStringLiteral("tick1\r\ntick2\r\n")));
        typeInto("IDC_CMD_EDIT", QStringLiteral("bad"));
        QTest::keyClick(control<QLineEdit>("IDC_CMD_EDIT"), Qt::Key_Return);
        typeInto("IDC_CMD_EDIT", QStringLiteral("bye"));
        QTest::keyClick(control<QLineEdit>("IDC_CMD_EDIT"), Qt::Key_Return);
        QTRY_COMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接已断开"));
        // Checked without waiting: by the time the status tells of the hang-up, frames received
        // before it must already be in the log. No tick can follow "bye", as the connection is
        // gone.
        QVERIFY(m_dialog->logText().endsWith(QStringLiteral("bye")));
        QVERIFY(!m_dialog->logText().contains(QStringLiteral("hidden")));
        // The record behind the traffic window has the dropped frame and the hang-up.
        std::vector<std::string> lines;
        for (const SessionEvent& event : m_dialog->record().events())
            lines.push_back(EventSummary(event));
        // Searched for anywhere in the record, since ticks land around it at times that vary. The
        // 6 bytes are the payload "hidden", which was counted and recorded but kept out of the
        // log.
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("dropped frame of 6 bytes: bad checksum");
        }));
        QCOMPARE(lines.back(), std::string("connection closed by the device"));
    }

    // The window menu's checked entry keeps the console connected through the device's restart, the
    // status counting the tries, and it is kept for the next run.
    void stayConnectedRidesThroughARestart()
    {
        DeviceServer server(*ReplyScript::parse("reboot => rebooting{restart 300ms}\n", nullptr), nullptr);
        std::string error;
        QVERIFY2(server.listen(Loopback("127.0.2.93"), 8899, &error), error.c_str());
        server.start(1, -1);
        auto* stay = m_dialog->findChild<QAction*>(QStringLiteral("stayConnected"));
        // Has to be off on a first run; otherwise the trigger below would switch it off instead of
        // on.
        QVERIFY(stay != nullptr && stay->isCheckable() && !stay->isChecked());
        stay->trigger();
        QVERIFY(m_dialog->model().stayConnected());
        typeInto("IDC_IP_EDIT", QString::fromStdString(Loopback("127.0.2.93")));
        pressConnect();
        QTRY_COMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接成功"));
        typeInto("IDC_CMD_EDIT", QStringLiteral("reboot"));
        QTest::keyClick(control<QLineEdit>("IDC_CMD_EDIT"), Qt::Key_Return);
        // Only the start of the text is compared, since the number of the try that follows it
        // depends on timing. This state is passing, so it has to be caught while the device is
        // still away.
        QTRY_VERIFY(control<QLabel>("IDC_STATUS")->text().startsWith(QStringLiteral("正在重连（第 ")));
        QVERIFY(control<QLabel>("IDC_STATUS")->toolTip().contains(QStringLiteral("connection")));
        QTRY_COMPARE_WITH_TIMEOUT(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接成功"), 5000);
        // One connection from the button and one made by the console itself after the restart. A
        // higher count would mean that it connected more often than needed.
        QTRY_COMPARE(server.accepted(), 2L);
        // Destroyed first, so that the choice is read from the settings by a console that had no
        // part in making it.
        m_dialog.reset();

        CvelmoraDlg again;
        auto* kept = again.findChild<QAction*>(QStringLiteral("stayConnected"));
        QVERIFY(kept != nullptr && kept->isChecked());
        QVERIFY(again.model().stayConnected());
    }

    void trafficWindowNeverCoversTheConsole_data()
    {
        // Each row is the usable area of a screen, without panels. The second screen starts at x =
        // 1920, which catches a placement that measures from 0 instead of from the area's own
        // corner.
        QTest::addColumn<QRect>("available");
        QTest::newRow("1366") << QRect(0, 0, 1366, 728);
        QTest::newRow("1920") << QRect(0, 0, 1920, 1040);
        QTest::newRow("wide") << QRect(0, 0, 3000, 1040);
        QTest::newRow("secondScreen") << QRect(1920, 0, 1280, 984);
        QTest::newRow("small") << QRect(0, 0, 1024, 740);
    }
    void trafficWindowNeverCoversTheConsole()
    {
        QFETCH(QRect, available);
        // The frame's size and not the client area's, because title bar and borders take up screen
        // too and would otherwise overlap.
        const QSize console = m_dialog->frameGeometry().size();
        const QSize traffic(900, 520);
        // The console where it opens: in the middle of the screen.
        const QRect centred(available.center() - QPoint(console.width() / 2, console.height() / 2), console);
        // Works on rectangles alone, so no window is moved and screens of sizes that are not
        // present can be tried.
        const TrafficPlaces places = PlaceBeside(available, centred, traffic);
        QVERIFY2(!places.console.intersects(places.traffic), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                            .arg(places.traffic.x())
                                                                            .arg(places.traffic.y())
                                                                            .arg(places.traffic.width())
                                                                            .arg(places.traffic.height())));
        QVERIFY(available.contains(places.console));
        QVERIFY(available.contains(places.traffic));
        // The console may be moved but not resized; it is the traffic window that gives way when
        // space is short.
        QCOMPARE(places.console.size(), console);
        // Shrinking has a limit: whichever way the window was fitted in, it keeps 360 pixels of
        // width or 200 of height, so it stays usable.
        QVERIFY(places.traffic.width() >= 360 || places.traffic.height() >= 200);
    }

    void opensWithDefaultTextsAndFocus()
    {
        QCOMPARE(m_dialog->windowTitle(), QStringLiteral("velmora"));
        QCOMPARE(control<QLineEdit>("IDC_CMD_EDIT")->text(), QStringLiteral("MCU+"));
        QCOMPARE(m_dialog->logText(), heading);
        // The log text keeps \r\n as received, while the widget holds lines as blocks and gives
        // them back joined with a single \n. The two are therefore compared with different strings
        // throughout.
        QCOMPARE(control<QPlainTextEdit>("IDC_LOG_EDIT")->toPlainText(), QStringLiteral("接收指令:\n"));
        QVERIFY(control<QPlainTextEdit>("IDC_LOG_EDIT")->isReadOnly());
        QVERIFY(control<QLabel>("IDC_STATUS")->text().isEmpty());
        QVERIFY(control<QLineEdit>("IDC_HEX_INPUT")->text().isEmpty());
        QVERIFY(control<QLineEdit>("IDC_HEX_OUTPUT")->text().isEmpty());
        QVERIFY(control<QLineEdit>("IDC_HEX_OUTPUT")->isReadOnly());
        // init has removed the stored address, so what stands here is the built-in default.
        QVERIFY(!control<QLineEdit>("IDC_IP_EDIT")->text().isEmpty());
        QVERIFY(control<QPushButton>("IDC_HEX2ASCII")->isDefault());
        QCOMPARE(QApplication::focusWidget(), control<QPushButton>("IDC_HEX2ASCII"));
    }

    void showsFramesAtAPersonsPaceAndReportsEach()
    {
        // A dialog of its own, because init has already switched off the pause and the stream on
        // m_dialog.
        CvelmoraDlg dialog;
        QCOMPARE(dialog.reassembler().displayPause(), FrameReassembler::DISPLAY_PAUSE);
        QCOMPARE(dialog.reassembler().diagnosticStream(), stdout);
    }

    void tabVisitsControlsInTemplateOrder()
    {
        // The focus starts on IDC_HEX2ASCII, so that name comes last: ten Tabs go once round the
        // dialog and back to the start. The log is one of the stops; a text edit that accepted
        // typing would swallow the Tab instead.
        const char* order[] = {"IDC_ASCII2HEX", "IDC_CMD_EDIT",  "IDC_SEND",       "IDC_LOG_EDIT", "IDC_CONNECT",
                               "IDC_IP_EDIT",   "IDC_HEX_INPUT", "IDC_HEX_OUTPUT", "IDC_CLEAR",    "IDC_HEX2ASCII"};
        for (const char* name : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(name));
        }
    }

    void controlsCanBeFoundAndAnnounced()
    {
        // These fields show no caption of their own, so a screen reader needs a name that was set
        // explicitly.
        for (const char* name : {"IDC_IP_EDIT", "IDC_CMD_EDIT", "IDC_LOG_EDIT", "IDC_HEX_INPUT", "IDC_HEX_OUTPUT"})
            QVERIFY2(!control<QWidget>(name)->accessibleName().isEmpty(), name);
        // Buttons and labels are heard by what they show.
        for (const char* name :
             {"IDC_HEX2ASCII", "IDC_ASCII2HEX", "IDC_SEND", "IDC_CONNECT", "IDC_CLEAR", "IDC_STATUS"})
            QVERIFY2(control<QWidget>(name)->accessibleName().isEmpty(), name);
        // Each label leads to the field it names.
        QHash<QString, QWidget*> buddies;
        // The captions share one object name, so they are told apart by their text. A caption that
        // is missing from the map gives a null buddy, which fails the comparison.
        for (QLabel* label : m_dialog->findChildren<QLabel*>(QStringLiteral("IDC_STATIC")))
            buddies.insert(label->text(), label->buddy());
        QCOMPARE(buddies.value(QStringLiteral("Device IP:")), control<QWidget>("IDC_IP_EDIT"));
        QCOMPARE(buddies.value(QStringLiteral("16进制翻译")), control<QWidget>("IDC_HEX_INPUT"));

        typeInto("IDC_IP_EDIT", QString::fromStdString(Loopback("127.0.2.1"))); // nothing listens there
        pressConnect();
        // Asks the accessibility layer itself, as a screen reader would: with no explicit name set
        // it must fall back on the text shown, and so follow the status as it changes.
        QAccessibleInterface* status = QAccessible::queryAccessibleInterface(control<QLabel>("IDC_STATUS"));
        QVERIFY(status != nullptr);
        QCOMPARE(status->text(QAccessible::Name), QStringLiteral("连接失败"));
        // Plain "Send", without the ampersand that marks the letter for Alt.
        QCOMPARE(QAccessible::queryAccessibleInterface(control<QPushButton>("IDC_SEND"))->text(QAccessible::Name),
                 QStringLiteral("Send"));
    }

    void sendBeforeConnectShowsTheFailureMessage()
    {
        ModalWatcher watcher;
        // Does not return until the watcher has closed the box, which is why the check that
        // follows needs no wait.
        click("IDC_SEND");
        QVERIFY(watcher.seen().appeared);
        QCOMPARE(watcher.seen().text, QStringLiteral("发送指令失败，请检查是否连接"));
        QCOMPARE(watcher.seen().title, QStringLiteral("console_tests")); // the executable's name
        QCOMPARE(watcher.icon(), QMessageBox::NoIcon);
        QCOMPARE(watcher.buttons(), QMessageBox::StandardButtons(QMessageBox::Ok));
        // A failed send leaves the command in place, so it can be sent again after connecting.
        QCOMPARE(control<QLineEdit>("IDC_CMD_EDIT")->text(), QStringLiteral("MCU+"));
    }

    void connectReportsFailureThenSuccess()
    {
        // The failure comes first so that the success afterwards has to replace an old result and
        // not just fill an empty label.
        typeInto("IDC_IP_EDIT", QString::fromStdString(Loopback("127.0.2.2"))); // nothing listens there
        pressConnect();
        QCOMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接失败"));

        FakeDevice device(Loopback("127.0.2.3"));
        connectTo(device);
    }

    void enterInTheAddressFieldConnects()
    {
        FakeDevice device(Loopback("127.0.2.90"));
        QVERIFY(device.listening());
        // Something for the converter to work on: had Enter pressed Hex2Ascii, the output would
        // read "A", so the empty output checked at the end proves that it did not.
        typeInto("IDC_HEX_INPUT", QStringLiteral("41"));
        typeInto("IDC_IP_EDIT", QString::fromStdString(device.address()));
        QTest::keyClick(control<QLineEdit>("IDC_IP_EDIT"), Qt::Key_Return);
        QTRY_COMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接成功"));
        QVERIFY(device.accept());
        // Hex2Ascii, the default button, was not pressed.
        QCOMPARE(control<QLineEdit>("IDC_HEX_OUTPUT")->text(), QString());
    }

    void altAndALetterReachesEveryButtonAndField()
    {
        QTest::keyClick(m_dialog.get(), Qt::Key_M, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), control<QLineEdit>("IDC_CMD_EDIT"));
        // setText leaves the focus alone, so the focus checks show what the shortcuts did and
        // nothing else.
        control<QLineEdit>("IDC_HEX_INPUT")->setText(QStringLiteral("4142"));
        QTest::keyClick(m_dialog.get(), Qt::Key_T, Qt::AltModifier);
        // A button reached by its shortcut is clicked through a short animation, so its result
        // comes a moment after the key and has to be waited for.
        QTRY_COMPARE(control<QLineEdit>("IDC_HEX_OUTPUT")->text(), QStringLiteral("AB"));
        QTest::keyClick(m_dialog.get(), Qt::Key_D, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), control<QLineEdit>("IDC_IP_EDIT"));

        FakeDevice device(Loopback("127.0.2.91"));
        QVERIFY(device.listening());
        control<QLineEdit>("IDC_IP_EDIT")->setText(QString::fromStdString(Loopback("127.0.2.91")));
        QTest::keyClick(m_dialog.get(), Qt::Key_C, Qt::AltModifier);
        QTRY_COMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接成功"));
        QVERIFY(device.accept());
        QTest::keyClick(m_dialog.get(), Qt::Key_S, Qt::AltModifier);
        QCOMPARE(device.receive(24), frameOf("MCU+"));
    }

    void menuBarHoldsEveryEntryOfTheWindowMenu()
    {
        auto* bar = m_dialog->findChild<QMenuBar*>(QStringLiteral("menuBar"));
        QVERIFY(bar != nullptr);
        QStringList menus;
        QStringList entries;
        for (QAction* menu : bar->actions()) {
            menus << menu->text();
            // Flattens the menus into "text|shortcut" strings, so one lookup checks both; an entry
            // without a shortcut ends in the bar.
            for (QAction* entry : menu->menu()->actions()) {
                if (!entry->isSeparator())
                    entries << entry->text() + QLatin1Char('|') + entry->shortcut().toString();
            }
        }
        QCOMPARE(menus, (QStringList{"文件(&F)", "视图(&V)", "指令格式(&O)", "帮助(&H)"}));
        for (const QString& wanted : {QStringLiteral("通信记录(&T)...|Ctrl+T"), QStringLiteral("命令集(&K)...|Ctrl+K"),
                                      QStringLiteral("16进制字节(&H)|"), QStringLiteral("关于 velmora(&A)...|"),
                                      QStringLiteral("按键(&K)...|")})
            QVERIFY2(entries.contains(wanted), qPrintable(entries.join(QStringLiteral(" ; "))));
        // The bar sits above the template's controls, which keep their places below it.
        QVERIFY(control<QLineEdit>("IDC_IP_EDIT")->geometry().top() >= bar->geometry().bottom());
        // Choosing a format from the bar is choosing it from the window menu.
        for (QAction* entry : bar->actions().at(2)->menu()->actions()) {
            if (entry->text() == QStringLiteral("原始字节，无帧头(&R)"))
                entry->trigger();
        }
        QCOMPARE(m_dialog->model().commandMode(), CommandMode::Raw);
    }

    void ctrlKAndCtrlTOpenTheirWindowsWhereverTheFocusIs()
    {
        auto* command = control<QLineEdit>("IDC_CMD_EDIT");
        command->setFocus();
        command->setText(QStringLiteral("MCU+ and more"));
        // Placed after "MCU+", so that a line edit handling Ctrl+K itself would cut the text to
        // those four characters and the loss would show.
        command->setCursorPosition(4);
        QTest::keyClick(command, Qt::Key_K, Qt::ControlModifier);
        // Looked up after the key press, so the test also holds if the window is first created on
        // demand.
        auto* commands = m_dialog->findChild<QWidget*>(QStringLiteral("commandSetWindow"));
        QVERIFY(commands != nullptr);
        QTRY_VERIFY(commands->isVisible());
        // The field kept its text: Ctrl+K went to the window, not to "delete to the end of the line".
        QCOMPARE(command->text(), QStringLiteral("MCU+ and more"));
        // Sent to the command field again, although another window has opened in between.
        QTest::keyClick(command, Qt::Key_T, Qt::ControlModifier);
        auto* traffic = m_dialog->findChild<QWidget*>(QStringLiteral("trafficWindow"));
        QVERIFY(traffic != nullptr);
        QTRY_VERIFY(traffic->isVisible());
    }

    void overlongAddressFailsWithoutContactingAnyone()
    {
        // Listens on the very address that is typed with trailing spaces. If the console trimmed
        // or cut the text and connected anyway, this device would see it.
        FakeDevice device(Loopback("127.0.2.4"));
        typeInto("IDC_IP_EDIT",
                 QString::fromStdString(Loopback("127.0.2.4")) + QString(55, QLatin1Char(' '))); // 64 bytes
        pressConnect();
        QCOMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接失败"));
        QVERIFY(!device.accept(std::chrono::milliseconds(200)));
    }

    void sendPutsTheCommandFrameOnTheWire()
    {
        FakeDevice device(Loopback("127.0.2.5"));
        connectTo(device);
        ModalWatcher watcher;
        click("IDC_SEND");
        // The expected frame is spelled out here and not built with frameOf, so the check does not
        // depend on that helper: 20 bytes of header, then M, C, U and +.
        const Bytes mcu{0x18, 0x96, 0x18, 0x20, 0x04, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00,
                        0,    0,    0,    0,    0,    0,    0,    0,    0x4D, 0x43, 0x55, 0x2B};
        QCOMPARE(device.receive(24), mcu);

        control<QLineEdit>("IDC_CMD_EDIT")->clear();
        click("IDC_SEND");
        // An empty command is still sent, as a bare header of 20 bytes, and raises no message.
        QCOMPARE(device.receive(20), frameOf(""));
        QVERIFY(!watcher.seen().appeared);
        QVERIFY(m_dialog->logText() == heading); // nothing is logged for a sent command
    }

    void overlongCommandIsRefusedWithTheLimit()
    {
        FakeDevice device(Loopback("127.0.2.6"));
        connectTo(device);
        // 1359 three-byte characters: 4077 bytes, one more than a frame carries.
        control<QLineEdit>("IDC_CMD_EDIT")->setMaxLength(100000);
        control<QLineEdit>("IDC_CMD_EDIT")->setText(QString(1359, QChar(0x4E2D)));
        ModalWatcher watcher;
        click("IDC_SEND");
        // The message names both the limit and the size, counted in bytes of UTF-8 and not in
        // characters: 1359 × 3 = 4077 against 4076.
        QVERIFY(watcher.seen().appeared);
        QVERIFY(watcher.seen().text.contains(QStringLiteral("4076")));
        QVERIFY(watcher.seen().text.contains(QStringLiteral("4077")));
        // Refused as a whole: no shortened frame goes out either.
        QVERIFY(device.quiet(std::chrono::milliseconds(100)));

        // Exactly at the limit: 4076 bytes of payload and 20 of header make a frame of 4096, which
        // must pass.
        control<QLineEdit>("IDC_CMD_EDIT")->setText(QString(4076, QLatin1Char('a')));
        // The first watcher stopped when it caught its box, so a fresh one is needed to notice
        // another.
        ModalWatcher none;
        click("IDC_SEND");
        QVERIFY(!none.seen().appeared);
        QCOMPARE(device.receive(4096).size(), std::size_t{4096});
    }

    void receivedFramesAppendInOrderWithoutSeparator()
    {
        FakeDevice device(Loopback("127.0.2.7"));
        connectTo(device);
        // Two frames in one write, so the receiver has to split the stream by the frames' own
        // lengths and not by how the data arrives.
        QVERIFY(device.send(concat({frameOf("one\r\n"), frameOf("第二")})));
        QVERIFY(device.send(frameOf("three")));
        QTRY_COMPARE(m_dialog->logText(), heading + QStringLiteral("one\r\n第二three"));
        QCOMPARE(control<QPlainTextEdit>("IDC_LOG_EDIT")->toPlainText(), QStringLiteral("接收指令:\none\n第二three"));
    }

    // The lines the log shows on screen, top to bottom.
    QStringList visibleLogLines()
    {
        // Although it stands among the private slots, Qt Test does not run this as a test, since
        // it returns a value.
        auto* log = control<QPlainTextEdit>("IDC_LOG_EDIT");
        QStringList lines;
        // Probes down the left edge each 3 pixels, less than the height of a line, so no line is
        // stepped over. Hits on the same line are merged, which would also merge neighbours with
        // equal text; the lines used in these tests differ.
        for (int y = 2; y < log->viewport()->height(); y += 3) {
            const QString line = log->cursorForPosition(QPoint(4, y)).block().text();
            if (lines.isEmpty() || lines.last() != line)
                lines << line;
        }
        return lines;
    }

    void logKeepsTheNewestReplyInViewUntilTheUserScrollsUp()
    {
        FakeDevice device(Loopback("127.0.2.92"));
        connectTo(device);
        Bytes replies;
        for (int i = 0; i < 60; ++i)
            replies = concat({replies, frameOf("reply " + std::to_string(i) + "\r\n")});
        // Sixty lines are far more than the view holds, so the newest and the oldest cannot both
        // be on screen.
        QVERIFY(device.send(replies));
        QTRY_VERIFY(m_dialog->logText().endsWith(QStringLiteral("reply 59\r\n")));
        QTRY_VERIFY2(visibleLogLines().contains(QStringLiteral("reply 59")), qPrintable(visibleLogLines().join('|')));
        // List entries are compared whole, so "reply 0" is not found inside "reply 10" or "reply
        // 50".
        QVERIFY(!visibleLogLines().contains(QStringLiteral("reply 0")));

        // Scrolled up, the view stays where the user put it while more arrives.
        QScrollBar* scroll = control<QPlainTextEdit>("IDC_LOG_EDIT")->verticalScrollBar();
        scroll->setValue(0);
        QVERIFY(device.send(frameOf("reply 60\r\n")));
        QTRY_VERIFY(m_dialog->logText().endsWith(QStringLiteral("reply 60\r\n")));
        // The wait above has made sure that the new text is in the log, so a view that jumped to
        // the end would show here.
        QCOMPARE(scroll->value(), 0);
        QVERIFY(visibleLogLines().contains(QStringLiteral("接收指令:")));
        // Back at the bottom, it follows again.
        scroll->setValue(scroll->maximum());
        QVERIFY(device.send(frameOf("reply 61\r\n")));
        QTRY_VERIFY(visibleLogLines().contains(QStringLiteral("reply 61")));
    }

    void clearKeepsTheHeadingAndLaterFramesFollowIt()
    {
        FakeDevice device(Loopback("127.0.2.8"));
        connectTo(device);
        QVERIFY(device.send(frameOf("before")));
        QTRY_COMPARE(m_dialog->logText(), heading + QStringLiteral("before"));
        // Clear takes effect within the click; what comes next appends to the bare heading.
        click("IDC_CLEAR");
        QCOMPARE(m_dialog->logText(), heading);
        QVERIFY(device.send(frameOf("after")));
        QTRY_COMPARE(m_dialog->logText(), heading + QStringLiteral("after"));
    }

    void fullLogDropsOldestTextAndKeepsNewFrames()
    {
        FakeDevice device(Loopback("127.0.2.9"));
        connectTo(device);
        // Five blocks of 1000 characters, a to e, so that the log has to overflow.
        for (int i = 0; i < 5; ++i)
            QVERIFY(device.send(frameOf(std::string(1000, static_cast<char>('a' + i)))));
        QVERIFY(device.send(frameOf("newest")));
        QTRY_VERIFY(m_dialog->logText().endsWith(QStringLiteral("newest")));
        QVERIFY(m_dialog->logText().startsWith(heading));
        // The heading is 7 characters, the blocks 5000 and "newest" 6, which makes 5013. The log
        // holds 4095, so 918 of the oldest letters go, taken from behind the heading. An exact
        // size shows that no more was dropped than needed.
        QCOMPARE(m_dialog->logText().size(), qsizetype{4095});
    }

    void reconnectReplacesTheConnection()
    {
        FakeDevice device(Loopback("127.0.2.10"));
        connectTo(device);
        pressConnect();
        QCOMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接成功"));
        // The order matters: the device must see the first connection end before it accepts the
        // second, and the command below must then arrive on the new one.
        QVERIFY(device.sawClose());
        QVERIFY(device.accept());
        click("IDC_SEND");
        QCOMPARE(device.receive(24), frameOf("MCU+"));
    }

    void closingWithALiveConnectionEndsPromptly()
    {
        FakeDevice device(Loopback("127.0.2.11"));
        connectTo(device);
        QTest::qWait(50); // the receive thread sits in its idle wait
        QElapsedTimer timer;
        timer.start();
        // The time covers both closing the dialog and destroying it, where the receive thread has
        // to be stopped. A thread that slept through its wait would push it over the limit.
        m_dialog->reject();
        m_dialog.reset();
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(device.sawClose());
    }

    void hexButtonsConvertBothWaysAndTouchNothingElse()
    {
        FakeDevice device(Loopback("127.0.2.12"));
        connectTo(device);
        typeInto("IDC_HEX_INPUT", QStringLiteral("4142 43"));
        click("IDC_HEX2ASCII");
        // Conversion ends at the first space: 41 and 42 give "AB", and the 43 after it is ignored.
        QCOMPARE(control<QLineEdit>("IDC_HEX_OUTPUT")->text(), QStringLiteral("AB"));
        typeInto("IDC_HEX_INPUT", QStringLiteral("4:4?"));
        click("IDC_HEX2ASCII");
        // Characters past 9 count on from the digit 0: the colon is 10 and the question mark 15.
        // So "4:" is 4 × 16 + 10 = 74, the letter J, and "4?" is 79, the letter O.
        QCOMPARE(control<QLineEdit>("IDC_HEX_OUTPUT")->text(), QStringLiteral("JO"));
        typeInto("IDC_HEX_INPUT", QStringLiteral("AB"));
        click("IDC_ASCII2HEX");
        QCOMPARE(control<QLineEdit>("IDC_HEX_OUTPUT")->text(), QStringLiteral("4142"));
        control<QLineEdit>("IDC_HEX_INPUT")->clear();
        click("IDC_ASCII2HEX");
        // Empty input clears the old result instead of leaving it there.
        QVERIFY(control<QLineEdit>("IDC_HEX_OUTPUT")->text().isEmpty());

        QCOMPARE(m_dialog->logText(), heading);
        // The converter works locally, even while a device is connected.
        QVERIFY(device.quiet(std::chrono::milliseconds(100)));
        QCOMPARE(control<QLineEdit>("IDC_HEX_INPUT")->text(), QString());
    }

    void enterInTheConverterFieldPressesHex2Ascii()
    {
        FakeDevice device(Loopback("127.0.2.13"));
        connectTo(device);
        typeInto("IDC_HEX_INPUT", QStringLiteral("6162"));
        QTest::keyClick(control<QLineEdit>("IDC_HEX_INPUT"), Qt::Key_Return);
        QCOMPARE(control<QLineEdit>("IDC_HEX_OUTPUT")->text(), QStringLiteral("ab"));
        // Enter in a dialog can also accept and close it; here it must do no more than press the
        // default button.
        QVERIFY(m_dialog->isVisible());
        QVERIFY(device.quiet(std::chrono::milliseconds(100)));
    }

    void enterInTheCommandFieldSendsIt_data()
    {
        QTest::addColumn<int>("key");
        // The two keys have different codes, so a handler that knows just one of them would pass
        // the first row and fail the second.
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    }
    void enterInTheCommandFieldSendsIt()
    {
        QFETCH(int, key);
        FakeDevice device(Loopback("127.0.2.14"));
        connectTo(device);
        typeInto("IDC_HEX_INPUT", QStringLiteral("6162"));
        control<QLineEdit>("IDC_CMD_EDIT")->setText(QStringLiteral("status 你好")); // keyClicks types ASCII only
        ModalWatcher watcher;
        QTest::keyClick(control<QLineEdit>("IDC_CMD_EDIT"), Qt::Key(key));
        // "status " is 7 bytes and the two Chinese characters take 3 bytes each in UTF-8, so 13 of
        // payload and 20 of header make 33.
        QCOMPARE(device.receive(33), frameOf("status 你好"));
        QVERIFY(device.quiet(std::chrono::milliseconds(100))); // one frame, once
        QVERIFY(!watcher.seen().appeared);
        QVERIFY(control<QLineEdit>("IDC_HEX_OUTPUT")->text().isEmpty()); // Hex2Ascii was not pressed
        QCOMPARE(control<QLineEdit>("IDC_CMD_EDIT")->text(), QStringLiteral("status 你好"));
    }

    void upAndDownWalkTheCommandsSent()
    {
        FakeDevice device(Loopback("127.0.2.15"));
        connectTo(device);
        auto* command = control<QLineEdit>("IDC_CMD_EDIT");
        // Four sends but three entries in the history, because a command equal to the one before
        // it is not stored again.
        for (const char* sent : {"first", "second", "second", "third"}) {
            typeInto("IDC_CMD_EDIT", QString::fromLatin1(sent));
            QTest::keyClick(command, Qt::Key_Return);
        }
        typeInto("IDC_CMD_EDIT", QStringLiteral("draft"));
        // Presses one key and returns what the field shows, so each step of the walk is one
        // comparison.
        const auto press = [command](Qt::Key key) {
            QTest::keyClick(command, key);
            return command->text();
        };
        // Leaving the unsent text with Up has to put it aside, since the last Down must bring it
        // back.
        QCOMPARE(press(Qt::Key_Up), QStringLiteral("third"));
        QCOMPARE(press(Qt::Key_Up), QStringLiteral("second")); // the repeat is kept once
        QCOMPARE(press(Qt::Key_Up), QStringLiteral("first"));
        QCOMPARE(press(Qt::Key_Up), QStringLiteral("first")); // nothing older
        QCOMPARE(press(Qt::Key_Down), QStringLiteral("second"));
        QCOMPARE(press(Qt::Key_Down), QStringLiteral("third"));
        QCOMPARE(press(Qt::Key_Down), QStringLiteral("draft")); // what was being typed
        QCOMPARE(press(Qt::Key_Down), QStringLiteral("draft"));

        // A recalled command can be edited and sent; it becomes the newest.
        press(Qt::Key_Up);
        // Added to the recalled "third". Sending makes "third!" a new entry and leaves "third"
        // behind it unchanged, and the next Up starts from the newest again.
        QTest::keyClicks(command, QStringLiteral("!"));
        QTest::keyClick(command, Qt::Key_Return);
        QCOMPARE(press(Qt::Key_Up), QStringLiteral("third!"));
        QCOMPARE(press(Qt::Key_Up), QStringLiteral("third"));
    }

    void windowAnswersWhileAConnectAttemptRuns()
    {
        SilentDevice device(Loopback("127.0.2.16"));
        QVERIFY(device.ready());
        FakeDevice earlier(Loopback("127.0.2.17"));
        // A connection that works, so the test can see the old one close and its result stay on
        // the label while the new attempt runs.
        connectTo(earlier);
        m_dialog->link().connectTimeoutMilliseconds = 1500; // three waits of half a second

        typeInto("IDC_IP_EDIT", QString::fromStdString(Loopback("127.0.2.16")));
        // Not pressConnect, which would wait for the attempt to end, when the point is what
        // happens before that.
        click("IDC_CONNECT");
        QVERIFY(m_dialog->connecting());
        QVERIFY(!control<QPushButton>("IDC_CONNECT")->isEnabled());
        QVERIFY(earlier.sawClose());                                                 // the old connection went first
        QCOMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接成功")); // the last result, still

        // Timers fire, the converters and Clear work, Send fails as without a connection.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(10);
        QTest::qWait(300);
        // About 30 ticks fit into 300 ms; asking for 10 leaves room for a busy machine, while a
        // blocked event loop would give close to none.
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
        typeInto("IDC_HEX_INPUT", QStringLiteral("4142"));
        click("IDC_HEX2ASCII");
        QCOMPARE(control<QLineEdit>("IDC_HEX_OUTPUT")->text(), QStringLiteral("AB"));
        click("IDC_CLEAR");
        ModalWatcher watcher;
        click("IDC_SEND");
        QVERIFY(watcher.seen().appeared);
        QCOMPARE(watcher.seen().text, QStringLiteral("发送指令失败，请检查是否连接"));
        // Shows that the steps above really ran during the attempt and not after it.
        QVERIFY(m_dialog->connecting());

        QTRY_VERIFY_WITH_TIMEOUT(control<QPushButton>("IDC_CONNECT")->isEnabled(), 10000);
        QCOMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接失败"));
    }

    void windowAnswersWhileASendWaitsForADeviceThatStopsReading()
    {
        FakeDevice device(Loopback("127.0.2.25")); // never reads
        connectTo(device);
        // Set low so that a send which cannot proceed gives up within the time this test waits.
        m_dialog->link().sendTimeout = 1;
        m_dialog->link().sendRetryWait = 1;
        control<QLineEdit>("IDC_CMD_EDIT")->setMaxLength(100000);
        // The largest payload fills the buffers quickest: 2000 frames of 4096 bytes are about 8
        // MB. The loop ends sooner if the failure message appears.
        control<QLineEdit>("IDC_CMD_EDIT")->setText(QString(4076, QLatin1Char('s')));
        // The socket buffers take a few megabytes; after that every send waits. No press may.
        ModalWatcher watcher;
        qint64 slowest = 0;
        for (int i = 0; i < 2000 && !watcher.seen().appeared; ++i) {
            QElapsedTimer timer;
            timer.start();
            click("IDC_SEND");
            // The worst single press counts, since an average would hide one that blocked.
            slowest = std::max(slowest, timer.elapsed());
        }
        QVERIFY2(slowest < 100, qPrintable(QString::number(slowest)));
        // A click is answered at once while the sends wait.
        QElapsedTimer timer;
        timer.start();
        click("IDC_CLEAR");
        QVERIFY2(timer.elapsed() < 100, qPrintable(QString::number(timer.elapsed())));
        // The send that fails still says so.
        QTRY_VERIFY_WITH_TIMEOUT(watcher.seen().appeared, 20000);
        QCOMPARE(watcher.seen().text, QStringLiteral("发送指令失败，请检查是否连接"));
    }

    void statusShowsTheHangUpAtOnce()
    {
        FakeDevice device(Loopback("127.0.2.28"));
        connectTo(device);
        device.closeConnection();
        // The short limit is the point of this check: the hang-up has to be noticed by itself,
        // without a command being sent first.
        QTRY_COMPARE_WITH_TIMEOUT(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接已断开"), 100);
        QCOMPARE(control<QLabel>("IDC_STATUS")->toolTip(), QStringLiteral("connection closed by the device"));
    }

    void failedConnectGivesItsReasonAsTheStatusTooltip()
    {
        typeInto("IDC_IP_EDIT", QString::fromStdString(Loopback("127.0.2.26"))); // nothing listens there
        pressConnect();
        QCOMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接失败"));
        // The wording holds errno 111, which is Linux's number for a refused connection, so this
        // text is tied to that platform.
        QCOMPARE(control<QLabel>("IDC_STATUS")->toolTip(), QStringLiteral("connection refused (errno 111)"));
        FakeDevice device(Loopback("127.0.2.27"));
        connectTo(device);
        // A success must also clear the old reason, or the tooltip would contradict the label.
        QCOMPARE(control<QLabel>("IDC_STATUS")->toolTip(), QString());
    }

    void connectPressedFromTheKeyboardKeepsTheFocus()
    {
        FakeDevice device(Loopback("127.0.2.24"));
        typeInto("IDC_IP_EDIT", QString::fromStdString(device.address()));
        auto* connectButton = control<QPushButton>("IDC_CONNECT");
        connectButton->setFocus();
        QTest::keyClick(connectButton, Qt::Key_Space);
        QTRY_VERIFY(!m_dialog->connecting());
        QTRY_COMPARE(control<QLabel>("IDC_STATUS")->text(), QStringLiteral("连接成功"));
        // The button is disabled while the attempt runs, and Qt takes the focus from a disabled
        // widget, so the console has to hand it back afterwards.
        QCOMPARE(QApplication::focusWidget(), connectButton);
    }

    void closingDuringAConnectAttemptReturnsPromptly()
    {
        SilentDevice device(Loopback("127.0.2.18"));
        QVERIFY(device.ready());
        typeInto("IDC_IP_EDIT", QString::fromStdString(Loopback("127.0.2.18")));
        click("IDC_CONNECT");
        QVERIFY(m_dialog->connecting());
        // Gives the attempt time to get under way, so the shutdown has to interrupt it and not
        // merely cancel its start.
        QTest::qWait(50);
        QElapsedTimer timer;
        timer.start();
        m_dialog->reject();
        m_dialog.reset(); // the attempt would run for 15 s
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
    }

    void closingInTheMiddleOfABurstReturnsPromptly()
    {
        FakeDevice device(Loopback("127.0.2.19"));
        // Puts back the pause that init removed; without it the whole burst would be shown at once
        // and there would be nothing to interrupt.
        m_dialog->reassembler().setDisplayPause(FrameReassembler::DISPLAY_PAUSE);
        connectTo(device);
        Bytes burst;
        for (int i = 0; i < 97; ++i)
            burst = concat({burst, frameOf("x")});
        QVERIFY(device.send(burst));
        // The first frame is on screen, so the other 96 are still waiting for their turn when the
        // dialog is destroyed.
        QTRY_VERIFY(m_dialog->logText().endsWith(QLatin1Char('x')));
        QElapsedTimer timer;
        timer.start();
        // Destroyed without reject, so the destructor has to stop the display by itself.
        m_dialog.reset(); // showing the rest would take 9.6 s
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(device.sawClose());
    }

    void addressFromTheCommandLineFillsTheField()
    {
        const ConsoleCommandLine line = ParseConsoleCommandLine(
            {QStringLiteral("velmora"), QStringLiteral("--address"), QString::fromStdString(Loopback("127.0.2.20"))});
        QVERIFY(line.run);
        m_dialog.reset();
        CvelmoraDlg dialog;
        dialog.setAddress(line.options.address);
        QCOMPARE(dialog.findChild<QLineEdit*>(QStringLiteral("IDC_IP_EDIT"))->text(),
                 QString::fromStdString(Loopback("127.0.2.20")));
        // Filling in an address does not connect; that is left to the user.
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("IDC_STATUS"))->text(), QString()); // not connected
    }

    void commandLineIsReadLikeOtherTools_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("run");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("outputHas");
        QTest::addColumn<QString>("errorHas");
        // The columns hold the result in order: whether to start, the exit code, the address, and
        // a piece of text expected on output and on error. Help and version end with 0 and print
        // to output, wrong use ends with 2 and prints to error.
        QTest::newRow("nothing") << QStringList{} << true << 0 << QString() << QString() << QString();
        QTest::newRow("address") << QStringList{"--address", QString::fromStdString(Loopback("127.0.2.21"))} << true
                                 << 0 << QString::fromStdString(Loopback("127.0.2.21")) << QString() << QString();
        QTest::newRow("address=") << QStringList{QString::fromStdString(Loopback("--address=127.0.2.22"))} << true << 0
                                  << QString::fromStdString(Loopback("127.0.2.22")) << QString() << QString();
        QTest::newRow("Qt's own options pass")
            << QStringList{"-platform", "offscreen", "-reverse"} << true << 0 << QString() << QString() << QString();
        QTest::newRow("help") << QStringList{"--help"} << false << 0 << QString() << "--address <ADDRESS>" << QString();
        QTest::newRow("-h") << QStringList{"-h"} << false << 0 << QString() << "Usage: velmora" << QString();
        QTest::newRow("version") << QStringList{"--version"} << false << 0 << QString() << "velmora 1.0.0.1"
                                 << QString();
        QTest::newRow("unknown") << QStringList{"--bogus"} << false << 2 << QString() << QString() << "'bogus'";
        QTest::newRow("missing value") << QStringList{"--address"} << false << 2 << QString() << QString() << "address";
        QTest::newRow("stray argument") << QStringList{QString::fromStdString(Loopback("127.0.2.23"))} << false << 2
                                        << QString() << QString() << QString::fromStdString(Loopback("'127.0.2.23'"));
    }
    void commandLineIsReadLikeOtherTools()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, run);
        QFETCH(int, exitCode);
        QFETCH(QString, address);
        QFETCH(QString, outputHas);
        QFETCH(QString, errorHas);
        // The first argument is the program's own path, as in main, and must be skipped by the
        // parser.
        arguments.prepend(QStringLiteral("/usr/bin/velmora"));
        const ConsoleCommandLine line = ParseConsoleCommandLine(arguments);
        QCOMPARE(line.run, run);
        QCOMPARE(line.exitCode, exitCode);
        QCOMPARE(line.options.address, address);
        // A row without an expected text passes here whatever was printed; for errors the last
        // check closes that gap by demanding that there is one exactly when the row expects it.
        QVERIFY2(line.output.contains(outputHas), qPrintable(line.output));
        QVERIFY2(line.error.contains(errorHas), qPrintable(line.error));
        QCOMPARE(line.error.isEmpty(), errorHas.isEmpty());
    }

    void menuKeyOnAButtonOpensTheWindowMenu()
    {
        auto* menu = m_dialog->findChild<QMenu*>(QStringLiteral("windowMenu"));
        QVERIFY(!menu->isVisible());
        // The desktop turns the context-menu key into this event for the focused control; a button
        // has no menu of its own and passes it on to the dialog.
        auto* button = control<QPushButton>("IDC_HEX2ASCII");
        QCOMPARE(QApplication::focusWidget(), button);
        QContextMenuEvent event(QContextMenuEvent::Keyboard, button->rect().center(),
                                button->mapToGlobal(button->rect().center()));
        // Goes through the application so that an event the button ignores travels up to its
        // parent, which a direct call to a handler would bypass.
        QApplication::sendEvent(button, &event);
        QTRY_VERIFY(menu->isVisible());
        // An open popup takes the input, so it is closed before the test ends.
        menu->hide();
    }

    void windowMenuOpensTheAboutBox()
    {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 100), m_dialog->mapToGlobal(QPoint(5, 100)));
        QApplication::sendEvent(m_dialog.get(), &event);
        auto* menu = m_dialog->findChild<QMenu*>(QStringLiteral("windowMenu"));
        QVERIFY(menu != nullptr);
        QTRY_VERIFY(menu->isVisible());
        const QList<QAction*> actions = menu->actions();
        QVERIFY(actions.size() >= 2);
        // About is set apart at the end: with n entries, the last is About and the one before it a
        // separator.
        QVERIFY(actions.at(actions.size() - 2)->isSeparator());
        QCOMPARE(actions.last()->text(), QStringLiteral("关于 velmora(&A)..."));

        QStringList texts;
        // The labels have to be read inside the handler, because the box is gone by the time
        // trigger returns.
        ModalWatcher escape([&texts](QWidget* about) {
            for (QLabel* label : about->findChildren<QLabel*>())
                texts << label->text();
            QTest::keyClick(about, Qt::Key_Escape);
        });
        actions.last()->trigger();
        // Triggering the action from code does not close the menu as a click would, so it is
        // hidden here before the second box is opened.
        menu->hide();
        QVERIFY(escape.seen().appeared);
        QCOMPARE(escape.seen().title, QStringLiteral("关于 velmora"));
        QVERIFY(texts.contains(QStringLiteral("velmora，1.0 版")));

        ModalWatcher okButton([](QWidget* about) {
            auto* ok = about->findChild<QPushButton*>(QStringLiteral("IDOK"));
            QCOMPARE(ok->text(), QStringLiteral("确定"));
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        // The same box reached by way of the system command, closed this time with its OK button
        // and not with Escape.
        m_dialog->OnSysCommand(0x0010);
        QVERIFY(okButton.seen().appeared);
        // No About box may be left over; the console itself is allowed here, as it can be the
        // active modal window.
        QVERIFY(QApplication::activeModalWidget() == nullptr || QApplication::activeModalWidget() == m_dialog.get());
    }
};

} // namespace

// Supplies main with a QApplication and runs the private slots. The generated moc code is included
// below it because the class is defined in this source and not in a header.
QTEST_MAIN(ConsoleDialogTest)
#include "console_dialog_test.moc"
