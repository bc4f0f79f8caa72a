; The data root's config.properties as the installer sees it: a first one with a random
; InitialPassword, and single values read back from an existing one.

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

; Trims blanks and tabs from both ends of $0 ($R9 is its scratch).
Function TrimBlanks
  ${Do}
    StrCpy $R9 $0 1
    ${If} $R9 == " "
    ${OrIf} $R9 == "$\t"
      StrCpy $0 $0 "" 1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  ${Do}
    StrCpy $R9 $0 1 -1
    ${If} $R9 == " "
    ${OrIf} $R9 == "$\t"
      StrCpy $0 $0 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
FunctionEnd

; Push <key>; Call ReadConfigValue; Pop <value>: the value of the key in config.properties
; (key=value or key:value, the key in any letter case; comment lines start with # or !), or ""
; when the file or the key is missing.
Function ReadConfigValue
  Exch $R1  ; the key
  Push $R2
  Push $R3
  Push $R4
  Push $R0
  Push $R9
  Push $0
  Push $9
  StrCpy $R2 ""
  ClearErrors
  FileOpen $R3 "$DataRoot\config.properties" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $R3 $0
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      ; Without the line end.
      ${Do}
        StrCpy $9 $0 1 -1
        ${If} $9 == "$\r"
        ${OrIf} $9 == "$\n"
          StrCpy $0 $0 -1
        ${Else}
          ${Break}
        ${EndIf}
      ${Loop}
      Call TrimBlanks
      StrCpy $9 $0 1
      ${If} $9 == "#"
      ${OrIf} $9 == "!"
        ${Continue}
      ${EndIf}
      ; The key ends at the first = or :.
      StrLen $R4 $0
      ${For} $R0 0 $R4
        StrCpy $9 $0 1 $R0
        ${If} $9 == "="
        ${OrIf} $9 == ":"
          ${Break}
        ${EndIf}
      ${Next}
      ${If} $R0 >= $R4
        ${Continue}
      ${EndIf}
      StrCpy $R4 $0 $R0
      IntOp $R0 $R0 + 1
      StrCpy $0 $0 "" $R0
      Call TrimBlanks
      StrCpy $9 $0
      StrCpy $0 $R4
      Call TrimBlanks
      ; StrCmp compares without regard to letter case, as the server reads keys.
      ${If} $0 == $R1
        StrCpy $R2 $9
      ${EndIf}
    ${Loop}
    FileClose $R3
  ${EndIf}
  StrCpy $R1 $R2
  Pop $9
  Pop $0
  Pop $R9
  Pop $R0
  Pop $R4
  Pop $R3
  Pop $R2
  Exch $R1
FunctionEnd
