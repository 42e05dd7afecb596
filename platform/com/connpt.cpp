/*
 * Keeps the list of event sinks for one event interface and calls them when the owner fires an
 * event. Advise stores a sink under a new cookie, holding the reference that QueryInterface
 * returned, and Unadvise or UnadviseAll gives that reference back. The mutex guards the list and
 * the cookie counter, but it is released before a sink is invoked or released, so sinks may call
 * back in.
 */
#include "platform/com/connpt.h"

CConnectionPoint::CConnectionPoint(CUnknownObject* owner, const IID& eventInterface)
    : CNestedInterface<IConnectionPoint>(owner), iid_(eventInterface) {}

CConnectionPoint::~CConnectionPoint() { UnadviseAll(); }

HRESULT CConnectionPoint::GetConnectionInterface(IID* piid) {
  if (!piid) return E_POINTER;
  *piid = iid_;
  return S_OK;
}

HRESULT CConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  // The container is the owner itself, so the query goes to it and the caller receives a reference
  // to release.
  return owner()->ExternalQueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
}

HRESULT CConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (!pdwCookie) return E_POINTER;
  *pdwCookie = 0;
  if (!pUnkSink) return E_POINTER;
  IDispatch* sink = nullptr;
  // Whatever the sink returns for iid_ is used as an IDispatch pointer, so the event interface
  // must derive from IDispatch. Sinks that do not know the interface are asked for plain IDispatch
  // next.
  if (FAILED(pUnkSink->QueryInterface(iid_, reinterpret_cast<void**>(&sink))) || !sink) {
    sink = nullptr;
    if (FAILED(pUnkSink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&sink))) || !sink)
      return CONNECT_E_CANNOTCONNECT;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (nextCookie_ == 0) ++nextCookie_;  // after wrap-around; 0 is never a cookie
  DWORD cookie = nextCookie_++;
  // Appending keeps the list in advise order, which is the order FireEvent follows.
  sinks_.emplace_back(cookie, sink);
  *pdwCookie = cookie;
  return S_OK;
}

HRESULT CConnectionPoint::Unadvise(DWORD dwCookie) {
  IDispatch* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->first == dwCookie) {
        sink = it->second;
        sinks_.erase(it);
        break;
      }
    }
  }
  if (!sink) return CONNECT_E_NOCONNECTION;
  sink->Release();  // outside the lock: the sink's teardown may call back
  return S_OK;
}

HRESULT CConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (ppEnum) *ppEnum = nullptr;
  return E_NOTIMPL;
}

bool CConnectionPoint::IsAdvised(DWORD cookie) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& s : sinks_)
    if (s.first == cookie) return true;
  return false;
}

void CConnectionPoint::FireEvent(DISPID dispid, const std::vector<CVariant>& args) {
  // Each sink is held for the round, so one that is unadvised (and
  // released) meanwhile stays valid until the round is over.
  std::vector<std::pair<DWORD, ComPtr<IDispatch>>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [cookie, sink] : sinks_) snapshot.emplace_back(cookie, ComPtr<IDispatch>(sink));
  }
  for (const auto& [cookie, sink] : snapshot) {
    // Checked again before each call, since an earlier sink in this round may have unadvised this
    // one. The cookie is compared rather than the pointer because one sink can be advised twice.
    if (!IsAdvised(cookie)) continue;
    CVariant result;
    DispatchCall(sink.Get(), dispid, DISPATCH_METHOD, args, &result);
  }
}

size_t CConnectionPoint::SinkCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sinks_.size();
}

void CConnectionPoint::UnadviseAll() {
  std::vector<std::pair<DWORD, IDispatch*>> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptying the list before the releases means a sink that calls back from its teardown finds
    // no connections and a free lock.
    old.swap(sinks_);
  }
  for (auto& s : old) s.second->Release();
}
