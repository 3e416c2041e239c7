// The registration record the manager hands to the bridge for each loaded
// zopster. Texts are borrowed NUL-terminated UTF-16 copies that live only for
// the registration call; null stands for empty text.
#pragma once

#include <cstdint>

namespace zop {

struct CZopsterInfo {
  const char16_t* pZopsterID = nullptr;    // identifier, upper-cased
  const char16_t* pName = nullptr;         // display name
  const char16_t* pVersion = nullptr;      // version text
  const char16_t* pRegEx = nullptr;        // pattern of the links it serves
  const char16_t* pCSharpPath = nullptr;   // full source path as scanned
  const char16_t* pTOSLink = nullptr;      // terms-of-service link
  const char16_t* pHomepage = nullptr;     // home page
  const char16_t* pPremiumPage = nullptr;  // premium page
  int32_t nMaxConcurrentFreeDownloads = 0;
  int32_t nMaxConcurrentPremiumDownloads = 0;
  int32_t nPremiumType = 0;             // the host's premium-type number
  const char16_t* pIconPath = nullptr;  // icon file path
  int32_t bUseCompatibleView = 0;       // 0 or 1
};

}  // namespace zop
