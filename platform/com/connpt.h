// Connection points: how a container advises event sinks on an object and
// how the object fires events into them.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"

struct IConnectionPointContainer;
struct IEnumConnections;  // enumerations are not provided (E_NOTIMPL)
struct IEnumConnectionPoints;

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* piid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  // Connects a sink (it must answer the event interface or IDispatch) and
  // returns a cookie (never 0) for Unadvise.
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// The connection point of one event interface, nested in its owner (whose
// reference count it shares; the owner answers IConnectionPointContainer).
class CConnectionPoint final : public CNestedInterface<IConnectionPoint> {
 public:
  CConnectionPoint(CUnknownObject* owner, const IID& eventInterface);
  ~CConnectionPoint();
  CConnectionPoint(const CConnectionPoint&) = delete;
  CConnectionPoint& operator=(const CConnectionPoint&) = delete;

  HRESULT GetConnectionInterface(IID* piid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT Unadvise(DWORD dwCookie) override;
  HRESULT EnumConnections(IEnumConnections** ppEnum) override;

  const IID& EventInterface() const { return iid_; }
  // Calls Invoke(dispid, DISPATCH_METHOD) on every sink, synchronously on
  // the calling thread, in advise order; `args` in declared order. A sink
  // unadvised while the event is being fired (by itself or by another sink)
  // is not called after that; a sink advised meanwhile waits for the next
  // event. Sink failures are ignored.
  void FireEvent(DISPID dispid, const std::vector<CVariant>& args = {});
  size_t SinkCount() const;
  // Releases every sink (the owner's teardown).
  void UnadviseAll();

 private:
  bool IsAdvised(DWORD cookie) const;

  IID iid_;
  mutable std::mutex mu_;
  std::vector<std::pair<DWORD, IDispatch*>> sinks_;
  DWORD nextCookie_ = 1;
};
