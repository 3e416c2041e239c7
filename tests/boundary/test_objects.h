// Small counted objects for the registry tests.
#pragma once

#include <atomic>

#include "boundary/register_interface.h"
#include "zop/iids.h"
#include "zop/query_interface.h"

namespace zop::test {

inline constexpr GUID IID_Thing{0x00000001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
inline constexpr GUID IID_Other{0x00000100, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 12}};

class IThing : public virtual IUnknownInterface {
 public:
  virtual int Value() = 0;
};

// Offers IThing under IID_Thing or the given identifier (and, when asked, IRegisterInterface); reports its
// destruction through an optional flag.
class Thing : public IThing, public CQueryInterface, public CRegisterInterface {
 public:
  explicit Thing(int nValue, bool bSubscribable = false, bool* pDestroyed = nullptr, const GUID& iid = IID_Thing)
      : m_nValue(nValue), m_pDestroyed(pDestroyed) {
    AddView<IThing>(iid, this);
    if (bSubscribable) AddView<IRegisterInterface>(IID_Register, this);
  }
  ~Thing() override {
    if (m_pDestroyed != nullptr) *m_pDestroyed = true;
  }
  int Value() override { return m_nValue; }
  int32_t Count() const { return m_nRefCount.load(); }

 private:
  int m_nValue;
  bool* m_pDestroyed;
};

// A plain sink: counted, nothing else.
class Sink : public IUnknownInterface {
 public:
  int32_t Count() const { return m_nRefCount.load(); }
};

}  // namespace zop::test
