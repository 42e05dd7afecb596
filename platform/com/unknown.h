// IUnknown, a smart pointer, and the base for reference-counted,
// aggregatable objects with nested interface objects.
#pragma once

#include <atomic>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects are destroyed through Release only
};
using LPUNKNOWN = IUnknown*;

// Owns one reference to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference on p.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Adopts a reference the caller already owns.
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Releases the current pointer and gives its slot to an out parameter.
  T** Receive() {
    Reset();
    return &p_;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Queries the held object for another interface.
  template <class U>
  HRESULT As(REFIID iid, ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, out->ReceiveVoid());
  }

 private:
  T* p_ = nullptr;
};

// Live-object and lock counters of one module; its DllCanUnloadNow
// answers S_OK only when both are zero.
class CModuleCounters {
 public:
  void ObjectCreated() { objects_.fetch_add(1, std::memory_order_relaxed); }
  void ObjectDestroyed() { objects_.fetch_sub(1, std::memory_order_acq_rel); }
  void Lock() { locks_.fetch_add(1, std::memory_order_relaxed); }
  void Unlock() { locks_.fetch_sub(1, std::memory_order_acq_rel); }
  long Objects() const { return objects_.load(std::memory_order_acquire); }
  long Locks() const { return locks_.load(std::memory_order_acquire); }
  HRESULT CanUnloadNow() const { return Objects() == 0 && Locks() == 0 ? S_OK : S_FALSE; }

 private:
  std::atomic<long> objects_{0};
  std::atomic<long> locks_{0};
};

// Base of a heap-allocated COM object. It starts with one reference, owned
// by its creator. It owns the reference count and a
// non-delegating IUnknown; when the object is aggregated, the outer unknown
// is the controlling one and the External* calls go to it.
//
// A derived class answers GetInterface for each interface it exposes
// (IID_IUnknown is handled here). Nested interface objects (see
// CNestedInterface) delegate to the External* calls.
class CUnknownObject {
 public:
  // `counters` (may be null) counts this object as live while it exists.
  explicit CUnknownObject(CModuleCounters* counters = nullptr);
  CUnknownObject(const CUnknownObject&) = delete;
  CUnknownObject& operator=(const CUnknownObject&) = delete;

  // Makes `outer` the controlling unknown (no reference is held on it).
  // Call once, right after construction, before handing out any interface.
  void SetOuterUnknown(IUnknown* outer) { outer_ = outer; }
  bool IsAggregated() const { return outer_ != nullptr; }

  // The non-delegating unknown: what an aggregator holds.
  IUnknown* GetInnerUnknown() { return &inner_; }
  // The controlling unknown: the outer one when aggregated, else the inner.
  IUnknown* GetControllingUnknown() { return outer_ ? outer_ : &inner_; }

  // Aggregation-aware calls, for nested interfaces and the object's own
  // interface implementations.
  HRESULT ExternalQueryInterface(REFIID riid, void** ppv);
  ULONG ExternalAddRef();
  ULONG ExternalRelease();

  // The object's own reference count and interface lookup.
  HRESULT InternalQueryInterface(REFIID riid, void** ppv);
  ULONG InternalAddRef();
  ULONG InternalRelease();

 protected:
  virtual ~CUnknownObject();
  // The interface pointer for `riid` (no reference added), or null.
  virtual IUnknown* GetInterface(REFIID riid) = 0;
  // Runs when the last reference goes; the default deletes the object.
  virtual void OnFinalRelease() { delete this; }

 private:
  struct InnerUnknown final : IUnknown {
    CUnknownObject* owner;
    explicit InnerUnknown(CUnknownObject* o) : owner(o) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner->InternalQueryInterface(riid, ppv); }
    ULONG AddRef() override { return owner->InternalAddRef(); }
    ULONG Release() override { return owner->InternalRelease(); }
  };

  InnerUnknown inner_{this};
  IUnknown* outer_ = nullptr;
  std::atomic<ULONG> refs_{1};
  CModuleCounters* counters_;
};

// Defines QueryInterface/AddRef/Release of an interface that a
// CUnknownObject-derived class implements itself, over its External* calls.
#define KELPIX_DELEGATE_IUNKNOWN                                                                         \
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return ExternalQueryInterface(riid, ppv); } \
  ULONG AddRef() override { return ExternalAddRef(); }                                                   \
  ULONG Release() override { return ExternalRelease(); }

// A nested interface object: implements interface I on behalf of its
// owner, delegating QueryInterface, AddRef and Release to the owner's
// aggregation-aware calls. One pointer wide besides the vtable.
template <class I, class Owner = CUnknownObject>
class CNestedInterface : public I {
 public:
  explicit CNestedInterface(Owner* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->ExternalQueryInterface(riid, ppv); }
  ULONG AddRef() override { return owner_->ExternalAddRef(); }
  ULONG Release() override { return owner_->ExternalRelease(); }

 protected:
  Owner* owner() const { return owner_; }

 private:
  Owner* owner_;
};
