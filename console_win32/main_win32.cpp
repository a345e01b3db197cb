// velmora.exe: the console on Windows.

#include "socket_ops.h"
#include "ui_text.h"
#include "wide_text.h"
#include "win32_console.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr const wchar_t* VERSION = L"velmora " VELMORA_VERSION;

// The help, worded from the shared texts: the same options as the Linux console.
std::wstring usage()
{
    const auto line = [](const char* option, UiText text) {
        std::string entry = std::string("  ") + option;
        // Pads the option column to 22 characters, or to two past a longer option: "  --address
        // ADDRESS" is 19 long and gets three spaces.
        entry.resize(std::max<std::size_t>(entry.size() + 2, 22), ' ');
        return entry + UiString(text) + "\n";
    };
    return fromUtf8(UiFormat(UiText::HelpUsage, {"velmora"}) + "\n\n" + UiString(UiText::HelpDescription) + "\n\n" +
                    UiString(UiText::HelpOptions) + "\n" + line("--address ADDRESS", UiText::HelpAddress) +
                    line("--traffic", UiText::HelpTraffic) + line("--lang LANG", UiText::HelpLanguage) +
                    line("--help", UiText::HelpHelp) + line("--version", UiText::HelpVersion));
}

struct Options {
    std::wstring address;
    std::wstring language;
    bool traffic = false;
    int exitCode = -1; // -1: run the console
};

// --lang is looked for first, so that the help and every message after it speak the language asked for.
std::wstring languageArgument(const std::vector<std::wstring>& arguments)
{
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == L"--")
            break;
        if (arguments[i] == L"--lang" && i + 1 < arguments.size())
            return arguments[i + 1];
        // The seven characters of "--lang=" are cut off; an empty rest gives the same result as no
        // option at all.
        if (arguments[i].starts_with(L"--lang="))
            return arguments[i].substr(7);
    }
    return {};
}

// The user's language for the windows: Chinese for any Chinese locale, English otherwise.
UiLanguage systemLanguage()
{
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0)
        return UiLanguage::English;
    return UiLanguageOfLocale(toUtf8(name));
}

// Reads the options in order and stops at the first that settles the run: help and version leave
// exit code 0, a mistake shows its message above the usage and leaves 2. The code stays -1 when
// the console is to start.
Options parse(const std::vector<std::wstring>& arguments)
{
    Options options;
    const auto fail = [&options](const std::string& message) {
        Win32Console::messageBox(nullptr, fromUtf8(message) + L"\n\n" + usage());
        options.exitCode = 2;
        return options;
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
            Win32Console::messageBox(nullptr, usage());
            options.exitCode = 0;
            return options;
        }
        if (argument == L"--version") {
            Win32Console::messageBox(nullptr, VERSION);
            options.exitCode = 0;
            return options;
        }
        if (argument == L"--traffic") {
            options.traffic = true;
            continue;
        }
        std::wstring* value = nullptr;
        // Takes both --address=HOST and --address HOST. Without an equals sign find gives npos and
        // name is the whole argument; with one, name is "--address" and the value starts at
        // position 10.
        std::wstring name = argument.substr(0, argument.find(L'='));
        if (name == L"--address")
            value = &options.address;
        else if (name == L"--lang")
            value = &options.language;
        else
            return fail(UiFormat(UiText::HelpUnknownOption, {toUtf8(argument)}));
        // Longer than its name means an equals sign was there, so "--address=" sets an empty value
        // and does not swallow the next argument. In the other form ++i steps over the value, or
        // the loop would read it as an option.
        if (argument.size() > name.size())
            *value = argument.substr(name.size() + 1);
        else if (i + 1 < arguments.size())
            *value = arguments[++i];
        else
            return fail(UiFormat(UiText::HelpMissingValue, {toUtf8(name)}));
    }
    if (!options.language.empty() && !UiLanguageNamed(toUtf8(options.language)))
        return fail(UiFormat(UiText::HelpBadLanguage, {toUtf8(options.language)}));
    return options;
}

} // namespace

// Order matters here: the language is set before parse, which may already show the help or an
// error, and the common controls and sockets are made ready before the console is built. Returns
// parse's code when it settled the run, 1 when sockets fail to start, otherwise 0.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // The strings are copied because argv is a single block, freed right after with LocalFree.
    std::vector<std::wstring> arguments(argv, argv + count);
    ::LocalFree(argv);
    // An unknown language name is not reported here; parse does that once a language for the
    // message is in force.
    SetUiLanguage(UiLanguageNamed(toUtf8(languageArgument(arguments))), systemLanguage());
    const Options options = parse(arguments);
    if (options.exitCode >= 0)
        return options.exitCode;

    // Registers the window classes before any window asks for them, such as the list view of the
    // traffic window.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    if (!SocketStartup()) {
        Win32Console::warningBox(nullptr, fromUtf8(UiString(UiText::SocketInitFailed)));
        return 1;
    }
    Win32Console console(instance);
    console.run(options.address, options.traffic);
    return 0;
}
