; The Windows installer: the console, velmora-cli, velmora-device and the Wireshark dissector, a
; Start-menu entry for the console, and an uninstaller that removes exactly what was installed.
; makensis -DSOURCE=<folder with the files> -DOUTPUT=<installer path> -DVERSION=<a.b.c.d> velmora.nsi
Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma

Name "velmora"
OutFile "${OUTPUT}"
InstallDir "$PROGRAMFILES64\velmora"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "velmora"
VIAddVersionKey "FileDescription" "velmora installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "MIT License"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmora"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "velmora"
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File "${SOURCE}\velmora.exe"
    File "${SOURCE}\velmora-cli.exe"
    File "${SOURCE}\velmora-device.exe"
    File "${SOURCE}\velmora.lua"
    File "${SOURCE}\demo-replies.txt"
    File "${SOURCE}\sensor-replies.txt"
    File "${SOURCE}\README.md"
    File "${SOURCE}\LICENSE"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\velmora.lnk" "$INSTDIR\velmora.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "velmora"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    Delete "$SMPROGRAMS\velmora.lnk"
    Delete "$INSTDIR\velmora.exe"
    Delete "$INSTDIR\velmora-cli.exe"
    Delete "$INSTDIR\velmora-device.exe"
    Delete "$INSTDIR\velmora.lua"
    Delete "$INSTDIR\demo-replies.txt"
    Delete "$INSTDIR\sensor-replies.txt"
    Delete "$INSTDIR\README.md"
    Delete "$INSTDIR\LICENSE"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
