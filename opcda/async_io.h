#pragma once
// A queued asynchronous request of a group: read, write, refresh or the timed refresh. It runs
// on the group's tick and reports through the client's data callback.

#include <vector>

#include "opcda/opc_defs.h"

namespace opcda {

class sOPCGroup;

enum class sOPCMode { omRead = 0, omWrite = 1, omRefresh = 2, omTimerRefresh = 3 };

class sOPCAsyncIO2 {
 public:
  sOPCAsyncIO2(sOPCGroup& aOPCGroup, sOPCMode aOPCMode, DWORD adwTransactionID, DWORD adwCount,
               DWORD aDataSource);
  virtual ~sOPCAsyncIO2();
  sOPCAsyncIO2(const sOPCAsyncIO2&) = delete;
  sOPCAsyncIO2& operator=(const sOPCAsyncIO2&) = delete;

  void Copy_phServer(const OPCHANDLE* aphServer);
  // A value of a type the server cannot hold is kept empty and fails in its entry.
  void Copy_pItemValues(const VARIANT* apItemValues);
  bool Init();
  void Done();
  virtual void Read(bool bEnable);
  virtual void Write(bool bEnable);
  virtual void Refresh(bool bEnable);
  virtual void ProcessRequest(bool bEnable);

  sOPCMode OPCMode;
  DWORD dwTransactionID;
  DWORD dwCount;
  DWORD DataSource;
  bool FCancelFlag = false;
  DWORD pdwCancelID;

 private:
  sOPCGroup& OPCGroup;
  OPCHANDLE* mClientID = nullptr;
  VARIANT* mVariant = nullptr;
  WORD* mQuality = nullptr;
  FILETIME* mTime = nullptr;
  HRESULT* mError = nullptr;
  std::vector<OPCHANDLE> hServer;
  std::vector<Variant> ItemValues;
  std::vector<HRESULT> value_errors_;
};

}  // namespace opcda
