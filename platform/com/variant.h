#pragma once
// VARIANT and BSTR as the interfaces pass them, and the wide strings of the interfaces.
// Strings inside the server are Windows-1251 bytes; wide strings are UTF-16.

#include <string>
#include <string_view>

#include "platform/com/com_base.h"

namespace com {

using BSTR = WCHAR*;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
};

constexpr HRESULT DISP_E_BADVARTYPE = hr(0x80020008);

// A zero-filled VARIANT is VT_EMPTY, so zero-filled task-memory arrays are valid.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    int64_t llVal;
    uint64_t ullVal;
    int32_t lVal;
    uint32_t ulVal;
    int16_t iVal;
    uint16_t uiVal;
    int8_t cVal;
    uint8_t bVal;
    float fltVal;
    double dblVal;
    double date;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
  };
};

BSTR SysAllocString(LPCWSTR s);
BSTR SysAllocStringLen(LPCWSTR s, uint32_t len);
void SysFreeString(BSTR s);
uint32_t SysStringLen(BSTR s);

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
// Clears dst, then copies src deeply. Only scalar types and BSTR are known; anything else
// gives DISP_E_BADVARTYPE and leaves dst empty.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);

// Owning VARIANT for values kept by the server.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant& o) : Variant() { VariantCopy(&v_, &o.v_); }
  Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
  Variant& operator=(const Variant& o) {
    if (this != &o) VariantCopy(&v_, &o.v_);
    return *this;
  }
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      VariantClear(&v_);
      v_ = o.v_;
      VariantInit(&o.v_);
    }
    return *this;
  }
  ~Variant() { VariantClear(&v_); }

  static Variant i4(int32_t x);
  static Variant r8(double x);
  static Variant boolean(bool x);
  // From Windows-1251 text.
  static Variant str(std::string_view cp1251);
  // Copies src; an unknown type gives the error and an empty value.
  static HRESULT from(const VARIANT& src, Variant& out);

  VARTYPE type() const { return v_.vt; }
  const VARIANT& raw() const { return v_; }
  VARIANT& raw() { return v_; }
  void clear() { VariantClear(&v_); }
  HRESULT copy_to(VARIANT* dst) const { return VariantCopy(dst, &v_); }

 private:
  VARIANT v_;
};

// UTF-16 <-> Windows-1251; characters without a code become '?'.
std::u16string Widen(std::string_view cp1251);
std::string Narrow(std::u16string_view wide);
// Null gives "".
std::string Narrow(LPCWSTR wide);
// Task-memory copy of a Windows-1251 text as a wide string; null when the allocator fails.
LPWSTR CoTaskStrDup(std::string_view cp1251);

}  // namespace com
