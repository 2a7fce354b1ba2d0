/*
 * Implements COM enumerators over a group's items and over a fixed, shared list of strings. Each
 * keeps a cursor, nextIndex, guarded by its own mutex: Next hands out up to celt entries from the
 * cursor in task memory, Skip moves it through SkipClamped, Reset rewinds it, and Clone builds a
 * new enumerator. The item count is read from the group on each call, so items added or removed
 * between calls change what remains.
 */
#include "opcda/enumerators.h"

#include <algorithm>
#include <cstring>

#include "platform/com/task_mem.h"

#include "opcda/globals.h"
#include "opcda/group.h"
#include "opcda/log.h"

namespace opcda {

// For example, position 8, celt 5 and count 10 give position 10 and S_FALSE; position 3 with the
// same celt and count gives 8 and S_OK.
HRESULT SkipClamped(uint64_t& position, ULONG celt, uint64_t count) {
  if (position + celt > count) {
    position = count;
    return S_FALSE;
  }
  position += celt;
  return S_OK;
}

HRESULT sOPCItemEnumerator::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) {
  const std::string trace = "sOPCItemEnumerator.Next - " + std::to_string(celt);
  WriteLog(trace);
  if (pceltFetched != nullptr) *pceltFetched = 0;
  // Returns before the output array is touched.
  if (celt == 0) return kEnumNothingAsked;
  if (ppItemArray == nullptr) return E_INVALIDARG;
  *ppItemArray = nullptr;
  return Guarded(trace, [&]() -> HRESULT {
    std::lock_guard lock(mu_);
    const uint64_t count = group_->ItemCount();
    const uint64_t remaining = nextIndex < count ? count - nextIndex : 0;
    // Never more than is left, whatever the client asked for.
    const uint64_t n = std::min<uint64_t>(celt, remaining);
    // The array is sized to what remains, not to celt. For example, with count 10, nextIndex 7 and
    // celt 5, n is 3, three entries are filled and the answer is S_FALSE with *pceltFetched 3.
    auto* arr = static_cast<OPCITEMATTRIBUTES*>(com::CoTaskMemAlloc(n * sizeof(OPCITEMATTRIBUTES)));
    if (arr == nullptr) return E_OUTOFMEMORY;
    std::memset(arr, 0, n * sizeof(OPCITEMATTRIBUTES));
    *ppItemArray = arr;
    if (remaining == 0) return S_FALSE;
    ULONG filled = 0;
    while (filled < n) {
      const auto item = group_->ItemAt(nextIndex);
      // If the group shrank, ItemAt finds nothing and the loop stops early, so only the filled
      // entries are counted.
      if (!item) break;
      item->GetOPCItemAttributes(arr[filled]);
      ++filled;
      ++nextIndex;
    }
    if (pceltFetched != nullptr) *pceltFetched = filled;
    return filled == celt ? S_OK : S_FALSE;
  });
}

HRESULT sOPCItemEnumerator::Skip(ULONG celt) {
  WriteLog("sOPCItemEnumerator.Skip - " + std::to_string(celt));
  std::lock_guard lock(mu_);
  return SkipClamped(nextIndex, celt, group_->ItemCount());
}

HRESULT sOPCItemEnumerator::Reset() {
  std::lock_guard lock(mu_);
  nextIndex = 0;
  return S_OK;
}

HRESULT sOPCItemEnumerator::Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) {
  WriteLog("sOPCItemEnumerator.Clone");
  if (ppEnumItemAttributes == nullptr) return E_INVALIDARG;
  *ppEnumItemAttributes = new sOPCItemEnumerator(group_);
  return S_OK;
}

HRESULT sOPCStringEnumerator::Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) {
  // The count is taken as a signed number: a "negative" count asks for nothing.
  const int32_t wanted = static_cast<int32_t>(celt);
  const std::string trace = "sOPCStringEnumerator.Next - " + std::to_string(wanted);
  WriteLog(trace);
  // COM lets a caller asking for one name leave out the count.
  if (pceltFetched == nullptr && celt != 1) return E_INVALIDARG;
  if (pceltFetched != nullptr) *pceltFetched = 0;
  if (wanted <= 0) return kEnumNothingAsked;
  if (rgelt == nullptr) return E_INVALIDARG;
  return Guarded(trace, [&]() -> HRESULT {
    std::lock_guard lock(mu_);
    const uint64_t count = FList->size();
    if (nextIndex >= count) return S_FALSE;
    ULONG copied = 0;
    while (copied < celt && nextIndex < count) {
      LPOLESTR s = CoTaskStrDup((*FList)[nextIndex]);
      // On a failed copy, the strings already handed out are freed and the cursor moves back by
      // their number. For example, from nextIndex 4 with two names copied, it returns to 4 and the
      // call ends with E_OUTOFMEMORY.
      if (s == nullptr) {
        for (ULONG i = 0; i < copied; ++i) {
          FreeTaskMem(rgelt[i]);
          rgelt[i] = nullptr;
        }
        nextIndex -= copied;
        return E_OUTOFMEMORY;
      }
      rgelt[copied++] = s;
      ++nextIndex;
    }
    if (pceltFetched != nullptr) *pceltFetched = copied;
    return copied == celt ? S_OK : S_FALSE;
  });
}

HRESULT sOPCStringEnumerator::Skip(ULONG celt) {
  WriteLog("sOPCStringEnumerator.Skip - " + std::to_string(celt));
  std::lock_guard lock(mu_);
  return SkipClamped(nextIndex, celt, FList->size());
}

HRESULT sOPCStringEnumerator::Reset() {
  std::lock_guard lock(mu_);
  nextIndex = 0;
  return S_OK;
}

HRESULT sOPCStringEnumerator::Clone(IEnumString** ppenum) {
  WriteLog("sOPCStringEnumerator.Clone");
  if (ppenum == nullptr) return E_INVALIDARG;
  *ppenum = new sOPCStringEnumerator(std::make_shared<const std::vector<std::string>>(*FList));
  return S_OK;
}

}  // namespace opcda
