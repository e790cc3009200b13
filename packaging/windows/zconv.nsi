; The Windows installer, for one user and without administrator rights: zconv.exe of the system's
; width, its README.txt and LICENSE.txt in %LOCALAPPDATA%\Programs\zconv, a verb on every file's
; menu, a Send To shortcut and an entry in Settings -> Apps; its uninstaller takes all of it away.
; scripts/package builds it:
;   makensis -DVERSION=1.0.0 -DSTAGE=FOLDER -DOUTFILE=SETUP.EXE [-DWIN32_KIB=N -DWIN64_KIB=N] zconv.nsi
; STAGE holds win32/zconv.exe, win64/zconv.exe, README.txt, LICENSE.txt and zconv.ico, each dated
; from the changelog, since the installer keeps each file's time. WIN32_KIB and WIN64_KIB, the two
; programs' sizes, let the folder page count only the one that this system gets.
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\zconv"
!define VERB_KEY "Software\Classes\*\shell\zconv"

Name "zconv ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\zconv"
; Installing again goes where the first install went, unless /D= or the folder page says otherwise.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "zconv ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "zconv"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "zconv ${VERSION} setup: installs zconv for the current user"
VIAddVersionKey /LANG=0 "LegalCopyright" "zlib License"

!define MUI_ICON "${STAGE}/zconv.ico"
!define MUI_UNICON "${STAGE}/zconv.ico"
!define MUI_ABORTWARNING
; The progress page stays, with what was done, until Next.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_WELCOMEPAGE_TEXT "$(Welcome)"
!define MUI_FINISHPAGE_TEXT "$(Finished)"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!define MUI_FINISHPAGE_SHOWREADME_TEXT "$(ShowReadme)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first is what a system of any other language gets.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Japanese"

LangString Welcome ${LANG_ENGLISH} "This installs zconv ${VERSION} for you alone, with no administrator rights: the right-click menu of every file gets $\"Compress or expand with zconv$\", and Send To gets zconv.$\r$\n$\r$\nSettings, Apps (or Control Panel, Programs and Features) removes it again.$\r$\n$\r$\nClick Next to continue."
LangString Welcome ${LANG_JAPANESE} "zconv ${VERSION} を、このユーザーだけにインストールします（管理者の権限は要りません）。すべてのファイルの右クリック メニューに「zconv で圧縮・展開」が、「送る」に zconv が加わります。$\r$\n$\r$\n「設定」→「アプリ」（または「コントロール パネル」→「プログラムと機能」）から削除できます。$\r$\n$\r$\n続けるには [次へ] をクリックしてください。"
LangString Finished ${LANG_ENGLISH} "zconv is installed. Right-click any file and choose $\"Compress or expand with zconv$\" (on Windows 11 under $\"Show more options$\"), or send files to zconv."
LangString Finished ${LANG_JAPANESE} "zconv をインストールしました。ファイルを右クリックして「zconv で圧縮・展開」を選ぶか（Windows 11 では「その他のオプションを確認」の中）、「送る」→ zconv でファイルを送ってください。"
LangString ShowReadme ${LANG_ENGLISH} "Show README.txt"
LangString ShowReadme ${LANG_JAPANESE} "README.txt を表示する"
LangString Verb ${LANG_ENGLISH} "Compress or expand with zconv"
LangString Verb ${LANG_JAPANESE} "zconv で圧縮・展開"
LangString Running ${LANG_ENGLISH} "zconv.exe is running (a zconv window may be waiting for a key):$\r$\n$\r$\n$INSTDIR\zconv.exe$\r$\n$\r$\nClose it, then click Retry."
LangString Running ${LANG_JAPANESE} "zconv.exe が実行中です（zconv の窓がキーを待っているかもしれません）:$\r$\n$\r$\n$INSTDIR\zconv.exe$\r$\n$\r$\n閉じてから [再試行] をクリックしてください。"

; The 64-bit registry on 64-bit Windows, where a 32-bit installer would otherwise see the 32-bit
; one (HKCU's keys here are shared by both, but each program then reads what the other wrote).
!macro NativeView
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
!macroend

; Waits, with the user's leave, until no running zconv.exe holds the installed one: a running
; program's file cannot be opened for writing. Silently, it gives up (exit status 2).
!macro UntilNotRunning un
Function ${un}UntilNotRunning
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\zconv.exe"
      Return
    ${EndIf}
    ClearErrors
    FileOpen $0 "$INSTDIR\zconv.exe" a
    ${IfNot} ${Errors}
      FileClose $0
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(Running)" /SD IDCANCEL IDRETRY again
    SetErrorLevel 2
    Quit
    again:
  ${Loop}
FunctionEnd
!macroend
!insertmacro UntilNotRunning ""
!insertmacro UntilNotRunning "un."

; Notes, once, that the installer made KEY (under HKCU), so that the uninstaller removes it when
; it is left empty: a parent another program made, or the system, stays.
!macro NoteIfMissing key name
  ClearErrors
  EnumRegKey $0 HKCU "${key}" 0
  ${If} ${Errors}
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "${name}" 1
  ${EndIf}
!macroend

!ifdef WIN32_KIB & WIN64_KIB
Function .onInit
  SectionGetSize 0 $0
  ${If} ${RunningX64}
    IntOp $0 $0 - ${WIN32_KIB}
  ${Else}
    IntOp $0 $0 - ${WIN64_KIB}
  ${EndIf}
  SectionSetSize 0 $0
FunctionEnd
!endif

Section
  SetShellVarContext current
  !insertmacro NativeView
  Call UntilNotRunning
  ; An earlier install elsewhere gives way to this one: one program, one entry.
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $1 != ""
  ${AndIf} $1 != $INSTDIR
    Delete "$1\zconv.exe"
    Delete "$1\README.txt"
    Delete "$1\LICENSE.txt"
    Delete "$1\uninstall.exe"
    RMDir "$1"
  ${EndIf}

  ; What the keys' and the folder's parents were before any install of zconv.
  ClearErrors
  EnumRegKey $0 HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall" 0
  ${If} ${Errors}
    StrCpy $2 1
  ${Else}
    StrCpy $2 0
  ${EndIf}
  ReadRegDWORD $3 HKCU "${UNINSTALL_KEY}" "CreatedUninstallKey"
  IntOp $2 $2 | $3
  ${GetParent} "$INSTDIR" $4
  ${IfNot} ${FileExists} "$4\*.*"
    StrCpy $5 1
  ${Else}
    ReadRegDWORD $5 HKCU "${UNINSTALL_KEY}" "CreatedParentFolder"
    ${If} $5 == ""
      StrCpy $5 0
    ${EndIf}
  ${EndIf}
  !insertmacro NoteIfMissing "Software\Classes\*" "CreatedClassesStar"
  !insertmacro NoteIfMissing "Software\Classes\*\shell" "CreatedStarShell"
  ${If} $2 = 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "CreatedUninstallKey" 1
  ${EndIf}
  ${If} $5 = 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "CreatedParentFolder" 1
  ${EndIf}

  SetOutPath "$INSTDIR"
  ${If} ${RunningX64}
    File "/oname=zconv.exe" "${STAGE}/win64/zconv.exe"
  ${Else}
    File "/oname=zconv.exe" "${STAGE}/win32/zconv.exe"
  ${EndIf}
  File "${STAGE}/README.txt"
  File "${STAGE}/LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The verb: its command for one file, quoted as names with blanks need; Player shows it for
  ; a selection of up to 100 files (Windows runs the command once for each).
  WriteRegStr HKCU "${VERB_KEY}" "" "$(Verb)"
  WriteRegStr HKCU "${VERB_KEY}" "Icon" "$INSTDIR\zconv.exe,0"
  WriteRegStr HKCU "${VERB_KEY}" "MultiSelectModel" "Player"
  WriteRegStr HKCU "${VERB_KEY}\command" "" '"$INSTDIR\zconv.exe" "%1"'
  ; Send To drops every file sent on the program at once: one run for them all.
  CreateShortcut "$SENDTO\zconv.lnk" "$INSTDIR\zconv.exe" "" "$INSTDIR\zconv.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "zconv"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "The zconv developers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zconv.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; _?= runs the uninstaller where it is, rather than as a copy in the temporary folder, which the
  ; uninstaller could only leave there or hand to the system to delete at the next boot (in HKLM).
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Var ParentFolderMade

Section Uninstall
  SetShellVarContext current
  !insertmacro NativeView
  Call un.UntilNotRunning
  Delete "$SENDTO\zconv.lnk"
  DeleteRegKey HKCU "${VERB_KEY}"
  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "CreatedStarShell"
  ${If} $0 = 1
    DeleteRegKey /ifempty HKCU "Software\Classes\*\shell"
  ${EndIf}
  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "CreatedClassesStar"
  ${If} $0 = 1
    DeleteRegKey /ifempty HKCU "Software\Classes\*"
  ${EndIf}
  ReadRegDWORD $1 HKCU "${UNINSTALL_KEY}" "CreatedUninstallKey"
  ReadRegDWORD $ParentFolderMade HKCU "${UNINSTALL_KEY}" "CreatedParentFolder"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${If} $1 = 1
    DeleteRegKey /ifempty HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall"
  ${EndIf}

  Delete "$INSTDIR\zconv.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

; A running program's file cannot be deleted, so this uninstaller's own (in the folder, or its copy
; in the temporary folder when started without _?=) is left to a batch file run hidden, which tries
; once a second (where there is no timeout.exe, as in wine 8, at once), 600 times at most, until
; the uninstaller has ended, then removes the folders named after it where they are left empty,
; and itself. The names reach it as arguments,
; since cmd reads a batch file in the console's code page, which may lack their characters.
Function un.onUninstSuccess
  GetTempFileName $0
  StrCpy $1 "$0.cmd"
  Delete $0
  FileOpen $2 $1 w
  FileWrite $2 "@echo off$\r$\ncd /d $\"%~dp0$\"$\r$\nset tries=0$\r$\n:again$\r$\ndel /f /q %1 2>nul$\r$\nif not exist %1 goto gone$\r$\n"
  FileWrite $2 "set /a tries+=1$\r$\nif %tries% geq 600 goto gone$\r$\ntimeout /t 1 /nobreak >nul 2>nul$\r$\ngoto again$\r$\n"
  FileWrite $2 ":gone$\r$\nrmdir %2 2>nul$\r$\nrmdir %3 2>nul$\r$\nrmdir %4 2>nul$\r$\ndel $\"%~f0$\"$\r$\n"
  FileClose $2
  StrCpy $3 ""
  ${If} $ParentFolderMade = 1
    ${GetParent} "$INSTDIR" $3
  ${EndIf}
  ; Started in the temporary folder: a folder that is a program's current one cannot be removed.
  SetOutPath "$TEMP"
  ExecShell "" "$SYSDIR\cmd.exe" '/d /c ""$1" "$EXEPATH" "$EXEDIR" "$INSTDIR" "$3""' SW_HIDE
FunctionEnd
