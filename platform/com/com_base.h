#pragma once
// The small part of COM the in-process OPC DA server needs: scalar types, result codes, GUIDs,
// IUnknown with atomic reference counts, a counted pointer and a base for objects.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace com {

using HRESULT = int32_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using WORD = uint16_t;
using BOOL = int32_t;
using FLOAT = float;
using VARTYPE = uint16_t;
using LCID = uint32_t;
using VARIANT_BOOL = int16_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = WCHAR*;
using LPCOLESTR = const WCHAR*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT hr(uint32_t v) {
  return static_cast<HRESULT>(v);
}
constexpr bool SUCCEEDED(HRESULT h) {
  return h >= 0;
}
constexpr bool FAILED(HRESULT h) {
  return h < 0;
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hr(0x80004001);
constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
constexpr HRESULT E_POINTER = hr(0x80004003);
constexpr HRESULT E_FAIL = hr(0x80004005);
constexpr HRESULT E_UNEXPECTED = hr(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
constexpr HRESULT E_INVALIDARG = hr(0x80070057);
constexpr HRESULT CONNECT_E_NOCONNECTION = hr(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = hr(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = hr(0x80040202);
constexpr HRESULT CLASS_E_NOAGGREGATION = hr(0x80040110);
constexpr HRESULT REGDB_E_CLASSNOTREG = hr(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = hr(0x800401F3);

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string GuidToString(const GUID& g);
// Accepts the registry form in any case; false on anything else.
bool StringToGuid(std::string_view s, GUID& g);

constexpr GUID make_guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4) {
  GUID g{d1, d2, d3, {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d4 >> (56 - 8 * i));
  return g;
}
// The standard interfaces of the form 0000XXXX-0000-0000-C000-000000000046.
constexpr GUID ole_guid(uint32_t d1) {
  return make_guid(d1, 0, 0, 0xC000000000000046ull);
}

inline constexpr IID IID_NULL{};
inline constexpr IID IID_IUnknown = ole_guid(0x00000000);
inline constexpr IID IID_IClassFactory = ole_guid(0x00000001);
inline constexpr IID IID_IDispatch = ole_guid(0x00020400);
inline constexpr IID IID_IEnumString = ole_guid(0x00000101);
inline constexpr IID IID_IPersistFile = ole_guid(0x0000010B);
inline constexpr IID IID_IPersist = ole_guid(0x0000010C);
inline constexpr IID IID_IConnectionPointContainer =
    make_guid(0xB196B284, 0xBAB4, 0x101A, 0xB69C00AA00341D07ull);
inline constexpr IID IID_IConnectionPoint =
    make_guid(0xB196B286, 0xBAB4, 0x101A, 0xB69C00AA00341D07ull);

class IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IUnknown; }
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Counted pointer: holds one reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }
  // Adopts a reference the caller already owns.
  static ComPtr adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* detach() { return std::exchange(p_, nullptr); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Out-pointer for calls that hand back a reference; drops the old one.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  template <class U>
  ComPtr<U> query() const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(U::iid(), out.put_void());
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Base of every object: the reference count, and QueryInterface over the listed interfaces.
// A class that answers more IIDs (base interfaces, markers) overrides query_more.
template <class First, class... Rest>
class ComObject : public First, public Rest... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    void* found = nullptr;
    if (riid == IID_IUnknown) {
      found = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      found = find<First, Rest...>(riid);
      if (found == nullptr) found = query_more(riid);
    }
    if (found == nullptr) return E_NOINTERFACE;
    AddRef();
    *ppv = found;
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  // A reference only while the object is still alive (count above 0); lists that hold
  // objects without owning them use it.
  bool tryAddRef() {
    ULONG c = refs_.load(std::memory_order_relaxed);
    while (c != 0) {
      if (refs_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  IUnknown* unknown() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  virtual void* query_more(REFIID) { return nullptr; }

 private:
  template <class I, class... Is>
  void* find(REFIID riid) {
    if (riid == I::iid()) return static_cast<I*>(this);
    if constexpr (sizeof...(Is) > 0) return find<Is...>(riid);
    return nullptr;
  }
  std::atomic<ULONG> refs_{1};
};

// Hands an object out through an out-pointer: QueryInterface(riid), then drops the creator's
// own reference.
template <class Obj>
HRESULT hand_out(Obj* created, REFIID riid, void** ppv) {
  const HRESULT h = created->QueryInterface(riid, ppv);
  created->Release();
  return h;
}

}  // namespace com
