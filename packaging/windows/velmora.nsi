; The Windows installer: the console, velmora-cli, velmora-device, the Wireshark dissector and the
; example scripts, a Start-menu entry for the console, and an uninstaller that removes exactly what was
; installed (and, when asked, the settings the console keeps).
; makensis -DSOURCE=<folder with the files> -DLISTS=<folder with examples-install.nsh and examples-remove.nsh>
;          -DOUTPUT=<installer path> -DVERSION=<a.b.c.d> velmora.nsi
;
; Per user by default, needing no administrator (%LOCALAPPDATA%\Programs\velmora); per machine with
; /AllUsers from an elevated prompt (Program Files). An upgrade goes where the installed copy is, found
; through its uninstall key; a copy in another folder is uninstalled first, so no orphan is left behind.
; velmora.exe running is never overwritten in silence: the installer and the uninstaller ask to close
; it, and with /S they fail (exit code 3) rather than leave the old file in place.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmora"
!define SETTINGS_KEY "Software\velmora"
!define EXIT_RUNNING 3

!define MULTIUSER_EXECUTIONLEVEL Standard
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "velmora"
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

Name "velmora"
OutFile "${OUTPUT}"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "velmora"
VIAddVersionKey "CompanyName" "velmora"
VIAddVersionKey "FileDescription" "velmora installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "MIT License"

; The files the installer puts in place; the uninstaller removes these and nothing else.
!macro VELMORA_FILES ACTION
    !insertmacro ${ACTION} "velmora.exe"
    !insertmacro ${ACTION} "velmora-cli.exe"
    !insertmacro ${ACTION} "velmora-device.exe"
    !insertmacro ${ACTION} "velmora.lua"
    !insertmacro ${ACTION} "README.md"
    !insertmacro ${ACTION} "LICENSE"
!macroend
!macro INSTALL_FILE NAME
    File "${SOURCE}\${NAME}"
!macroend
!macro REMOVE_FILE NAME
    Delete "$INSTDIR\${NAME}"
!macroend

Var ExplicitFolder

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage components
UninstPage instfiles

; Waits for velmora.exe in FOLDER to be closed: asks, and gives up (exit code 3) when told to or when
; silent. A running program's file cannot be opened for writing.
!macro WAIT_FOR_CLOSED FOLDER
    ${Do}
        ${IfNot} ${FileExists} "${FOLDER}\velmora.exe"
            ${Break}
        ${EndIf}
        ClearErrors
        FileOpen $0 "${FOLDER}\velmora.exe" a
        ${IfNot} ${Errors}
            FileClose $0
            ${Break}
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
            "velmora is running from ${FOLDER}. Close it, then press Retry." /SD IDCANCEL IDRETRY +3
        SetErrorLevel ${EXIT_RUNNING}
        Quit
    ${Loop}
!macroend

Function .onInit
    ; /D= (read before this runs) names the folder; otherwise MultiUser finds the installed one.
    StrCpy $ExplicitFolder $INSTDIR
    !insertmacro MULTIUSER_INIT
    ; An installed per-machine copy is upgraded per machine: that needs /AllUsers from an elevated prompt.
    ${If} $MultiUser.InstallMode == "CurrentUser"
        ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
        ReadRegStr $2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
        ${If} $1 != ""
        ${AndIf} $2 == ""
            ${If} $MultiUser.Privileges == "Admin"
                Call MultiUser.InstallMode.AllUsers
            ${Else}
                MessageBox MB_OK|MB_ICONSTOP \
                    "velmora is installed for all users in $1. Run the installer as administrator with /AllUsers." \
                    /SD IDOK
                SetErrorLevel 4
                Quit
            ${EndIf}
        ${EndIf}
    ${EndIf}
    ${If} $ExplicitFolder != ""
        StrCpy $INSTDIR $ExplicitFolder
    ${EndIf}
FunctionEnd

Section "velmora"
    ; The copy installed before, wherever it is, must not be running; one in another folder goes first.
    ReadRegStr $1 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $1 != ""
        !insertmacro WAIT_FOR_CLOSED "$1"
    ${EndIf}
    !insertmacro WAIT_FOR_CLOSED "$INSTDIR"
    ${If} $1 != ""
    ${AndIf} $1 != $INSTDIR
    ${AndIf} ${FileExists} "$1\uninstall.exe"
        ExecWait '"$1\uninstall.exe" /S _?=$1'
        Delete "$1\uninstall.exe"
        RMDir "$1"
    ${EndIf}

    SetOutPath "$INSTDIR"
    !insertmacro VELMORA_FILES INSTALL_FILE
    ; Every example the release archive holds (the list is made when the package is packed).
    !include "${LISTS}/examples-install.nsh"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\velmora.lnk" "$INSTDIR\velmora.exe"

    ; What Add/Remove Programs shows, in the hive of the install mode.
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "velmora"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmora.exe,0"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "velmora"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallMode" "$MultiUser.InstallMode"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd


Section "un.velmora" UninstallProgram
    SectionIn RO
    !insertmacro WAIT_FOR_CLOSED "$INSTDIR"
    Delete "$SMPROGRAMS\velmora.lnk"
    !insertmacro VELMORA_FILES REMOVE_FILE
    !include "${LISTS}/examples-remove.nsh"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ; Only the key that names this folder: another copy's entry stays.
    ReadRegStr $1 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $1 == $INSTDIR
        DeleteRegKey SHCTX "${UNINSTALL_KEY}"
    ${EndIf}
SectionEnd

Section /o "un.Remove my settings (address, history, command sets, window places)" UninstallSettings
    DeleteRegKey HKCU "${SETTINGS_KEY}"
SectionEnd

Function un.onInit
    !insertmacro MULTIUSER_UNINIT
    ; The uninstaller removes the copy it belongs to: the per-machine one when its key names this folder.
    ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $1 == $INSTDIR
    ${AndIf} $MultiUser.Privileges == "Admin"
        Call un.MultiUser.InstallMode.AllUsers
    ${EndIf}
    ; /PURGE ticks "Remove my settings".
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/PURGE" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${UninstallSettings}
    ${EndIf}
FunctionEnd
