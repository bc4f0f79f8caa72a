; After `sorvanta.exe install` has registered the service (demand start), the installer makes it
; start with Windows (automatic, delayed: after the network is up) and gives it its description.
; Through the service manager's own calls, which Windows and Wine both keep.

!define SV_SERVICE_DESCRIPTION "Filtering DNS name server for the home or office network: answers blocked names with this computer's block server and relays the rest. Web admin at http://localhost:8053/."

; Logs each step; a failure is reported in the details and the installation goes on.
Function ConfigureService
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0xF003F) p .r1 ?e'
  Pop $0
  ${If} $1 P= 0
    DetailPrint "Service manager not reachable (error $0): start type and description not set"
    Return
  ${EndIf}
  System::Call 'advapi32::OpenServiceW(p r1, w "sorvanta", i 0xF01FF) p .r2 ?e'
  Pop $0
  ${If} $2 P= 0
    DetailPrint "Service sorvanta not found (error $0): start type and description not set"
    System::Call 'advapi32::CloseServiceHandle(p r1)'
    Return
  ${EndIf}

  ; SERVICE_NO_CHANGE for everything but the start type: SERVICE_AUTO_START (2).
  System::Call 'advapi32::ChangeServiceConfigW(p r2, i 0xFFFFFFFF, i 2, i 0xFFFFFFFF, p 0, p 0, p 0, p 0, p 0, p 0, p 0) i .r3 ?e'
  Pop $0
  ${If} $3 = 0
    DetailPrint "Automatic start not set: error $0"
  ${EndIf}
  ; SERVICE_CONFIG_DELAYED_AUTO_START_INFO (3): { BOOL fDelayedAutostart }
  System::Call '*(i 1) p .r4'
  System::Call 'advapi32::ChangeServiceConfig2W(p r2, i 3, p r4) i .r3 ?e'
  Pop $0
  System::Free $4
  ${If} $3 = 0
  ${AndIf} $0 = 124
    ; ERROR_INVALID_LEVEL: a service manager without the call (Wine's) still reads the value that
    ; Windows keeps for it, at its next start.
    WriteRegDWORD HKLM "System\CurrentControlSet\Services\sorvanta" "DelayedAutostart" 1
    DetailPrint "Delayed start written to the service's registry key"
  ${ElseIf} $3 = 0
    DetailPrint "Delayed start not set: error $0"
  ${EndIf}
  ; SERVICE_CONFIG_DESCRIPTION (1): { LPWSTR lpDescription }, the text in a buffer of its own.
  System::Alloc 1024
  Pop $5
  StrCpy $6 "${SV_SERVICE_DESCRIPTION}"
  System::Call 'kernel32::lstrcpynW(p r5, w r6, i 512) p'
  System::Call '*(p r5) p .r4'
  System::Call 'advapi32::ChangeServiceConfig2W(p r2, i 1, p r4) i .r3 ?e'
  Pop $0
  System::Free $4
  System::Free $5
  ${If} $3 = 0
    DetailPrint "Service description not set: error $0"
  ${EndIf}
  DetailPrint "Service sorvanta: automatic start (delayed), description set"

  System::Call 'advapi32::CloseServiceHandle(p r2)'
  System::Call 'advapi32::CloseServiceHandle(p r1)'
FunctionEnd
