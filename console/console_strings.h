#pragma once

#include "ui_text.h"

#include <QString>

#include <initializer_list>

// The windows' texts come from the shared table (ui_text.h); these hand them to Qt.
QString Ui(UiText text);
QString UiArgs(UiText text, std::initializer_list<QString> arguments);
// A dialog template's text as written, in the windows' language.
QString PartText(const char* text);
// Whether a language was chosen (--lang): the console's own texts are then translated too.
bool PartTextsTranslated();

// The string table: IDS_ABOUT_MENU and IDS_SOCKET_INIT_FAILED; an empty string for other identifiers.
QString LoadConsoleString(int id);

// The caption of the console's message boxes: the executable's name without path and extension.
QString ApplicationCaption();
