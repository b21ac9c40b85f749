// The one way into <windows.h> for this project: only the Windows side of the platform layer and
// the Windows-only programs include it, always through this header, so every one of them sees the
// same target version and none of the min/max or rarely used API macros.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Windows XP is the oldest system the launcher runs on: no newer interface may slip in.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0501
#endif

#include <windows.h>
