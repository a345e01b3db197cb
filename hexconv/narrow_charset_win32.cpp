#include "hex_converters.h"

// The narrow character sets on Windows: the ANSI code page, converted by MultiByteToWideChar and
// WideCharToMultiByte.

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace {

struct NamedCodePage {
    const char* name; // lower case, without '-' and '_'
    UINT codePage;
};

constexpr NamedCodePage NAMED_CODE_PAGES[] = {
    {"utf8", CP_UTF8},   {"gbk", 936},         {"gb2312", 936},  {"gb18030", 54936},  {"big5", 950},
    {"shiftjis", 932},   {"sjis", 932},        {"euckr", 51949}, {"iso88591", 28591}, {"latin1", 28591},
    {"iso88592", 28592}, {"iso885915", 28605}, {"koi8r", 20866}, {"usascii", 20127},  {"ascii", 20127},
};

// The code page charset names: a known name, or a number after "cp", "windows" or "ibm"; nullopt when
// there is none or Windows does not have it.
std::optional<UINT> codePageFor(const char* charset)
{
    if (charset == nullptr)
        return std::nullopt;
    std::string name;
    for (const char* c = charset; *c != '\0'; ++c) {
        if (*c != '-' && *c != '_')
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    std::optional<UINT> codePage;
    for (const auto& known : NAMED_CODE_PAGES) {
        if (name == known.name)
            codePage = known.codePage;
    }
    for (const std::string prefix : {"cp", "windows", "ibm"}) {
        if (codePage || name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            digits.size() <= 5)
            codePage = static_cast<UINT>(std::strtoul(digits.c_str(), nullptr, 10));
    }
    if (!codePage || ::IsValidCodePage(*codePage) == 0)
        return std::nullopt;
    return codePage;
}

// Code pages whose conversion refuses a default character and flags; see WideCharToMultiByte.
bool takesNoFlags(UINT codePage)
{
    return codePage == CP_UTF8 || codePage == 54936 || (codePage >= 50220 && codePage <= 50229) || codePage == 65000 ||
           codePage == 42 || (codePage >= 57002 && codePage <= 57011);
}

} // namespace

std::string SystemNarrowCharset()
{
    const UINT codePage = ::GetACP();
    return codePage == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(codePage);
}

std::optional<std::string> ToNarrow(std::u16string_view text, const char* charset)
{
    const auto codePage = codePageFor(charset);
    if (!codePage)
        return std::nullopt;
    if (text.empty())
        return std::string();
    // SUB, as ICU substitutes; Windows would otherwise write '?', and with best fit even a look-alike.
    static constexpr char substitute[] = "\x1A";
    const bool plain = takesNoFlags(*codePage);
    const DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* defaultCharacter = plain ? nullptr : substitute;
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    const int size = ::WideCharToMultiByte(*codePage, flags, wide, length, nullptr, 0, defaultCharacter, nullptr);
    if (size <= 0)
        return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(*codePage, flags, wide, length, out.data(), size, defaultCharacter, nullptr);
    return out;
}

std::optional<std::u16string> FromNarrow(std::string_view bytes, const char* charset)
{
    const auto codePage = codePageFor(charset);
    if (!codePage)
        return std::nullopt;
    if (bytes.empty())
        return std::u16string();
    const int length = static_cast<int>(bytes.size());
    const int size = ::MultiByteToWideChar(*codePage, 0, bytes.data(), length, nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    std::u16string out(static_cast<std::size_t>(size), u'\0');
    ::MultiByteToWideChar(*codePage, 0, bytes.data(), length, reinterpret_cast<wchar_t*>(out.data()), size);
    return out;
}
