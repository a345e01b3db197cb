/*
 * Turns the argument list into a ConsoleCommandLine that tells the caller either to run with
 * options or to write a text and end. A local QCommandLineParser does the reading, and the checks
 * return early in a fixed order: parse errors, stray arguments, help, version. The language value
 * is checked last, so --help --lang fr still gives the help text and exit code 0.
 */
#include "console_options.h"

#include "console_strings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <array>

namespace {

// Set for a parse error, a stray argument and an unsupported language; help and version leave
// exitCode at 0.
constexpr int EXIT_USAGE = 2;

// QApplication's own options, so the parser does not call them unknown; QApplication takes them later.
void addQtOptions(QCommandLineParser& parser)
{
    // The parser must know that these take a value: otherwise, in "-platform offscreen", the
    // second word would count as a positional argument and be refused. The non-empty value name
    // given below is what declares it.
    constexpr std::array withValue{
        "platform",     "platformpluginpath", "platformtheme",   "plugin",       "style",       "stylesheet", "session",
        "display",      "geometry",           "qwindowgeometry", "qwindowtitle", "qwindowicon", "title",      "name",
        "qmljsdebugger"};
    constexpr std::array withoutValue{"reverse", "widgetcount", "nograb", "dograb", "sync"};
    for (const char* name : withValue) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : withoutValue) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

} // namespace

ConsoleCommandLine ParseConsoleCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(Ui(UiText::HelpDescription));
    // Reads -platform as one long name; the parser's default mode would split it into the short
    // options p, l, a and so on.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, Ui(UiText::HelpHelp));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, Ui(UiText::HelpVersion));
    const QCommandLineOption address(QStringLiteral("address"), Ui(UiText::HelpAddress), QStringLiteral("ADDRESS"));
    const QCommandLineOption traffic(QStringLiteral("traffic"), Ui(UiText::HelpTraffic));
    const QCommandLineOption language(QStringLiteral("lang"), Ui(UiText::HelpLanguage), QStringLiteral("LANG"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(address);
    parser.addOption(traffic);
    parser.addOption(language);
    addQtOptions(parser);

    ConsoleCommandLine result;
    const QString program = arguments.isEmpty() ? QStringLiteral("velmora") : arguments.first();
    // parse() hands a failure back to this function, whereas process() would print it and exit the
    // program itself.
    if (!parser.parse(arguments)) {
        result.run = false;
        result.exitCode = EXIT_USAGE;
        result.error =
            QStringLiteral("%1: %2\n%3\n").arg(program, parser.errorText(), Ui(UiText::HelpTry).arg(program));
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.run = false;
        result.exitCode = EXIT_USAGE;
        result.error = QStringLiteral("%1: %2\n")
                           .arg(program, Ui(UiText::HelpUnexpectedArgument).arg(parser.positionalArguments().first()));
        return result;
    }
    if (parser.isSet(help)) {
        result.run = false;
        // The parser names the program after the application object, which need not exist yet.
        QString text = parser.helpText();
        // Replaces the first line up to its line break, which stays, with a usage line built from
        // the program's file name.
        text.replace(0, text.indexOf(QLatin1Char('\n')), UiArgs(UiText::HelpUsage, {QFileInfo(program).fileName()}));
        result.output = text;
        return result;
    }
    if (parser.isSet(version)) {
        result.run = false;
        result.output = QStringLiteral("velmora %1\n").arg(QStringLiteral(VELMORA_VERSION));
        return result;
    }
    result.options.address = parser.value(address);
    result.options.traffic = parser.isSet(traffic);
    result.options.language = parser.value(language);
    // Without --lang the language stays empty and passes. Because isSet() is tested, an explicitly
    // empty value is refused like any other unsupported one.
    if (parser.isSet(language) && result.options.language != QLatin1String("zh_CN") &&
        result.options.language != QLatin1String("en")) {
        result.run = false;
        result.exitCode = EXIT_USAGE;
        result.error =
            QStringLiteral("%1: %2\n").arg(program, Ui(UiText::HelpBadLanguage).arg(result.options.language));
    }
    return result;
}
