; The Windows installer: the CUT codec for the Windows Imaging Component, in
; both widths where Windows is 64-bit (32-bit programs load the 32-bit one),
; registered as regsvr32 registers it; and the filter for the toolkit
; (cutfilter.dll with its headers and module definitions), for copying
; beside the toolkit. The uninstaller removes every file and key it made.
;
;   makensis -DVERSION=1.0.0 -DWIN32_DIR=build-win32 -DWIN64_DIR=build-win64
;            -DSOURCE_DIR=. -DOUTPUT=cutfilter-1.0.0-setup.exe installer.nsi
Unicode true
!include LogicLib.nsh
!include x64.nsh

!define PRODUCT "cutfilter"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "Dr. Halo CUT for Windows (cutfilter ${VERSION})"
OutFile "${OUTPUT}"
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show
LicenseData "${SOURCE_DIR}\LICENSE"
Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "cutfilter"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Installs the Dr. Halo CUT codec and filter"
VIAddVersionKey "CompanyName" "The cutfilter authors"
VIAddVersionKey "LegalCopyright" "MIT licence"

Function .onInit
  ${IfNot} ${RunningX64}
    StrCpy $INSTDIR "$PROGRAMFILES\${PRODUCT}"
  ${EndIf}
FunctionEnd

; The 64-bit codec is registered by the 64-bit regsvr32: this installer is a
; 32-bit program, which cannot load it.
!macro Register64 Option
  ${DisableX64FSRedirection}
  ExecWait '"$WINDIR\System32\regsvr32.exe" /s ${Option} "$INSTDIR\x64\cutwic.dll"' $0
  ${EnableX64FSRedirection}
!macroend

Section "Install"
  SetOutPath "$INSTDIR"
  File "${SOURCE_DIR}\LICENSE"
  SetOutPath "$INSTDIR\x86"
  File "${WIN32_DIR}\bin\cutwic.dll"
  SetOutPath "$INSTDIR\filter"
  File "${WIN32_DIR}\bin\cutfilter.dll"
  File "${SOURCE_DIR}\src\filter\platform\cutfilter.def"
  File "${SOURCE_DIR}\src\core\hostcore.def"
  File "${SOURCE_DIR}\include\cutfilter\records.h"
  File "${SOURCE_DIR}\include\cutfilter\core.h"
  ${If} ${RunningX64}
    SetOutPath "$INSTDIR\x64"
    File "${WIN64_DIR}\bin\cutwic.dll"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ClearErrors
  RegDLL "$INSTDIR\x86\cutwic.dll"
  ${If} ${Errors}
    Abort "The 32-bit codec could not be registered."
  ${EndIf}
  ${If} ${RunningX64}
    !insertmacro Register64 ""
    ${If} $0 != 0
      Abort "The 64-bit codec could not be registered (regsvr32 gave $0)."
    ${EndIf}
    SetRegView 64
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Dr. Halo CUT for Windows (cutfilter)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The cutfilter authors"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ${If} ${RunningX64}
    !insertmacro Register64 "/u"
  ${EndIf}
  UnRegDLL "$INSTDIR\x86\cutwic.dll"
  Delete "$INSTDIR\x64\cutwic.dll"
  Delete "$INSTDIR\x86\cutwic.dll"
  Delete "$INSTDIR\filter\cutfilter.dll"
  Delete "$INSTDIR\filter\cutfilter.def"
  Delete "$INSTDIR\filter\hostcore.def"
  Delete "$INSTDIR\filter\records.h"
  Delete "$INSTDIR\filter\core.h"
  Delete "$INSTDIR\LICENSE"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\x64"
  RMDir "$INSTDIR\x86"
  RMDir "$INSTDIR\filter"
  RMDir "$INSTDIR"
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
