/*
 * Implements BSTRs as task-memory blocks with a 32-bit byte-length prefix, clearing and deep copy
 * of VARIANTs holding scalars or BSTRs, and the Variant owner built on them. Wide text goes
 * through a 256-entry table built once from the Windows-1251 to UTF-8 converter and decoded to
 * UTF-16, with a reverse map for narrowing. BSTRs and CoTaskStrDup results come from
 * CoTaskMemAlloc, so the live-block count includes them.
 */
#include "platform/com/variant.h"

#include <array>
#include <cstring>
#include <unordered_map>

#include "platform/com/task_mem.h"
#include "platform/cp1251.h"

namespace com {

// A BSTR is a length prefix (bytes) followed by the characters and a terminating zero.
BSTR SysAllocStringLen(LPCWSTR s, uint32_t len) {
  const size_t bytes = size_t{len} * sizeof(WCHAR);
  // Room for prefix, characters and terminator: len 3 asks for 4 + 6 + 2 = 12 bytes. The caller
  // gets the pointer past the prefix, which SysFreeString and SysStringLen step back over.
  auto* block = static_cast<uint8_t*>(CoTaskMemAlloc(sizeof(uint32_t) + bytes + sizeof(WCHAR)));
  if (block == nullptr) return nullptr;
  const uint32_t prefix = static_cast<uint32_t>(bytes);
  std::memcpy(block, &prefix, sizeof prefix);
  auto* chars = reinterpret_cast<WCHAR*>(block + sizeof(uint32_t));
  // A null source with a nonzero length gives that many zero characters.
  if (s != nullptr && len > 0)
    std::memcpy(chars, s, bytes);
  else if (len > 0)
    std::memset(chars, 0, bytes);
  chars[len] = 0;
  return chars;
}

BSTR SysAllocString(LPCWSTR s) {
  if (s == nullptr) return nullptr;
  uint32_t n = 0;
  while (s[n] != 0) ++n;
  return SysAllocStringLen(s, n);
}

void SysFreeString(BSTR s) {
  if (s != nullptr) CoTaskMemFree(reinterpret_cast<uint8_t*>(s) - sizeof(uint32_t));
}

uint32_t SysStringLen(BSTR s) {
  if (s == nullptr) return 0;
  uint32_t prefix = 0;
  std::memcpy(&prefix, reinterpret_cast<uint8_t*>(s) - sizeof(uint32_t), sizeof prefix);
  return prefix / sizeof(WCHAR);
}

void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  // Only a BSTR owns memory here; every other type is just zeroed.
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

namespace {
bool known_scalar(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_ERROR:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}
}  // namespace

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  // Copying onto itself returns at once, before the clear could free the source string.
  if (dst == src) return S_OK;
  VariantClear(dst);
  if (src->vt == VT_BSTR) {
    BSTR copy = nullptr;
    if (src->bstrVal != nullptr) {
      copy = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      // dst is already cleared, so on this failure it stays VT_EMPTY.
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    dst->vt = VT_BSTR;
    dst->bstrVal = copy;
    return S_OK;
  }
  if (!known_scalar(src->vt)) return DISP_E_BADVARTYPE;
  // A known scalar is copied bytewise, the whole union with it.
  std::memcpy(dst, src, sizeof *dst);
  return S_OK;
}

Variant Variant::i4(int32_t x) {
  Variant v;
  v.v_.vt = VT_I4;
  v.v_.lVal = x;
  return v;
}

Variant Variant::r8(double x) {
  Variant v;
  v.v_.vt = VT_R8;
  v.v_.dblVal = x;
  return v;
}

Variant Variant::boolean(bool x) {
  Variant v;
  v.v_.vt = VT_BOOL;
  v.v_.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

Variant Variant::str(std::string_view cp1251) {
  Variant v;
  const std::u16string w = Widen(cp1251);
  // When allocation fails the value is VT_BSTR with a null string, which VariantClear accepts.
  v.v_.bstrVal = SysAllocStringLen(w.data(), static_cast<uint32_t>(w.size()));
  v.v_.vt = VT_BSTR;
  return v;
}

HRESULT Variant::from(const VARIANT& src, Variant& out) {
  return VariantCopy(&out.v_, &src);
}

namespace {

struct Cp1251Table {
  std::array<char16_t, 256> to_wide{};
  std::unordered_map<char16_t, char> from_wide;
  Cp1251Table() {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      const std::string u = orv::cp1251_to_utf8(std::string_view(&c, 1));
      char32_t cp = 0;
      const auto* p = reinterpret_cast<const unsigned char*>(u.data());
      // Decodes the one-, two- or three-byte UTF-8 result to a code point; any other length
      // becomes '?'.
      if (u.size() == 1)
        cp = p[0];
      else if (u.size() == 2)
        cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      else if (u.size() == 3)
        cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      else
        cp = '?';
      to_wide[b] = static_cast<char16_t>(cp);
      // emplace keeps the first byte for a code point, so when several bytes map to one character,
      // narrowing gives the lowest.
      from_wide.emplace(static_cast<char16_t>(cp), c);
    }
  }
};

const Cp1251Table& table() {
  static const Cp1251Table t;
  return t;
}

}  // namespace

std::u16string Widen(std::string_view cp1251) {
  const auto& t = table();
  std::u16string out;
  out.reserve(cp1251.size());
  for (char c : cp1251) out.push_back(t.to_wide[static_cast<unsigned char>(c)]);
  return out;
}

std::string Narrow(std::u16string_view wide) {
  const auto& t = table();
  std::string out;
  out.reserve(wide.size());
  for (char16_t w : wide) {
    const auto it = t.from_wide.find(w);
    // Characters absent from the map become '?'.
    out.push_back(it == t.from_wide.end() ? '?' : it->second);
  }
  return out;
}

std::string Narrow(LPCWSTR wide) {
  return wide == nullptr ? std::string() : Narrow(std::u16string_view(wide));
}

LPWSTR CoTaskStrDup(std::string_view cp1251) {
  const std::u16string w = Widen(cp1251);
  // The size includes the terminator, which is copied from c_str.
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
  if (p == nullptr) return nullptr;
  std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return p;
}

}  // namespace com
