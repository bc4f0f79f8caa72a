; The Windows installer: installs sorvanta.exe into Program Files, registers the service with
; `sorvanta.exe install` and then makes it start with Windows (automatic, delayed) and restart
; after a crash, opens the firewall to the local network, writes a first config.properties with a
; random InitialPassword into the data root, starts the service, checks that DNS answers, and
; shows the password on its last page. The uninstaller undoes all of it; the data stays unless the
; user ticks its removal. Built by scripts/windows/package.sh with makensis.
; Silent installation: /S, with /ADMINPRIVATE (the admin's firewall rule for private networks
; only) or /NOFIREWALL (no firewall rules).
; A 64-bit installer: it runs where only 64-bit Windows programs can (and under a 64-bit-only Wine).
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"
!include "x64.nsh"

!ifndef VERSION
  !error "VERSION must be defined"
!endif
!ifndef EXE
  !error "EXE must be defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE must be defined"
!endif
!ifndef ICON
  !error "ICON must be defined"
!endif

Name "Sorvanta ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kalnor\Sorvanta"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; With SIGN (a command that signs the file named by its one argument) both the installer and the
; uninstaller it writes are signed.
!ifdef SIGN
  !finalize '"${SIGN}" "%1"' = 0
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif

Var Password
Var DataRoot
Var AdminProfile
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Sorvanta"
!define ADMIN_URL "http://localhost:8053/"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
Page custom FinishPageShow FinishPageLeave
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!include "config_file.nsh"
!include "service_config.nsh"
!include "system_commands.nsh"
!include "dns_check.nsh"
!include "finish_page.nsh"

; The installer's own version resource, from the one project version.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Sorvanta"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Kalnor"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Sorvanta ${VERSION} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright Kalnor"

Section "Sorvanta service" SecService
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; An upgrade replaces a running program: stop the service first (harmless when absent).
  ExecWait '"$INSTDIR\sorvanta.exe" stop'
  File "/oname=sorvanta.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$DataRoot"
  CreateDirectory "$DataRoot\logs"
  ${If} ${FileExists} "$DataRoot\data\profile.dat"
    StrCpy $PasswordState "unchanged"
  ${ElseIf} ${FileExists} "$DataRoot\config.properties"
    Push "InitialPassword"
    Call ReadConfigValue
    Pop $Password
    ${If} $Password == ""
      StrCpy $PasswordState "none"
    ${Else}
      StrCpy $PasswordState "config"
    ${EndIf}
  ${Else}
    Call MakePassword
    StrCpy $PasswordState "new"
    FileOpen $0 "$DataRoot\config.properties" w
    FileWrite $0 "InitialPassword=$Password$\r$\n"
    FileClose $0
    ; The password is kept in the clear: only administrators and the service account (SYSTEM) may
    ; read the file, not every user as ProgramData would allow.
    nsExec::Exec '"$SYSDIR\icacls.exe" "$DataRoot\config.properties" /inheritance:r /grant:r *S-1-5-32-544:F *S-1-5-18:F'
    Pop $0
    DetailPrint "icacls config.properties: exit code $0"
  ${EndIf}
  ; DNS is checked where the configuration says the server listens.
  Push "DnsPort"
  Call ReadConfigValue
  Pop $DnsPort
  ${If} $DnsPort == ""
    StrCpy $DnsPort 53
  ${EndIf}

  ; The program registers the service for manual start; the installer then sets how a household
  ; needs it: started with Windows, and again after a crash.
  ExecWait '"$INSTDIR\sorvanta.exe" install' $0
  ${If} $0 != 0
    DetailPrint "sorvanta.exe install: exit code $0 (already installed?)"
  ${EndIf}
  Call ConfigureService
  nsExec::Exec '${SV_RECOVERY_COMMAND}'
  Pop $0
  DetailPrint "Recovery (restart after 5 s, 10 s, 60 s; reset after a day): sc exit code $0"
SectionEnd

Section "Firewall rules" SecFirewall
SectionEnd

Section /o "Admin: private only" SecAdminPrivate
SectionEnd

Section "-Start"
  ${If} ${SectionIsSelected} ${SecFirewall}
    ${If} ${SectionIsSelected} ${SecAdminPrivate}
      StrCpy $AdminProfile "private"
    ${Else}
      StrCpy $AdminProfile "private,domain"
    ${EndIf}
    !insertmacro SvFirewallRules SvAddFirewallRule
  ${EndIf}

  ; Start Menu: the admin (an Internet shortcut) and the log folder.
  WriteINIStr "$SMPROGRAMS\Sorvanta Admin.url" "InternetShortcut" "URL" "${ADMIN_URL}"
  WriteINIStr "$SMPROGRAMS\Sorvanta Admin.url" "InternetShortcut" "IconFile" "$INSTDIR\sorvanta.exe"
  WriteINIStr "$SMPROGRAMS\Sorvanta Admin.url" "InternetShortcut" "IconIndex" "0"
  CreateShortCut "$SMPROGRAMS\Sorvanta Log Folder.lnk" "$DataRoot\logs"

  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Sorvanta"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kalnor"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\sorvanta.exe,0"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ExecWait '"$INSTDIR\sorvanta.exe" start' $0
  DetailPrint "sorvanta.exe start: exit code $0"
  Call CheckDns
SectionEnd

; After the sections: it selects them by their numbers.
Function .onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $DataRoot "$APPDATA\Kalnor\Sorvanta"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/ADMINPRIVATE" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAdminPrivate}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/NOFIREWALL" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecFirewall}
  ${EndIf}
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} "The program and its Windows service, started with Windows and again after a failure; Start Menu entries for the admin and the log folder."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecFirewall} "Lets computers on private and domain networks reach DNS (port 53), the block server (80) and the admin (8053)."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAdminPrivate} "Opens the admin (8053) to private networks only, not to domain networks."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $DataRoot "$APPDATA\Kalnor\Sorvanta"
FunctionEnd

Section "un.Program" UnProgram
  SectionIn RO
  ExecWait '"$INSTDIR\sorvanta.exe" stop'
  ExecWait '"$INSTDIR\sorvanta.exe" remove'
  !insertmacro SvFirewallRules SvRemoveFirewallRule
  Delete "$SMPROGRAMS\Sorvanta Admin.url"
  Delete "$SMPROGRAMS\Sorvanta Log Folder.lnk"
  Delete "$INSTDIR\sorvanta.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$PROGRAMFILES64\Kalnor"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked: settings, lists, logs and the password stay for a later installation.
Section /o "un.Data folder" UnData
  RMDir /r "$DataRoot"
  RMDir "$APPDATA\Kalnor"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnProgram} "Stops and removes the service, its firewall rules, its Start Menu entries and the program files."
  !insertmacro MUI_DESCRIPTION_TEXT ${UnData} "Also deletes the settings, admin password, lists, logs and downloads (the Kalnor\Sorvanta folder in ProgramData). Unticked, they stay for a later installation."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
