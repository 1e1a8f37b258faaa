#pragma once
// The palette object of a DIB surface, built from the surface's colour table.

#include "platform/framework/Palette.h"

class CDib;

class CDibPal : public CPalette {
  public:
    static const CRuntimeClass kRuntimeClass;

    CDibPal() = default;
    const CRuntimeClass* GetRuntimeClass() const override;

    // Makes a platform palette of the surface's colour-table entries and holds it. False, holding
    // nothing, when the surface has no colour table or memory runs out.
    bool BuildFromDib(const CDib& dib);
};
