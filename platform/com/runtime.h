#pragma once
// The in-process stand-in for the COM run-time: the class table that CoCreateInstance looks
// in, and the start-mode switches of a COM server program.

#include <string>

#include "platform/com/com_base.h"

namespace com {

class IClassFactory : public IUnknown {
 public:
  static constexpr const IID& iid() { return IID_IClassFactory; }
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;
};

enum class Instancing {
  Internal,  // the program builds the objects itself; clients cannot create them
  Multiple,  // every creation makes a new object
};

// Registers a factory for a class (a second registration replaces the first). The table keeps
// a reference to the factory until it is revoked.
void CoRegisterClassObject(REFCLSID clsid, IClassFactory* factory, Instancing instancing);
void CoRevokeClassObject(REFCLSID clsid);

// Unknown and internal classes: REGDB_E_CLASSNOTREG; an outer object: CLASS_E_NOAGGREGATION.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv);

// The class of a ProgID, from HKEY_CLASSES_ROOT\ProgID\Clsid.
HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid);

enum class StartMode { Standalone, Automation, RegServer, UnregServer };

// "/REGSERVER", "-unregserver", "/Automation", "-EMBEDDING": a "/" or "-" prefix, any case.
// The last switch found decides; none gives Standalone.
StartMode ParseStartMode(int argc, const char* const* argv);

// The mode the program was started in (set once at start-up by the host).
StartMode ComServerStartMode();
void SetComServerStartMode(StartMode m);

}  // namespace com
