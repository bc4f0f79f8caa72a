; The command lines that the installer and the uninstaller run for the Windows firewall and for the
; service's recovery, kept together so that tests/windows/wine_installer_test.sh can compare them
; with what actually runs. Programs are named by their full path in the system folder.

; Inbound rules for sorvanta.exe on its ports. DNS and the block server are opened to the private
; and domain profiles (never the public one: a laptop on a café network must not serve them); the
; admin to $AdminProfile, which is the same or, on request, private only.
; A new listener (DNS over TLS or HTTPS) gets its line here.
!macro SvFirewallRules EACH
  !insertmacro ${EACH} "Sorvanta DNS (UDP)" UDP 53 "private,domain"
  !insertmacro ${EACH} "Sorvanta DNS (TCP)" TCP 53 "private,domain"
  !insertmacro ${EACH} "Sorvanta block server" TCP 80 "private,domain"
  !insertmacro ${EACH} "Sorvanta admin" TCP 8053 "$AdminProfile"
!macroend

; netsh allows several rules of one name: an old rule of the name goes before the new one is added,
; so that a reinstallation does not pile them up.
!macro SvAddFirewallRule NAME PROTOCOL PORT PROFILE
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${NAME}"'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${NAME}" dir=in action=allow program="$INSTDIR\sorvanta.exe" protocol=${PROTOCOL} localport=${PORT} profile=${PROFILE} enable=yes'
  Pop $0
  DetailPrint "Firewall rule $\"${NAME}$\" (${PROTOCOL} ${PORT}, ${PROFILE}): netsh exit code $0"
!macroend

!macro SvRemoveFirewallRule NAME PROTOCOL PORT PROFILE
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${NAME}"'
  Pop $0
  DetailPrint "Firewall rule $\"${NAME}$\" removed: netsh exit code $0"
!macroend

; Recovery: a service that ends without being stopped is started again after 5 s, 10 s and 60 s;
; the count of failures starts again after a day without one.
!define SV_RECOVERY_COMMAND '"$SYSDIR\sc.exe" failure sorvanta reset= 86400 actions= restart/5000/restart/10000/restart/60000'
