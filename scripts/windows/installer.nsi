; The Windows installer: installs sorvanta.exe into Program Files, registers and starts the
; service, writes a first config.properties with a random InitialPassword into the data root
; (shown on the last page), and uninstalls cleanly (the data stays unless the user ticks its
; removal). Built by scripts/windows/package.sh with makensis.
; A 64-bit installer: it runs where only 64-bit Windows programs can (and under a 64-bit-only Wine).
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"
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

Name "Sorvanta ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kalnor\Sorvanta"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

Var Password
Var DataRoot
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Sorvanta"

!define MUI_FINISHPAGE_TITLE "Sorvanta is installed and running"
!define MUI_FINISHPAGE_TEXT "The web admin is at http://localhost:8053/ (user admin).$\r$\n$\r$\nFirst password: $Password$\r$\n$\r$\nIt is kept as InitialPassword in $DataRoot\config.properties until you set your own."
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; 12 random bytes from the system generator, as 24 hex digits, into $Password.
Function MakePassword
  System::Alloc 12
  Pop $0
  System::Call 'advapi32::SystemFunction036(p r0, i 12) i .r1'
  StrCpy $Password ""
  ${For} $2 0 11
    IntOp $3 $0 + $2
    System::Call '*$3(&i1 .r4)'
    IntOp $4 $4 & 0xff
    IntFmt $4 "%02x" $4
    StrCpy $Password "$Password$4"
  ${Next}
  System::Free $0
FunctionEnd

Function .onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $DataRoot "$APPDATA\Kalnor\Sorvanta"
FunctionEnd

Section "Sorvanta"
  SetOutPath "$INSTDIR"
  ; An upgrade replaces a running program: stop the service first (harmless when absent).
  ExecWait '"$INSTDIR\sorvanta.exe" stop'
  File "/oname=sorvanta.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$DataRoot"
  ${If} ${FileExists} "$DataRoot\config.properties"
    StrCpy $Password "(unchanged: see InitialPassword in config.properties)"
  ${Else}
    Call MakePassword
    FileOpen $0 "$DataRoot\config.properties" w
    FileWrite $0 "InitialPassword=$Password$\r$\n"
    FileClose $0
    ; The password is kept in the clear: only administrators and the service account (SYSTEM) may
    ; read the file, not every user as ProgramData would allow.
    nsExec::Exec 'icacls "$DataRoot\config.properties" /inheritance:r /grant:r *S-1-5-32-544:F *S-1-5-18:F'
    Pop $0
    DetailPrint "icacls config.properties: exit code $0"
  ${EndIf}

  ExecWait '"$INSTDIR\sorvanta.exe" install' $0
  ${If} $0 != 0
    DetailPrint "sorvanta.exe install: exit code $0 (already installed?)"
  ${EndIf}
  ExecWait '"$INSTDIR\sorvanta.exe" start' $0
  DetailPrint "sorvanta.exe start: exit code $0"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Sorvanta"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kalnor"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $DataRoot "$APPDATA\Kalnor\Sorvanta"
FunctionEnd

Section "un.Sorvanta program" UnProgram
  SectionIn RO
  ExecWait '"$INSTDIR\sorvanta.exe" stop'
  ExecWait '"$INSTDIR\sorvanta.exe" remove'
  Delete "$INSTDIR\sorvanta.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$PROGRAMFILES64\Kalnor"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked: settings, lists, logs and the password stay for a later installation.
Section /o "un.Settings, lists and logs (the data folder)" UnData
  RMDir /r "$DataRoot"
  RMDir "$APPDATA\Kalnor"
SectionEnd
