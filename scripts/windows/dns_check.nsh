; Whether DNS answers on this computer after the service was started: one UDP query to 127.0.0.1
; on $DnsPort, sent again each second until an answer comes or SV_DNS_CHECK_TRIES have gone by.
; Any answer with the query's ID counts (the name is relayed, so a failed upstream still answers).

!define SV_DNS_CHECK_TRIES 20
; ID 0x5356, recursion desired, one question: dns-check.sorvanta.invalid, type A, class IN.
!define SV_DNS_CHECK_QUERY "53560100000100000000000009646e732d636865636b08736f7276616e746107696e76616c69640000010001"

Var DnsPort
Var DnsAnswering

Function CheckDns
  StrCpy $DnsAnswering 0
  DetailPrint "Checking that DNS answers on 127.0.0.1 port $DnsPort ..."
  System::Alloc 512  ; WSADATA
  Pop $1
  System::Call 'ws2_32::WSAStartup(i 0x202, p r1) i .r2'
  System::Free $1
  ${If} $2 <> 0
    DetailPrint "DNS check: Winsock not available ($2)"
    Return
  ${EndIf}
  System::Call 'ws2_32::socket(i 2, i 2, i 17) p .r3'
  ; A one-second receive time-out paces the tries.
  System::Call '*(i 1000) p .r4'
  System::Call 'ws2_32::setsockopt(p r3, i 0xFFFF, i 0x1006, p r4, i 4) i'
  System::Free $4
  ; sockaddr_in for 127.0.0.1:$DnsPort (the port in network byte order).
  IntOp $5 $DnsPort >> 8
  IntOp $6 $DnsPort & 0xFF
  IntOp $6 $6 << 8
  IntOp $5 $5 | $6
  System::Call '*(&i2 2, &i2 r5, &i1 127, &i1 0, &i1 0, &i1 1, l 0) p .r6'
  ; The query's bytes from their hex digits.
  StrLen $7 "${SV_DNS_CHECK_QUERY}"
  IntOp $7 $7 / 2
  System::Alloc $7
  Pop $8
  IntOp $9 $7 - 1
  ${For} $1 0 $9
    IntOp $2 $1 * 2
    StrCpy $2 "${SV_DNS_CHECK_QUERY}" 2 $2
    IntOp $2 0x$2 + 0
    IntOp $4 $8 + $1
    System::Call '*$4(&i1 r2)'
  ${Next}
  System::Alloc 512
  Pop $9

  ${For} $R0 1 ${SV_DNS_CHECK_TRIES}
    System::Call 'ws2_32::sendto(p r3, p r8, i r7, i 0, p r6, i 16) i'
    System::Call 'ws2_32::recv(p r3, p r9, i 512, i 0) i .r1'
    ${If} $1 >= 12
      System::Call '*$9(&i1 .r1, &i1 .r2, &i1 .r4)'
      IntOp $1 $1 & 0xFF
      IntOp $2 $2 & 0xFF
      IntOp $4 $4 & 0x80
      ${If} $1 = 0x53
      ${AndIf} $2 = 0x56
      ${AndIf} $4 <> 0
        StrCpy $DnsAnswering 1
        ${Break}
      ${EndIf}
    ${ElseIf} $1 < 0
      ; Not a time-out (Windows reports an unreachable port at once): wait before the next try.
      System::Call 'ws2_32::WSAGetLastError() i .r1'
      ${If} $1 <> 10060
        Sleep 1000
      ${EndIf}
    ${EndIf}
  ${Next}

  System::Call 'ws2_32::closesocket(p r3) i'
  System::Call 'ws2_32::WSACleanup() i'
  System::Free $6
  System::Free $8
  System::Free $9
  ${If} $DnsAnswering = 1
    DetailPrint "DNS answers on port $DnsPort"
  ${Else}
    DetailPrint "Warning: DNS does not answer on port $DnsPort"
  ${EndIf}
FunctionEnd
