// Every text the console's window, its About box and the traffic window show, walked in each language:
// English with --lang en (not one Chinese character), Chinese with --lang zh_CN (every text Chinese but
// names and data), and without --lang the console's own texts exactly as written.

#include "about_dialog.h"
#include "command_set_window.h"
#include "console_dialog.h"
#include "console_strings.h"
#include "dialog_template.h"
#include "traffic_model.h"
#include "traffic_window.h"
#include "translations.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTest>
#include <QTranslator>

#include <cerrno>

namespace {

// The range runs from CJK punctuation (U+3000) through kana to the end of the main ideograph
// block. One such character is enough, so a text mixing Chinese with a name counts as Chinese.
// Fullwidth forms such as U+FF08 lie outside it and don't count alone.
bool hasChinese(const QString& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF; });
}

// Texts that are names or data in every language.
bool languageNeutral(const QString& text)
{
    static const QStringList neutral{QStringLiteral("velmora"), QStringLiteral("MCU+")};
    QString stripped = text;
    stripped.remove(QLatin1Char('&'));
    return stripped.trimmed().isEmpty() || neutral.contains(stripped.trimmed()) ||
           std::none_of(stripped.begin(), stripped.end(), [](QChar c) { return c.isLetter(); });
}

// Gathers texts by widget type from the whole tree below root. A widget type whose text comes from
// a getter not asked here goes unchecked, so a new kind of control needs its own branch.
void collect(QWidget* root, QStringList& texts)
{
    // findChildren leaves out root itself, so its own title and name are taken here.
    texts << root->windowTitle() << root->accessibleName();
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        texts << widget->accessibleName() << widget->toolTip();
        if (auto* label = qobject_cast<QLabel*>(widget))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            texts << button->text();
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            texts << edit->placeholderText();
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        }
        if (auto* menu = qobject_cast<QMenu*>(widget))
            texts << menu->title();
        // Headers come from the model, since the view has no child widgets holding them as text.
        if (auto* table = qobject_cast<QTableView*>(widget)) {
            for (int column = 0; column < table->model()->columnCount(); ++column)
                texts << table->model()->headerData(column, Qt::Horizontal).toString();
        }
    }
    for (QAction* action : root->findChildren<QAction*>())
        texts << action->text() << action->toolTip();
}

// What the traffic window's rows say for every kind of event and failure.
QStringList eventTexts()
{
    QStringList texts;
    SessionRecord record;
    record.connectAttempt("127.0.0.1:8899");
    record.connectResult("127.0.0.1:8899", true);
    record.connectResult("127.0.0.1:8899", false, LinkFailure::fromSystemError(ECONNREFUSED));
    const std::uint8_t junk[] = {1, 2, 3};
    for (DiscardReason reason :
         {DiscardReason::WrongMagic, DiscardReason::BadLength, DiscardReason::BadChecksum, DiscardReason::Truncated}) {
        // A note stands between one discard and the next. Notes are left out of the result below,
        // because their text is the caller's and not a translated one.
        record.bytesDiscarded(junk, reason, EventTime::now());
        record.note("");
    }
    record.bytesSent(junk);
    record.urgentData();
    record.deviceClosed();
    record.deviceClosed(LinkFailure::fromSystemError(ECONNRESET));
    record.connectionStopped();
    for (const SessionEvent& event : record.events()) {
        if (event.kind != EventKind::Note)
            texts << TrafficModel::summary(event);
    }
    // Walks the enum by value, so it relies on the enumerators being contiguous with SystemError
    // last; one added after it would not be reached. Each failure gets a duration, so a text that
    // quotes one is built with a nonzero value.
    for (int error = static_cast<int>(LinkError::None); error <= static_cast<int>(LinkError::SystemError); ++error) {
        LinkFailure failure = LinkFailure::of(static_cast<LinkError>(error));
        failure.milliseconds = 15000;
        texts << TrafficModel::failureText(failure);
    }
    return texts;
}

// Builds the windows anew on each call, so their texts are made under the translators installed at
// that moment. Call useLanguage first.
QStringList everyText()
{
    QStringList texts;
    CvelmoraDlg dialog;
    collect(&dialog, texts);
    // A menu can list actions that are not its children, which collect would miss, so each menu's
    // own action list is read too.
    for (QMenu* menu : dialog.findChildren<QMenu*>()) {
        for (QAction* action : menu->actions())
            texts << action->text();
    }
    CAboutDlg about;
    collect(&about, texts);
    // Declared after the dialog and so destroyed before it, which keeps the record it was given
    // alive for its whole life.
    TrafficWindow traffic(dialog.record());
    collect(&traffic, texts);
    collect(dialog.showCommands(), texts);
    texts << Ui(UiText::LogHeading) << Ui(UiText::Connected) << Ui(UiText::ConnectFailed) << Ui(UiText::Disconnected)
          << Ui(UiText::SendFailed) << Ui(UiText::CommandTooLong) << LoadConsoleString(IDS_ABOUT_MENU)
          << LoadConsoleString(IDS_SOCKET_INIT_FAILED);
    texts << eventTexts();
    texts.removeDuplicates();
    return texts;
}

class LanguageTest : public QObject {
    Q_OBJECT

private:
    // Takes out the translators parented to the application before installing new ones, so
    // languages don't pile up from one test to the next. An empty language stands for a start
    // without --lang.
    static void useLanguage(const QString& language)
    {
        for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
        InstallTranslations(*QCoreApplication::instance(), language);
    }

private slots:
    // Runs after each test, also a failed one, so no test inherits the language of the one before.
    void cleanup() { useLanguage(QString()); }

    void englishEverywhere()
    {
        useLanguage(QStringLiteral("en"));
        const QStringList texts = everyText();
        // These two texts prove that the list was filled and translated; the loop alone would pass
        // on an empty list.
        QVERIFY(texts.contains(QStringLiteral("Connected")));
        QVERIFY(texts.contains(QStringLiteral("About velmora")));
        for (const QString& text : texts)
            QVERIFY2(!hasChinese(text), qPrintable(text));
    }

    void chineseEverywhere()
    {
        useLanguage(QStringLiteral("zh_CN"));
        const QStringList texts = everyText();
        QVERIFY(texts.contains(QStringLiteral("发送")));
        QVERIFY(texts.contains(QStringLiteral("连接成功")));
        for (const QString& text : texts)
            QVERIFY2(hasChinese(text) || languageNeutral(text), qPrintable(text));
    }

    void withoutALanguageTheConsoleKeepsItsTexts()
    {
        // Even on a Chinese system (its translation installed), the console's own window is as written.
        useLanguage(QString());
        InstallTranslations(*QCoreApplication::instance(), QString());
        CvelmoraDlg dialog;
        QCOMPARE(dialog.findChild<QAbstractButton*>(QStringLiteral("IDC_SEND"))->text(), QStringLiteral("Send"));
        // The lower-case "connect" beside "Send" is how the console spells it, and so are the
        // Chinese messages below next to English buttons. None of this is to be evened out.
        QCOMPARE(dialog.findChild<QAbstractButton*>(QStringLiteral("IDC_CONNECT"))->text(), QStringLiteral("connect"));
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("IDC_STATIC"))->text().isEmpty(), false);
        QCOMPARE(Ui(UiText::Connected), QStringLiteral("连接成功"));
        QCOMPARE(Ui(UiText::LogHeading), QStringLiteral("接收指令:\r\n"));
        CAboutDlg about;
        QCOMPARE(about.windowTitle(), QStringLiteral("关于 velmora"));
    }

    void languageArgumentIsFoundBeforeTheParser()
    {
        // Both spellings are accepted, and --help does not hide the language. After "--" the words
        // are no longer options, so "--lang en" there gives an empty result, the same as when no
        // language is named.
        QCOMPARE(LanguageArgument({"velmora", "--lang", "en", "--help"}), QStringLiteral("en"));
        QCOMPARE(LanguageArgument({"velmora", "--lang=zh_CN"}), QStringLiteral("zh_CN"));
        QCOMPARE(LanguageArgument({"velmora", "--", "--lang", "en"}), QString());
        QCOMPARE(LanguageArgument({"velmora", "--help"}), QString());
    }
};

} // namespace

// Supplies the QApplication that widgets need. The moc file is included below because the Q_OBJECT
// class is declared in this source file and not in a header.
QTEST_MAIN(LanguageTest)
#include "language_test.moc"
