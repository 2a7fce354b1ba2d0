/*
 * Keeps the program-wide ProgID, description and program path behind one mutex, and writes or
 * removes the registry keys that make the server class findable: the CLSID key, the ProgID key,
 * the AppID key, LocalServer32 and the type library entry. Category membership goes through a
 * category manager that each category procedure creates anew, so each of them can throw. The
 * factory classes create objects through a stored creator, and their UpdateRegistry writes the
 * CLSID entries when the register switch is given and deletes them otherwise.
 */
#include "opcda/registration.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "opcda/address_space.h"
#include "opcda/log.h"
#include "platform/com/registry.h"

namespace opcda {

namespace {

// Guards the three strings below, which setters and getters may reach from different threads.
std::mutex g_names_mu;
std::string g_prog_id = "Lumqueth.OPCServer";
std::string g_description = "Quorvel";
std::string g_program_path;

std::string clsid_text() {
  return GuidToString(CLSID_OPCDataAccess20);
}
std::string clsid_key() {
  return "CLSID\\" + clsid_text();
}

// Owns the category manager for one call; construction throws when Create fails or yields null, so
// no caller gets an unusable manager.
struct CatManager {
  std::unique_ptr<CategoryManager> mgr;
  CatManager() {
    CategoryManager* raw = nullptr;
    if (FAILED(CategoryManager::Create(&raw)) || raw == nullptr)
      throw std::runtime_error("Component category manager not available");
    mgr.reset(raw);
  }
  CategoryManager* operator->() { return mgr.get(); }
};

constexpr LCID kUserDefaultLocale = 0x409;

}  // namespace

void SetProgramServerNames(const std::string& prog_id, const std::string& description) {
  std::lock_guard lock(g_names_mu);
  g_prog_id = prog_id;
  g_description = description;
}

std::string OPCServerProgID() {
  std::lock_guard lock(g_names_mu);
  return g_prog_id;
}

std::string OPCServerDescription() {
  std::lock_guard lock(g_names_mu);
  return g_description;
}

void SetProgramFilePath(const std::string& path) {
  std::lock_guard lock(g_names_mu);
  g_program_path = path;
}

// A path set through SetProgramFilePath wins; otherwise the target of /proc/self/exe is used, and
// an empty string is returned if that link cannot be read.
std::string ProgramFilePath() {
  {
    std::lock_guard lock(g_names_mu);
    if (!g_program_path.empty()) return g_program_path;
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

HRESULT RegisterCategory(const GUID& catid, const std::string& description) {
  CatManager m;
  // Descriptions are cut to their first 127 characters: a 200-character text registers only 127.
  return m->RegisterCategory(catid, kUserDefaultLocale, description.substr(0, 127));
}

HRESULT UnRegisterCategory(const GUID& catid, const std::string&) {
  CatManager m;
  return m->UnRegisterCategory(catid);
}

HRESULT RegisterClassInCategory(const CLSID& clsid, const GUID& catid) {
  CatManager m;
  return m->RegisterClassImplCategory(clsid, catid);
}

HRESULT UnRegisterClassInCategory(const CLSID& clsid, const GUID& catid) {
  CatManager m;
  return m->UnRegisterClassImplCategory(clsid, catid);
}

// Each string value is read once per call and shared by the ProgID and CLSID keys; the results of
// the registry writes are not checked here.
void RegisterProgID(const std::string& ProgID) {
  const std::string desc = OPCServerDescription();
  RegSetValue(ProgID, "", desc);
  RegSetValue(ProgID + "\\Clsid", "", clsid_text());
  RegCreateKey(ProgID + "\\OPC");
  RegSetValue(clsid_key(), "", desc);
  RegSetValue(clsid_key() + "\\ProgID", "", ProgID);
  RegisterCategory(CATID_OPCDAServer20, "Tolvex OPC Data Access");
  RegisterClassInCategory(CLSID_OPCDataAccess20, CATID_OPCDAServer20);
}

// Subkeys are deleted before their parents.
void UnRegisterProgID(const std::string& ProgID) {
  RegDeleteTree(clsid_key() + "\\ProgID");
  RegDeleteTree(clsid_key());
  RegDeleteTree(ProgID + "\\OPC");
  RegDeleteTree(ProgID + "\\Clsid");
  RegDeleteTree(ProgID);
  UnRegisterClassInCategory(CLSID_OPCDataAccess20, CATID_OPCDAServer20);
  // The category is shared by every server: it goes only when no class lists it any more.
  CatManager m;
  if (m->ClassesImplementing(CATID_OPCDAServer20).empty())
    UnRegisterCategory(CATID_OPCDAServer20, "Tolvex OPC Data Access");
}

bool RegisterOPCServer() {
  // RegisterProgID runs before the try, so an exception from its category calls leaves this
  // function instead of being logged.
  RegisterProgID(OPCServerProgID());
  try {
    if (!RegSetValue(clsid_key(), "AppID", clsid_text())) return false;
    const std::string app = "AppID\\" + clsid_text();
    if (!RegSetValue(app, "", OPCServerSingleton().ServerDescription())) return false;
    if (!RegSetValue(app, "RunAs", "Interactive User")) return false;
    const HRESULT a = RegisterCategory(CATID_OPCDAServer20, "OPC Daten Server V2.0");
    const HRESULT b = RegisterClassInCategory(CLSID_OPCDataAccess20, CATID_OPCDAServer20);
    // S_FALSE from either category call also makes the result false; only S_OK from both counts as
    // success.
    return a == S_OK && b == S_OK;
  } catch (const std::exception& e) {
    WriteExceptionLog("RegisterOPCServer", e);
    return false;
  }
}

bool UnRegisterOPCServer() {
  UnRegisterProgID(OPCServerProgID());
  UnRegisterClassInCategory(CLSID_OPCDataAccess20, CATID_OPCDAServer20);
  RegDeleteTree("AppID\\" + clsid_text());
  RegDeleteTree(clsid_key());
  return true;
}

HRESULT TComObjectFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  // The out pointer is cleared before any other check, so a refused call leaves the caller with
  // null.
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  return creator_(riid, ppv);
}

// The base factory registers nothing.
void TComObjectFactory::UpdateRegistry(bool) {}

void TOPCAutoObjectFactory::UpdateRegistry(bool Register) {
  // Internal classes are left out of the registry in both directions.
  if (instancing_ == Instancing::Internal) return;
  const std::string server_name = OPCServerSingleton().ServerName();
  const std::string desc = OPCServerSingleton().ServerDescription();
  const std::string key = clsid_key();
  const std::string server_key = key + "\\LocalServer32";
  if (Register) {
    RegSetValue(key, "", desc);
    // Linux has no short form of a path: the path is written as it is.
    RegSetValue(server_key, "", ProgramFilePath());
    // With an empty server name no ProgID entries are written or, further down, removed.
    if (!server_name.empty()) {
      RegSetValue(server_name, "", desc);
      RegSetValue(server_name + "\\Clsid", "", clsid_text());
      RegSetValue(key + "\\ProgID", "", server_name);
    }
    RegSetValue(key + "\\Version", "", "1.0");
    RegSetValue(key + "\\TypeLib", "", GuidToString(LIBID_sOPC));
  } else {
    if (!server_name.empty()) {
      RegDeleteTree(key + "\\ProgID");
      RegDeleteTree(server_name + "\\Clsid");
      RegDeleteTree(server_name);
    }
    RegDeleteTree(server_key);
    RegDeleteTree(key);
    RegDeleteTree(key + "\\TypeLib");
    RegDeleteTree(key + "\\Version");
  }
}

void RegisterTypeLibrary() {
  RegSetValue("TypeLib\\" + GuidToString(LIBID_sOPC) + "\\1.0", "",
              "sOPC Demo OPC DA2 Server Library");
}

void UnRegisterTypeLibrary() {
  RegDeleteTree("TypeLib\\" + GuidToString(LIBID_sOPC));
  // The TypeLib root goes only when it exists and no other library is left under it.
  if (RegKeyExists("TypeLib") && RegSubKeys("TypeLib").empty()) RegDeleteTree("TypeLib");
}

}  // namespace opcda
