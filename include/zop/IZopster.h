// The per-zopster adapter as the host sees it. The order of the operations is
// the order of the interface table and must not change.
#pragma once

#include <cstdint>

#include "zop/types.h"
#include "zop/unknown.h"

namespace zop {

// The host's premium-type numbers, passed through unchanged.
using ePremiumType = int32_t;

class IZopster : public virtual IUnknownInterface {
 public:
  virtual GUID GetZopsterID() = 0;
  virtual GUID GetPluginID() = 0;
  virtual int32_t IsLoaded() = 0;
  // Text getters copy at most nSize - 1 units and always terminate; a null
  // buffer or a size below 1 is left alone.
  virtual void GetName(char16_t* pBuffer, int32_t nSize) = 0;
  virtual void GetVersion(char16_t* pBuffer, int32_t nSize) = 0;
  virtual void GetRegEx(char16_t* pBuffer, int32_t nSize) = 0;
  virtual void GetZopsterFilename(char16_t* pBuffer, int32_t nSize) = 0;
  virtual int32_t IsRelevant(const char16_t* pURL) = 0;
  virtual void GetTOSLink(char16_t* pBuffer, int32_t nSize) = 0;
  virtual void GetHomepage(char16_t* pBuffer, int32_t nSize) = 0;
  virtual void GetPremiumPage(char16_t* pBuffer, int32_t nSize) = 0;
  virtual int32_t IsUseInVerify() = 0;
  virtual int32_t IsUseInTrigger() = 0;
  virtual int32_t IsSkipLinksInSite() = 0;
  virtual int32_t GetMaxConcurrentFreeDownloads() = 0;
  virtual int32_t GetMaxConcurrentPremiumDownloads() = 0;
  virtual ePremiumType GetPremiumType() = 0;
  virtual void GetIconFilename(char16_t* pBuffer, int32_t nSize) = 0;
  // The host's request entry: a function name (compared exactly) and an XML
  // argument document; Z_FAIL for an unknown name. A text answer goes to
  // pResult (may be null) of nBuffSize units, whole with its terminator, or
  // the empty text and 122 when it does not fit.
  virtual ZRESULT InvokeZopster(const char16_t* pFuncName, const char16_t* pXmlParams, char16_t* pResult,
                                int32_t nBuffSize) = 0;
};

}  // namespace zop
