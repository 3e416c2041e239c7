// Creation of the per-zopster adapters the host receives. Both return a new
// object with a reference count of 0 (the host's AddRef/Release own it), or
// null when memory runs out. They copy every text before returning.
#pragma once

#include "manager/zopster_info.h"
#include "zop/IZopster.h"

namespace zop {

// Adapter of a zopster loaded in this process.
IZopster* CreateZopsterAdapter(const CZopsterInfo& info) noexcept;
// Placeholder adapter of a zopster the host knows but that is not loaded here.
IZopster* CreateZopsterAdapter(const char16_t* pZopsterID, const char16_t* pCSharpPath) noexcept;

}  // namespace zop
