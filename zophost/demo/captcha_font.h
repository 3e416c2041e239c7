// The demo site's captcha: digits drawn from a 3x5 bitmap font, scaled up,
// dark on a light noisy background; and the reader that the demo's answer
// command uses to read them back.
#pragma once

#include <string>

#include "zophost/png_image.h"

namespace zop::zophost {

RgbImage DrawCaptcha(const std::string& strDigits);
// The digits of a captcha drawn by DrawCaptcha; empty when unreadable.
std::string ReadCaptcha(const RgbImage& image);

}  // namespace zop::zophost
