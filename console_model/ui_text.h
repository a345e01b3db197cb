#pragma once

// Every text the console's windows show, in Chinese and in English, in one table that the Qt and the
// Win32 views both read. The console's own window (its fields, buttons, messages, window menu and About
// box) keeps its texts exactly as written, a mix of Chinese and English, until a language is chosen
// (--lang); the other windows (traffic, command sets) and the help follow the system's language then.
// Transcripts and JSON lines are not here: they stay in the record's English, which tools read.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class UiLanguage { Chinese, English };

enum class UiText : std::uint16_t {
    // The console's own window, its menu and About box: shown as written unless a language is chosen.
    AppName,
    DeviceIpLabel,
    ConnectButton,
    SendButton,
    ClearButton,
    HexTranslationLabel,
    Hex2AsciiButton,
    Ascii2HexButton,
    AboutTitle,
    AboutVersion,
    AboutDescription,
    OkButton,
    LogHeading,
    Connected,
    ConnectFailed,
    Disconnected,
    SendFailed,
    CommandTooLong,
    CloseMenu,
    TrafficMenu,
    AboutMenu,
    SocketInitFailed,
    CommandsMenu,
    CommandModeMenu,
    TextMode,
    HexMode,
    RawMode,
    HexModeHint,
    RawModeHint,
    NotHex,
    ConsoleFileMenu,
    ExitMenu,
    ViewMenu,
    HelpMenu,
    KeysMenu,
    KeysTitle,
    // What a screen reader calls the console's fields.
    AddressFieldName,
    CommandFieldName,
    LogFieldName,
    HexInputName,
    HexOutputName,
    // The command set window.
    CommandsTitle,
    CommandsEditorName,
    CommandsPlaceholder,
    FileMenu,
    CommandsOpen,
    CommandsSave,
    CommandsSaveAs,
    CommandsRunMenu,
    CommandsRunSet,
    CommandsRunLine,
    CommandsStop,
    CommandsToolBar,
    CommandsStatusName,
    CommandsReady,
    CommandsNotRun,
    CommandsNothingToRun,
    CommandsRunning,
    CommandsProgress,
    CommandsDone,
    CommandsStopped,
    CommandsFailed,
    CommandsOpenTitle,
    CommandsFileFilter,
    CannotOpen,
    CannotSave,
    CommandsSaveTitle,
    // The traffic window's rows.
    TimeColumn,
    DirectionColumn,
    LengthColumn,
    ChecksumColumn,
    ReplyColumn,
    TextColumn,
    DirectionSent,
    DirectionReceived,
    DirectionDropped,
    DirectionEvent,
    ChecksumBad,
    ChecksumGood,
    FailureNone,
    FailureBadAddress,
    FailureNameNotResolved,
    FailureRefused,
    FailureTimedOutAfter,
    FailureTimedOut,
    FailureNetworkUnreachable,
    FailureHostUnreachable,
    FailureReset,
    FailureNoAnswer,
    FailureHeartbeatMissed,
    Reconnecting,
    StayConnectedMenu,
    FailureClosed,
    FailureCancelled,
    FailureNotConnected,
    FailureSystemError,
    FailureErrno,
    FailurePartlySent,
    Because,
    EventConnecting,
    EventConnected,
    EventConnectFailed,
    EventSendFailed,
    EventFrameDropped,
    EventBytesDiscarded,
    EventRawPartlySent,
    EventRawSent,
    EventUrgentData,
    EventConnectionEnded,
    EventConnectionStopped,
    DiscardWrongMagic,
    DiscardBadLength,
    DiscardBadChecksum,
    DiscardTruncated,
    // The traffic window.
    TrafficTitle,
    FilterLabel,
    FilterPlaceholder,
    FilterName,
    DirectionName,
    ShowAll,
    ShowSent,
    ShowReceived,
    ShowProblems,
    PaceCheck,
    PaceName,
    TrafficTableName,
    HexDumpName,
    CountersName,
    LetGoName,
    SaveTranscriptMenu,
    SaveCaptureMenu,
    SaveCaptureShortcut,
    TrafficCloseMenu,
    EditMenu,
    CopyRowsMenu,
    FindMenu,
    ClearRecordMenu,
    Counters,
    CountersReplies,
    LetGo,
    SaveTranscriptTitle,
    TranscriptFilter,
    SaveCaptureTitle,
    CaptureFilter,
    OpenRecordingMenu,
    OpenRecordingShortcut,
    OpenRecordingTitle,
    RecordingFilter,
    RecordingTitle,
    RecordingBadge,
    CannotOpenRecording,
    // The plot window.
    PlotMenu,
    PlotShortcut,
    PlotTitle,
    PlotRecordingTitle,
    PlotPatternLabel,
    PlotPatternName,
    PlotPatternPlaceholder,
    PlotFollow,
    PlotFollowName,
    PlotValueFrom,
    PlotValueTo,
    PlotValueFromName,
    PlotValueToName,
    PlotAutoScale,
    PlotExportPng,
    PlotExportCsv,
    PlotPngFilter,
    PlotCsvFilter,
    PlotCanvasName,
    PlotStatusName,
    PlotLetGoName,
    PlotBadPattern,
    PlotBadBound,
    PlotBadRange,
    PlotTooManySeries,
    PlotLetGo,
    PlotNoPattern,
    PlotNoPoints,
    PlotPointText,
    PlotCrosshair,
    PlotKeys,
    // The command line.
    HelpDescription,
    HelpHelp,
    HelpVersion,
    HelpAddress,
    HelpTraffic,
    HelpLanguage,
    HelpTry,
    HelpUnexpectedArgument,
    HelpBadLanguage,
    // Files and the command line.
    CannotBeOpened,
    CannotBeRead,
    CannotBeWritten,
    HelpUsage,
    HelpOptions,
    HelpUnknownOption,
    HelpMissingValue,
    Count,
};

// The language the windows speak: chosen with --lang, or none chosen and the system's. Set once at
// start, before any window is made.
void SetUiLanguage(std::optional<UiLanguage> chosen, UiLanguage system);
std::optional<UiLanguage> ChosenUiLanguage();
// The language of the windows other than the console's own.
UiLanguage CurrentUiLanguage();
// "zh_CN" (or any "zh" name) and "en"; nothing for any other name.
std::optional<UiLanguage> UiLanguageNamed(std::string_view name);
// The language for a system locale name ("zh_CN.UTF-8", "zh-Hans", "de_DE"): Chinese for Chinese, else
// English.
UiLanguage UiLanguageOfLocale(std::string_view locale);

// A text in the current language, UTF-8.
std::string UiString(UiText text);
// The same with %1..%9 replaced by arguments, in one pass (an argument holding "%2" stays as it is).
std::string UiFormat(UiText text, std::span<const std::string_view> arguments);
inline std::string UiFormat(UiText text, std::initializer_list<std::string_view> arguments)
{
    return UiFormat(text, std::span(arguments.begin(), arguments.size()));
}
// A text given as written in a dialog template ("Device IP:"), in the current language; a text the
// table lacks is shown as written.
std::string UiWritten(std::string_view written);
// The text in a given language, whatever is current; for tests that walk the table.
std::string UiStringIn(UiText text, UiLanguage language);
