/*
 * Builds the program's four class factories once and registers each with the run-time. Three of
 * them are internal and have a creator that never makes an object. Only the data-access factory
 * creates real objects, through sOPCDataAccess::Create. RegisterFactories walks the list that
 * Factories() builds.
 */
#include "opcda/factories.h"

#include <mutex>

#include "opcda/server.h"

namespace opcda {

const std::vector<ComPtr<TComObjectFactory>>& Factories() {
  // A function-local static built by a lambda that runs at once, so the list is made on first use
  // and then shared.
  static const std::vector<ComPtr<TComObjectFactory>> list = [] {
    std::vector<ComPtr<TComObjectFactory>> l;
    // Refuses every interface, so these classes can't be created through their factories.
    auto none = [](REFIID, void**) { return E_NOINTERFACE; };
    // Enumerators and groups are built by the server itself; their factories stay internal.
    l.push_back(ComPtr<TComObjectFactory>::adopt(
        new TComObjectFactory(IID_IEnumOPCItemAttributes, "sOPCItemEnumerator",
                              "sOPCItemEnumerator Description", Instancing::Internal, none)));
    l.push_back(ComPtr<TComObjectFactory>::adopt(new TComObjectFactory(
        CLSID_OPCGroup, "OPCGroup", "OPC Group Object", Instancing::Internal, none)));
    l.push_back(ComPtr<TComObjectFactory>::adopt(
        new TComObjectFactory(IID_IEnumString, "sOPCStringEnumerator",
                              "sOPCStringEnumerator Description", Instancing::Internal, none)));
    l.push_back(ComPtr<TComObjectFactory>::adopt(new TOPCAutoObjectFactory(
        CLSID_OPCDataAccess20, "OPCDataAccess20", "OPC Data Access Object v2.1",
        Instancing::Multiple, &sOPCDataAccess::Create)));
    return l;
  }();
  return list;
}

void RegisterFactories() {
  static std::once_flag once;
  // call_once makes repeated calls a no-op, so no class is registered twice.
  std::call_once(once, [] {
    for (const auto& f : Factories())
      com::CoRegisterClassObject(f->ClassID(), f.get(), f->Instancing_());
  });
}

}  // namespace opcda
