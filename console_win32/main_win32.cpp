// velmora.exe: the console on Windows.

#include "dialog_templates.h"
#include "socket_ops.h"
#include "win32_console.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr const wchar_t* USAGE = L"Usage: velmora [options]\n\n"
                                 L"Test console for devices speaking the velmora frame protocol.\n\n"
                                 L"Options:\n"
                                 L"  --address ADDR   start with ADDR in \"Device IP:\" (nothing is connected)\n"
                                 L"  --help           show this text\n"
                                 L"  --version        show the version";
constexpr const wchar_t* VERSION = L"velmora " VELMORA_VERSION;

struct Options {
    std::wstring address;
    int exitCode = -1; // -1: run the console
};

Options parse(const std::vector<std::wstring>& arguments)
{
    Options options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        if (argument == L"--help" || argument == L"-h" || argument == L"/?") {
            Win32Console::messageBox(nullptr, USAGE);
            options.exitCode = 0;
            return options;
        }
        if (argument == L"--version") {
            Win32Console::messageBox(nullptr, VERSION);
            options.exitCode = 0;
            return options;
        }
        if (argument == L"--address" && i + 1 < arguments.size()) {
            options.address = arguments[++i];
        } else if (argument.starts_with(L"--address=")) {
            options.address = argument.substr(10);
        } else {
            Win32Console::messageBox(nullptr, L"Unknown option or missing value: " + argument + L"\n\n" + USAGE);
            options.exitCode = 2;
            return options;
        }
    }
    return options;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::wstring> arguments(argv, argv + count);
    ::LocalFree(argv);
    const Options options = parse(arguments);
    if (options.exitCode >= 0)
        return options.exitCode;

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);
    if (!SocketStartup()) {
        Win32Console::warningBox(nullptr, Win32Console::loadString(instance, IDS_SOCKET_INIT_FAILED));
        return 1;
    }
    Win32Console console(instance);
    console.run(options.address);
    return 0;
}
