// Message identifiers understood by the window and thread services.
#pragma once

#include "platform/base/types.h"

// Gives window, input, timer and wave-audio messages the numeric codes that senders and handlers
// compare, plus two key codes typed as WPARAM because a key message carries its key in that
// parameter.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT MM_WOM_OPEN = 0x03BB;
constexpr UINT MM_WOM_CLOSE = 0x03BC;
constexpr UINT MM_WOM_DONE = 0x03BD;
constexpr UINT MM_WIM_OPEN = 0x03BE;
constexpr UINT MM_WIM_CLOSE = 0x03BF;
constexpr UINT MM_WIM_DATA = 0x03C0;
// The codes above lie below this value; by Win32 convention a program numbers its private messages
// from here up.
constexpr UINT WM_USER = 0x0400;

constexpr WPARAM VK_RETURN = 0x0D;
constexpr WPARAM VK_ESCAPE = 0x1B;
