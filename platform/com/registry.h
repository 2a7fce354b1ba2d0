#pragma once
// The registry store: the HKEY_CLASSES_ROOT tree, kept in a file that outlives the program
// ($XDG_CONFIG_HOME/Dravelin/registry). Key and value names compare without case; the value
// name "" is the key's default value. Every call reads the file and writes it back whole.

#include <optional>
#include <string>
#include <vector>

#include "platform/com/com_base.h"

namespace com {

// The file of the store, from XDG_CONFIG_HOME (HOME/.config when unset).
std::string RegistryFile();

// Creates the key and its parents (an existing key is opened). False when it cannot be opened.
bool RegCreateKey(const std::string& path);
bool RegKeyExists(const std::string& path);
// Opens (creating) the key and sets the value. False when the key cannot be opened.
bool RegSetValue(const std::string& path, const std::string& name, const std::string& value);
std::optional<std::string> RegGetValue(const std::string& path, const std::string& name);
// Deletes the key with its subkeys. False when there was no such key or it cannot be deleted.
bool RegDeleteTree(const std::string& path);
// Names of the direct subkeys, as created.
std::vector<std::string> RegSubKeys(const std::string& path);
// The whole store, one line per key ("path") and per value ("path|name=value"), sorted
// without case: for tests and diagnostics.
std::vector<std::string> RegDump();

// Test hook: opening, creating or deleting this key (not its parents) fails from now on.
void RegFailKey(const std::string& path);
void RegClearFailures();

// The component-category manager, on top of the store.
class CategoryManager {
 public:
  // Fails (E_FAIL, no manager) while CategoryManagerFailCreate(true) is in force.
  static HRESULT Create(CategoryManager** out);

  HRESULT RegisterCategory(const GUID& catid, LCID lcid, const std::string& description);
  HRESULT UnRegisterCategory(const GUID& catid);
  HRESULT RegisterClassImplCategory(const CLSID& clsid, const GUID& catid);
  HRESULT UnRegisterClassImplCategory(const CLSID& clsid, const GUID& catid);
  // Classes in the store that list the category as implemented.
  std::vector<CLSID> ClassesImplementing(const GUID& catid);
};
void CategoryManagerFailCreate(bool fail);

}  // namespace com
