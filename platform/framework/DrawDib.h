#pragma once
// The DIB drawing service: draws a device-independent bitmap stretched into a rectangle of a
// drawing context. Stretching averages (HALFTONE) whatever the context's own stretch mode; the
// context's mode is left as it was. Only what CDC::StretchDIBits accepts (32-bit BI_RGB) can be
// drawn; anything else fails, and the caller may fall back to CDC::StretchDIBits itself.

#include "platform/framework/DibTypes.h"
#include "platform/framework/Gdi.h"
#include "platform/framework/Messages.h"

struct DrawDibService;
using HDRAWDIB = DrawDibService*;

// Null when memory runs out.
HDRAWDIB DrawDibOpen();
// False for null.
bool DrawDibClose(HDRAWDIB hdd);
// Draws the source rectangle of the bitmap into the destination rectangle. False when any
// pointer is null or the bitmap cannot be drawn. flags are accepted and not looked at.
bool DrawDibDraw(HDRAWDIB hdd, CDC* dc, int xDst, int yDst, int dxDst, int dyDst,
                 const BITMAPINFOHEADER* header, const void* bits, int xSrc, int ySrc, int dxSrc,
                 int dySrc, UINT flags);
