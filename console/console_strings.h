#pragma once

#include <QString>

// The texts the console's own window shows, in one place. They are the window's texts as written, in
// the mix of Chinese and English it has always had. When a language is chosen (--lang), each is looked
// up in the "Part" context of the installed translation, so the whole window speaks that language;
// without one they stay exactly as written, whatever the system's language.
QString PartText(const char* text);
// Whether PartText translates: set when a language was chosen.
void SetPartTextsTranslated(bool translated);
bool PartTextsTranslated();

namespace ConsoleText {
QString logHeading();
inline const QString defaultCommand = QStringLiteral("MCU+");
// The device's address on its own network; never a machine of ours.
inline const QString defaultAddress = QStringLiteral("192.168.1.200");
QString connected();
QString connectFailed();
QString disconnected();
QString sendFailed();
QString commandTooLong(); // %1 the command's size, %2 the limit
QString closeMenu();
QString trafficMenu();
QString commandsMenu();
// The command field's modes: its menu, each mode's entry, and what the field holds in hex and raw mode.
QString commandModeMenu();
QString textMode();
QString hexMode();
QString rawMode();
QString hexModeHint();
QString rawModeHint();
QString notHex();
} // namespace ConsoleText

// The string table: IDS_ABOUT_MENU and IDS_SOCKET_INIT_FAILED; an empty string for other identifiers.
QString LoadConsoleString(int id);

// The caption of the console's message boxes: the executable's name without path and extension.
QString ApplicationCaption();
