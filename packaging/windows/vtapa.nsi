; The per-user installer of vtapa for Windows: the files of vtapa-win32-<version>.zip into
; %LOCALAPPDATA%\Programs\Kestrelmont\Vantorell, an entry under the user's installed programs,
; the browser extension's native-messaging host registered for Chromium, Chrome and Firefox
; (`vtapa.exe browser install`: the manifests in the data folder, the browsers' keys under
; HKCU naming them), and an uninstaller that takes all of it away again (`vtapa.exe browser
; uninstall` first). The user's own data (the data folder in %APPDATA% and the settings key)
; stay, as they do when the client is removed.
;
;   makensis -DSOURCE=<unpacked zip folder> -DVERSION=<version> -DOUTFILE=<setup.exe> vtapa.nsi
Unicode true
SetCompressor /SOLID lzma
Name "Vantorell vtapa ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Kestrelmont\Vantorell"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelmont Vantorell vtapa"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "vtapa"
    SetOutPath "$INSTDIR"
    File "${SOURCE}/vtapa.dll"
    File "${SOURCE}/vtapa.exe"
    File "${SOURCE}/vtapa.lib"
    File "${SOURCE}/vtapa.def"
    File "${SOURCE}/LICENSE"
    File "${SOURCE}/README.txt"
    SetOutPath "$INSTDIR\include\vtapa"
    File "${SOURCE}/include/vtapa/vtapa.h"
    File "${SOURCE}/include/vtapa/codes.h"
    SetOutPath "$INSTDIR\examples"
    File "${SOURCE}/examples/host.c"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Vantorell vtapa"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Kestrelmont"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ; Without a console window; a failure is the installer's exit status.
    nsExec::Exec '"$INSTDIR\vtapa.exe" browser install'
    Pop $0
    StrCmp $0 "0" +3
        DetailPrint "The browser host could not be registered ($0)"
        SetErrorLevel 3
SectionEnd

Section "Uninstall"
    nsExec::Exec '"$INSTDIR\vtapa.exe" browser uninstall'
    Pop $0
    StrCmp $0 "0" +3
        DetailPrint "The browser host could not be unregistered ($0)"
        SetErrorLevel 3
    Delete "$INSTDIR\examples\host.c"
    RMDir "$INSTDIR\examples"
    Delete "$INSTDIR\include\vtapa\vtapa.h"
    Delete "$INSTDIR\include\vtapa\codes.h"
    RMDir "$INSTDIR\include\vtapa"
    RMDir "$INSTDIR\include"
    Delete "$INSTDIR\vtapa.dll"
    Delete "$INSTDIR\vtapa.exe"
    Delete "$INSTDIR\vtapa.lib"
    Delete "$INSTDIR\vtapa.def"
    Delete "$INSTDIR\LICENSE"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    RMDir "$INSTDIR\.."
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
