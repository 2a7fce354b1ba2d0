/*
 * Implements a connection point that holds at most one sink at a time, identified by a nonzero
 * cookie, for an owner reached through a raw pointer. Advise and Unadvise change the sink under
 * the mutex. They pin the owner by taking a counted container reference, then call its on_connect
 * hook after the lock is released, so the hook can call back into the point. detach, called as the
 * owner ends, clears the owner pointer and the sink, so later calls fail or skip the hook.
 */
#include "platform/com/connection_point.h"

namespace com {

void SingleConnectionPoint::detach() {
  // The dropped sink is moved here so its reference is released at function end, after the lock is
  // gone.
  ComPtr<IUnknown> old;
  {
    std::lock_guard lock(mu_);
    owner_ = nullptr;
    old = std::move(sink_);
    cookie_ = 0;
  }
}

HRESULT SingleConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (pIID == nullptr) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}

HRESULT SingleConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (ppCPC == nullptr) return E_POINTER;
  std::lock_guard lock(mu_);
  *ppCPC = owner_ != nullptr ? owner_->container_ref() : nullptr;
  return *ppCPC != nullptr ? S_OK : E_UNEXPECTED;
}

HRESULT SingleConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (pdwCookie != nullptr) *pdwCookie = 0;
  if (pUnkSink == nullptr || pdwCookie == nullptr) return E_POINTER;
  ComPtr<IUnknown> probe;
  if (FAILED(pUnkSink->QueryInterface(iid_, probe.put_void()))) return CONNECT_E_CANNOTCONNECT;
  ComPtr<IConnectionPointContainer> pin;
  ConnectionPointOwner* owner = nullptr;
  {
    std::lock_guard lock(mu_);
    if (sink_) return CONNECT_E_ADVISELIMIT;
    if (owner_ == nullptr) return E_UNEXPECTED;
    pin = ComPtr<IConnectionPointContainer>::adopt(owner_->container_ref());
    if (!pin) return E_UNEXPECTED;
    owner = owner_;
    sink_ = ComPtr<IUnknown>(pUnkSink);
    // Cookies count up from 1 and skip 0 on wrap, so 0 always means no connection: next_cookie_
    // 0xFFFFFFFF is handed out, then resets to 1.
    cookie_ = next_cookie_++;
    if (next_cookie_ == 0) next_cookie_ = 1;
    *pdwCookie = cookie_;
  }
  owner->on_connect(pUnkSink, true);
  return S_OK;
}

HRESULT SingleConnectionPoint::Unadvise(DWORD dwCookie) {
  ComPtr<IConnectionPointContainer> pin;
  ComPtr<IUnknown> old;
  ConnectionPointOwner* owner = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!sink_ || dwCookie == 0 || dwCookie != cookie_) return CONNECT_E_NOCONNECTION;
    old = std::move(sink_);
    cookie_ = 0;
    if (owner_ != nullptr) {
      pin = ComPtr<IConnectionPointContainer>::adopt(owner_->container_ref());
      if (pin) owner = owner_;
    }
  }
  if (owner != nullptr) owner->on_connect(old.get(), false);
  return S_OK;
}

HRESULT SingleConnectionPoint::EnumConnections(IUnknown** ppEnum) {
  if (ppEnum != nullptr) *ppEnum = nullptr;
  return E_NOTIMPL;
}

}  // namespace com
