// The COM plumbing shared by the Task Scheduler objects: reference counting and
// QueryInterface, and the fault-plan check at the start of each method.
#pragma once

#include <atomic>

#include "platform/ole32/com.h"
#include "platform/taskschd/taskschd.h"

namespace glint::platform {

#define GLINT_COM_FAULT(name)           \
  do {                                  \
    if (auto fault_hr = ComFault(name)) \
      return *fault_hr;                 \
  } while (false)

template <typename Interface>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr)
      return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || Accepts(iid)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }

 protected:
  virtual bool Accepts(REFIID) { return false; }

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace glint::platform
