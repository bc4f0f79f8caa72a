; The installer's last page: where the admin is and its password (in a read-only field that can be
; selected, with a Copy button), a warning when DNS does not answer, and "Open the admin".

; $PasswordState: "new" (written by this installation), "config" (taken from the kept
; config.properties), "unchanged" (the admin has set its own: the profile exists) or "none".
Var PasswordState
Var PasswordField
Var CopyButton
Var OpenAdminBox

Function FinishPageShow
  ${If} $DnsAnswering = 1
    !insertmacro MUI_HEADER_TEXT "Sorvanta is installed" "It answers DNS on this computer and starts with Windows."
  ${Else}
    !insertmacro MUI_HEADER_TEXT "Sorvanta is installed" "It starts with Windows, but DNS does not answer yet."
  ${EndIf}
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}

  ${NSD_CreateLabel} 0 0 100% 18u "The web admin is at http://localhost:8053/ (user admin)."
  Pop $0
  ${If} $PasswordState == "new"
  ${OrIf} $PasswordState == "config"
    ${If} $PasswordState == "new"
      ${NSD_CreateLabel} 0 20u 100% 10u "Your first admin password:"
    ${Else}
      ${NSD_CreateLabel} 0 20u 100% 10u "Your admin password:"
    ${EndIf}
    Pop $0
    ${NSD_CreateText} 0 32u 220u 13u "$Password"
    Pop $PasswordField
    SendMessage $PasswordField ${EM_SETREADONLY} 1 0
    ${NSD_CreateButton} 228u 31u 60u 15u "Copy"
    Pop $CopyButton
    ${NSD_OnClick} $CopyButton CopyPassword
    ${NSD_CreateLabel} 0 50u 100% 20u "It is kept as InitialPassword in $DataRoot\config.properties until you set your own in the admin."
    Pop $0
  ${ElseIf} $PasswordState == "unchanged"
    ${NSD_CreateLabel} 0 20u 100% 20u "Your admin password is unchanged: it is the one you set in the admin."
    Pop $0
  ${Else}
    ${NSD_CreateLabel} 0 20u 100% 30u "No admin password is set: add a line InitialPassword=<password> to $DataRoot\config.properties, then restart the service."
    Pop $0
  ${EndIf}

  ${If} $DnsAnswering <> 1
    ${NSD_CreateLabel} 0 74u 100% 40u "Warning: DNS does not answer on port $DnsPort of this computer. Another program may hold the port (Internet Connection Sharing, the DNS proxy of Hyper-V or WSL, or another DNS server). The log in $DataRoot\logs tells more."
    Pop $0
    SetCtlColors $0 "B00000" "transparent"
  ${EndIf}

  ${NSD_CreateCheckbox} 0 120u 100% 10u "Open the admin"
  Pop $OpenAdminBox
  ${NSD_Check} $OpenAdminBox

  ; The installation is done: Finish, nothing to cancel.
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:Finish"
  GetDlgItem $0 $HWNDPARENT 2
  EnableWindow $0 0
  nsDialogs::Show
FunctionEnd

Function FinishPageLeave
  ${NSD_GetState} $OpenAdminBox $0
  ${If} $0 = ${BST_CHECKED}
    ExecShell "open" "http://localhost:8053/"
  ${EndIf}
FunctionEnd

; The password onto the clipboard as Unicode text, and selected in its field.
Function CopyPassword
  Pop $0  ; the button
  ${NSD_GetText} $PasswordField $1
  SendMessage $PasswordField ${EM_SETSEL} 0 -1
  StrLen $2 $1
  IntOp $2 $2 + 1
  IntOp $2 $2 * 2
  System::Call 'user32::OpenClipboard(p $HWNDPARENT) i .r3'
  ${If} $3 = 0
    Return
  ${EndIf}
  System::Call 'user32::EmptyClipboard() i'
  ; GMEM_MOVEABLE: the clipboard owns the memory once SetClipboardData succeeds.
  System::Call 'kernel32::GlobalAlloc(i 2, p r2) p .r4'
  System::Call 'kernel32::GlobalLock(p r4) p .r5'
  System::Call 'kernel32::lstrcpyW(p r5, w r1) p'
  System::Call 'kernel32::GlobalUnlock(p r4) i'
  System::Call 'user32::SetClipboardData(i 13, p r4) p .r5'
  ${If} $5 P= 0
    System::Call 'kernel32::GlobalFree(p r4) p'
  ${Else}
    SendMessage $CopyButton ${WM_SETTEXT} 0 "STR:Copied"
  ${EndIf}
  System::Call 'user32::CloseClipboard() i'
FunctionEnd
