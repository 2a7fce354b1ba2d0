/*
 * Keeps a process-wide table of class factories, searched by CLSID under a mutex, and resolves
 * ProgIDs through the registry store. CoCreateInstance copies the matching factory reference out
 * of the table and calls it after the lock is released, so a factory that blocks does not hold the
 * table. The start mode lives in an atomic for later queries.
 */
#include "platform/com/runtime.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/com/registry.h"
#include "platform/com/variant.h"
#include "platform/cp1251.h"

namespace com {

namespace {

struct ClassEntry {
  CLSID clsid;
  ComPtr<IClassFactory> factory;
  Instancing instancing;
};

std::mutex g_mu;
std::vector<ClassEntry>& table() {
  static std::vector<ClassEntry> t;
  return t;
}
std::atomic<StartMode> g_start_mode{StartMode::Standalone};

}  // namespace

void CoRegisterClassObject(REFCLSID clsid, IClassFactory* factory, Instancing instancing) {
  // Declared before the lock, so a replaced factory is released after the mutex is unlocked;
  // CoRevokeClassObject does the same.
  ComPtr<IClassFactory> old;
  std::lock_guard lock(g_mu);
  for (auto& e : table()) {
    if (e.clsid == clsid) {
      old = std::move(e.factory);
      e.factory = ComPtr<IClassFactory>(factory);
      e.instancing = instancing;
      return;
    }
  }
  table().push_back({clsid, ComPtr<IClassFactory>(factory), instancing});
}

void CoRevokeClassObject(REFCLSID clsid) {
  ComPtr<IClassFactory> old;
  std::lock_guard lock(g_mu);
  auto& t = table();
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (it->clsid == clsid) {
      old = std::move(it->factory);
      t.erase(it);
      return;
    }
  }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* pUnkOuter, DWORD, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IClassFactory> factory;
  {
    std::lock_guard lock(g_mu);
    for (const auto& e : table()) {
      if (e.clsid == clsid && e.instancing != Instancing::Internal) factory = e.factory;
    }
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  // Aggregation is checked only after lookup, so an unknown class reports REGDB_E_CLASSNOTREG even
  // with an outer object.
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  // The factory runs the object's set-up, which may wait for the host to open the gate.
  return factory->CreateInstance(nullptr, riid, ppv);
}

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid) {
  if (progid == nullptr || clsid == nullptr) return E_INVALIDARG;
  // The narrowed ProgID's Clsid default value must hold a braced GUID; a missing value and bad
  // text both give CO_E_CLASSSTRING.
  const auto text = RegGetValue(Narrow(progid) + "\\Clsid", "");
  if (!text || !StringToGuid(*text, *clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

StartMode ParseStartMode(int argc, const char* const* argv) {
  StartMode mode = StartMode::Standalone;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i] != nullptr ? argv[i] : "";
    // argv[0] is skipped, and arguments shorter than two characters or without a switch prefix are
    // ignored.
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) continue;
    const std::string word = orv::cp1251_upper(a.substr(1));
    if (word == "REGSERVER")
      mode = StartMode::RegServer;
    else if (word == "UNREGSERVER")
      mode = StartMode::UnregServer;
    else if (word == "AUTOMATION" || word == "EMBEDDING")
      mode = StartMode::Automation;
  }
  return mode;
}

StartMode ComServerStartMode() {
  return g_start_mode.load();
}

void SetComServerStartMode(StartMode m) {
  g_start_mode.store(m);
}

}  // namespace com
