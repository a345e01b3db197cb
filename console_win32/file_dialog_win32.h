#pragma once

// The system's file dialogs for the console's windows: which file to open or to save as, with the
// shared texts table's filters ("Name (*.a *.b);;Other (*)").

#include <windows.h>

#include <string>

struct FileQuestion {
    std::string filters; // in the texts table's form
    std::wstring title;
    std::wstring start;                 // the name offered first, empty for none
    const wchar_t* extension = nullptr; // added to a name typed without one, for saving
    bool saving = false;
};

// The file chosen, or empty when the user cancelled.
std::wstring AskForFile(HWND owner, const FileQuestion& question);
