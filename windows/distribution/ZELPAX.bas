Attribute VB_Name = "ZELPAX"
' Declarations of ZELPAX.dll, the port library of the Zellmark driver.
' Every function returns 0 on success or a Win32 error code. Ports and
' values are unsigned in the driver: a Long holds all 32 bits of one, an
' Integer the 16 bits of a word.
Option Explicit

' The handle of a failed OpenZellmark.
Public Const ZELLMARK_INVALID_HANDLE As Long = -1

Public Declare Function OpenZellmark Lib "ZELPAX.dll" (ByRef Handle As Long) As Long
Public Declare Function CloseZellmark Lib "ZELPAX.dll" (ByVal Handle As Long) As Long

Public Declare Function WriteByte Lib "ZELPAX.dll" (ByVal Handle As Long, ByVal Port As Long, ByVal Value As Byte) As Long
Public Declare Function WriteWord Lib "ZELPAX.dll" (ByVal Handle As Long, ByVal Port As Long, ByVal Value As Integer) As Long
Public Declare Function WriteDWord Lib "ZELPAX.dll" (ByVal Handle As Long, ByVal Port As Long, ByVal Value As Long) As Long

Public Declare Function ReadByte Lib "ZELPAX.dll" (ByVal Handle As Long, ByVal Port As Long, ByRef Value As Byte) As Long
Public Declare Function ReadWord Lib "ZELPAX.dll" (ByVal Handle As Long, ByVal Port As Long, ByRef Value As Integer) As Long
Public Declare Function ReadDWord Lib "ZELPAX.dll" (ByVal Handle As Long, ByVal Port As Long, ByRef Value As Long) As Long

Public Declare Function GetZellmarkVersion Lib "ZELPAX.dll" (ByVal Handle As Long, ByRef Version As Long) As Long
