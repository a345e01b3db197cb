/*
 * Asks for one path through the system's open or save dialog, which blocks until it is closed. The
 * shared filter text is first rewritten into the null-separated list the dialog reads. Cancelling
 * and a failing dialog both give an empty string.
 */
#include "file_dialog_win32.h"

#include "wide_text.h"

#include <commdlg.h>

#include <algorithm>

namespace {

// A file dialog's filter from the table's "Name (*.a *.b);;Other (*)" form: each name, then its patterns,
// which Windows wants apart with semicolons.
std::wstring dialogFilter(const std::string& filters)
{
    std::wstring out;
    std::size_t begin = 0;
    while (begin <= filters.size()) {
        std::size_t end = filters.find(";;", begin);
        if (end == std::string::npos)
            end = filters.size();
        const std::string entry = filters.substr(begin, end - begin);
        const std::size_t open = entry.rfind('(');
        const std::size_t close = entry.rfind(')');
        // "Text (*.txt *.log)" gives the pattern "*.txt;*.log"; an entry without parentheses gets
        // "*". The name keeps its parentheses.
        std::string pattern =
            open != std::string::npos && close > open ? entry.substr(open + 1, close - open - 1) : "*";
        std::replace(pattern.begin(), pattern.end(), ' ', ';');
        out += fromUtf8(entry) + L'\0' + fromUtf8(pattern) + L'\0';
        begin = end + 2;
    }
    // The extra null ends the whole list.
    return out + L'\0';
}

} // namespace

std::wstring AskForFile(HWND owner, const FileQuestion& question)
{
    wchar_t path[MAX_PATH] = {};
    // A longer name is cut at 259 characters, which leaves the zeroed buffer its terminator.
    question.start.substr(0, MAX_PATH - 1).copy(path, MAX_PATH - 1);
    const std::wstring filter = dialogFilter(question.filters);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    // The structure holds bare pointers, so filter has to live until the dialog returns.
    dialog.lpstrFilter = filter.c_str();
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrTitle = question.title.c_str();
    dialog.lpstrDefExt = question.extension;
    dialog.Flags = question.saving ? OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    const BOOL chosen = question.saving ? ::GetSaveFileNameW(&dialog) : ::GetOpenFileNameW(&dialog);
    return chosen ? std::wstring(path) : std::wstring();
}
