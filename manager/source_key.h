// The one built-in key shared by the plug-in (which deciphers ".ecs" zopster
// sources) and the authors' encoder tool (which writes them). Changing it makes
// every published ".ecs" file unreadable.
#pragma once

#include <string_view>

namespace zop {

inline constexpr std::string_view kZopsterSourceKey =
    "5XpHHc1x84qVAufaOMxZgRnNIcWwZdjrgAbg4E2olIxuNI5jeRYG6tGh2DptFPs4"
    "IKa2wYII5N81Isk1zxDz59ODbN6ZRykSzv0RdYhGLStxiEQEPqGiCFOFndk1WqRD";

static_assert(kZopsterSourceKey.size() == 128);

}  // namespace zop
