#pragma once
// Registration of the server under HKEY_CLASSES_ROOT, the component-category procedures and
// the class factories with their registry update.

#include <functional>
#include <string>

#include "opcda/opc_defs.h"
#include "platform/com/runtime.h"

namespace opcda {

// The program-wide ProgID and description ("Lumqueth.OPCServer", "Quorvel" unless changed).
void SetProgramServerNames(const std::string& prog_id, const std::string& description);
std::string OPCServerProgID();
std::string OPCServerDescription();

// Category procedures: each creates the category manager; a failure there throws.
HRESULT RegisterCategory(const GUID& catid, const std::string& description);
HRESULT UnRegisterCategory(const GUID& catid, const std::string& description);
HRESULT RegisterClassInCategory(const CLSID& clsid, const GUID& catid);
HRESULT UnRegisterClassInCategory(const CLSID& clsid, const GUID& catid);

void RegisterProgID(const std::string& ProgID);
void UnRegisterProgID(const std::string& ProgID);
bool RegisterOPCServer();
bool UnRegisterOPCServer();

// The program file written as the server path (the running executable unless set).
void SetProgramFilePath(const std::string& path);
std::string ProgramFilePath();

// A class factory of the platform: creates objects through a creator, and updates the
// registry when the program runs with a register switch.
class TComObjectFactory : public ComObject<IClassFactory> {
 public:
  using Creator = std::function<HRESULT(REFIID riid, void** ppv)>;
  TComObjectFactory(const CLSID& clsid, std::string class_name, std::string description,
                    Instancing instancing, Creator creator)
      : clsid_(clsid),
        class_name_(std::move(class_name)),
        description_(std::move(description)),
        instancing_(instancing),
        creator_(std::move(creator)) {}

  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
  HRESULT LockServer(BOOL) override { return S_OK; }
  // Internal classes are never registered.
  virtual void UpdateRegistry(bool Register);

  const CLSID& ClassID() const { return clsid_; }
  const std::string& ClassName() const { return class_name_; }
  const std::string& Description() const { return description_; }
  Instancing Instancing_() const { return instancing_; }

 protected:
  const CLSID clsid_;
  const std::string class_name_;
  const std::string description_;
  const Instancing instancing_;
  const Creator creator_;
};

class TOPCAutoObjectFactory final : public TComObjectFactory {
 public:
  using TComObjectFactory::TComObjectFactory;
  void UpdateRegistry(bool Register) override;
};

// The type library's registry entry (written and removed by the switches).
void RegisterTypeLibrary();
void UnRegisterTypeLibrary();

}  // namespace opcda
