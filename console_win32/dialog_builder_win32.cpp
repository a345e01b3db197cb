/*
 * Turns a toolkit-free dialog description into the packed run of 16-bit words that the dialog
 * manager reads as an extended template. BuildDialogTemplate writes the header and then a record
 * per control, strictly in the order that format lays down, because nothing in the stream names
 * its fields. TemplateWriter collects the words, while controlStyle and controlClass translate
 * each control into Win32 terms. Captions and control texts go through UiWritten and then WideText
 * before they are written.
 */
#include "dialog_builder_win32.h"

#include "ui_text.h"

#include <string>

namespace {

// Predefined window classes, by the ordinals a dialog template names them with.
constexpr WORD BUTTON_CLASS = 0x0080;
constexpr WORD EDIT_CLASS = 0x0081;
constexpr WORD STATIC_CLASS = 0x0082;

class TemplateWriter {
public:
    void word(WORD value) { m_words.push_back(value); }
    // Low word first, as a DWORD lies in memory on Windows: 0x00010002 is stored as 0x0002,
    // 0x0001.
    void dword(DWORD value)
    {
        word(LOWORD(value));
        word(HIWORD(value));
    }
    void text(const std::wstring& value)
    {
        for (wchar_t c : value)
            word(static_cast<WORD>(c));
        word(0);
    }
    void alignToDword()
    {
        // Two words make a DWORD, so an odd count means the stream stands halfway: 17 words get a
        // zero word and become 18.
        if (m_words.size() % 2 != 0)
            word(0);
    }
    std::vector<WORD> take() { return std::move(m_words); }

private:
    std::vector<WORD> m_words;
};

DWORD controlStyle(const ControlTemplate& control)
{
    DWORD style = WS_CHILD | WS_VISIBLE;
    if (control.styles & StyleTabStop)
        style |= WS_TABSTOP;
    if (control.styles & StyleBorder)
        style |= WS_BORDER;
    switch (control.kind) {
    case ControlKind::PushButton: style |= BS_PUSHBUTTON; break;
    case ControlKind::DefaultPushButton: style |= BS_DEFPUSHBUTTON; break;
    case ControlKind::Edit:
        // These bits belong to edit controls alone, as other classes read them differently: 0x0004
        // is ES_MULTILINE here but BS_RADIOBUTTON on a button.
        if (control.styles & StyleAutoHScroll)
            style |= ES_AUTOHSCROLL;
        if (control.styles & StyleAutoVScroll)
            style |= ES_AUTOVSCROLL;
        if (control.styles & StyleMultiLine)
            style |= ES_MULTILINE | ES_WANTRETURN;
        if (control.styles & StyleReadOnly)
            style |= ES_READONLY;
        break;
    case ControlKind::StaticText: style |= SS_LEFT; break;
    case ControlKind::Icon: style |= SS_ICON; break;
    }
    return style;
}

WORD controlClass(ControlKind kind)
{
    switch (kind) {
    case ControlKind::PushButton:
    case ControlKind::DefaultPushButton: return BUTTON_CLASS;
    case ControlKind::Edit: return EDIT_CLASS;
    case ControlKind::StaticText:
    case ControlKind::Icon: return STATIC_CLASS;
    }
    return STATIC_CLASS;
}

} // namespace

std::wstring WideText(const char* utf8)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    // With length -1 the count includes the terminator: "OK" gives 3 and a string of 2. A count of
    // 1 is empty text and 0 a failed conversion; both return an empty string.
    if (size <= 1)
        return {};
    std::wstring text(static_cast<std::size_t>(size - 1), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text.data(), size);
    return text;
}

std::vector<WORD> BuildDialogTemplate(const DialogTemplate& dialogTemplate, DWORD style)
{
    TemplateWriter out;
    out.word(1);      // dlgVer
    out.word(0xFFFF); // signature: the extended template
    out.dword(0);     // helpID
    out.dword(0);     // exStyle
    // DS_SETFONT tells the dialog manager that the size, weight, italic, charset and face name
    // follow the caption, so the bit and those fields must stay together.
    out.dword(style | DS_SETFONT | DS_FIXEDSYS);
    out.word(static_cast<WORD>(dialogTemplate.controls.size()));
    out.word(0);
    out.word(0);
    out.word(static_cast<WORD>(dialogTemplate.units.width));
    out.word(static_cast<WORD>(dialogTemplate.units.height));
    out.word(0); // no menu
    out.word(0); // the dialog class
    out.text(WideText(UiWritten(dialogTemplate.caption).c_str()));
    out.word(DIALOG_FONT_POINTS);
    out.word(FW_NORMAL);
    out.word(MAKEWORD(FALSE, DEFAULT_CHARSET)); // italic, charset
    out.text(WideText(DIALOG_FONT));
    for (const ControlTemplate& control : dialogTemplate.controls) {
        // A control record has to start on a DWORD boundary, and the texts before it can end on an
        // odd word.
        out.alignToDword();
        out.dword(0); // helpID
        out.dword(0); // exStyle
        out.dword(controlStyle(control));
        out.word(static_cast<WORD>(control.units.x));
        out.word(static_cast<WORD>(control.units.y));
        out.word(static_cast<WORD>(control.units.width));
        out.word(static_cast<WORD>(control.units.height));
        out.dword(static_cast<DWORD>(control.id < 0 ? 0xFFFF : control.id));
        out.word(0xFFFF);
        out.word(controlClass(control.kind));
        if (control.kind == ControlKind::Icon) {
            out.word(0xFFFF); // the icon resource, by ordinal
            // An icon's control id doubles as the ordinal of its icon resource, so the two numbers
            // must be the same.
            out.word(static_cast<WORD>(control.id));
        } else {
            out.text(WideText(UiWritten(control.text).c_str()));
        }
        out.word(0); // no creation data
    }
    return out.take();
}
