#pragma once
// Connection points: a container hands them out, a client advises one sink per point.

#include <functional>
#include <mutex>

#include "platform/com/com_base.h"

namespace com {

class IConnectionPoint;

class IConnectionPointContainer : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IConnectionPointContainer; }
  virtual HRESULT EnumConnectionPoints(IUnknown** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

class IConnectionPoint : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IConnectionPoint; }
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IUnknown** ppEnum) = 0;
};

// What a point needs of the object that owns it. The owner outlives nothing: it detaches the
// point in its destructor, and the point pins it with a counted reference while it calls out.
class ConnectionPointOwner {
 public:
  // A new reference to the container, or null when the owner is already ending.
  virtual IConnectionPointContainer* container_ref() = 0;
  // Called outside the point's lock, the owner pinned.
  virtual void on_connect(IUnknown* sink, bool connecting) = 0;

 protected:
  ~ConnectionPointOwner() = default;
};

// A point that takes one sink at a time; Unadvise drops it.
class SingleConnectionPoint final : public ComObject<IConnectionPoint> {
 public:
  SingleConnectionPoint(const IID& iid, ConnectionPointOwner* owner) : iid_(iid), owner_(owner) {}
  void detach();

  HRESULT GetConnectionInterface(IID* pIID) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT Unadvise(DWORD dwCookie) override;
  HRESULT EnumConnections(IUnknown** ppEnum) override;

 private:
  const IID iid_;
  std::mutex mu_;
  ConnectionPointOwner* owner_;
  ComPtr<IUnknown> sink_;
  DWORD cookie_ = 0;
  DWORD next_cookie_ = 1;
};

}  // namespace com
