/*
 * Splits a COM object's calls in two: the External ones go to the outer unknown when one is set
 * and otherwise fall through to the Internal ones, which use the object's own count and lookup.
 */
#include "platform/com/unknown.h"

CUnknownObject::CUnknownObject(CModuleCounters* counters) : counters_(counters) {
  if (counters_) counters_->ObjectCreated();
}

CUnknownObject::~CUnknownObject() {
  if (counters_) counters_->ObjectDestroyed();
}

HRESULT CUnknownObject::ExternalQueryInterface(REFIID riid, void** ppv) {
  if (outer_) return outer_->QueryInterface(riid, ppv);
  return InternalQueryInterface(riid, ppv);
}

ULONG CUnknownObject::ExternalAddRef() { return outer_ ? outer_->AddRef() : InternalAddRef(); }

ULONG CUnknownObject::ExternalRelease() { return outer_ ? outer_->Release() : InternalRelease(); }

HRESULT CUnknownObject::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IUnknown* p = IsEqualIID(riid, IID_IUnknown) ? &inner_ : GetInterface(riid);
  if (!p) return E_NOINTERFACE;
  // AddRef goes through the pointer handed out, so under aggregation a nested interface counts on
  // the outer unknown while inner_ counts here.
  p->AddRef();
  *ppv = p;
  return S_OK;
}

ULONG CUnknownObject::InternalAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CUnknownObject::InternalRelease() {
  ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) OnFinalRelease();
  return left;
}
