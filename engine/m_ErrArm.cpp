/*
 * Keeps the process-wide table of message codes and their texts. The constructor registers each
 * code once, in code order, through Add. GetMess finds a code by scanning the filled rows in
 * order.
 */
#include "engine/m_ErrArm.h"

#include "platform/cp1251.h"

std::unique_ptr<TErrLstArm> ErrLstArm;

// Code starts with kCapacity slots of err_Empty and mess with empty strings; each Add overwrites
// the next slot, so all nine rows are real once the constructor ends.
TErrLstArm::TErrLstArm() : Code(kCapacity, err_Empty), mess(kCapacity) {
  using orv::W;
  Add(err_Empty, W("Пустое сообщение"));
  Add(err_OverMaxKpList, W("Мала константа MAX_KPLIST"));
  Add(err_EmptyEthKpList, W("Пуст список КП"));
  Add(err_OverMAXTITARM, W("Превшена константа MAXTITARM"));
  Add(err_ErrOpenFile, W("Ошибка открытия файла"));
  Add(err_NoKpInElemCode,
      W("По КП не найдено сигналов в файле ElemCode.000 или плохие #ПС или #КП"));
  Add(err_RepNumKp_KpList, W("Повтор #КП в текстовом файле типа KpList.dat"));
  Add(err_RepNameKp_KpList, W("Повтор имени КП в текстовом файле типа KpList.dat"));
  Add(err_Error, W("Неизвестный код сообщения"));
}

void TErrLstArm::Add(TErrCode code, std::string_view text) {
  // A tenth Add, or one made when FCount is broken, changes nothing.
  if (FCount < 0 || FCount >= kCapacity) return;
  Code[static_cast<size_t>(FCount)] = code;
  mess[static_cast<size_t>(FCount)] = text;
  ++FCount;
}

std::string TErrLstArm::GetMess(TErrCode code) const {
  for (int32_t i = 0; i < FCount; ++i) {
    if (Code[static_cast<size_t>(i)] == code) {
      return std::to_string(static_cast<int32_t>(code)) + ": " + mess[static_cast<size_t>(i)];
    }
  }
  // With the full table, GetMess(static_cast<TErrCode>(1234)) matches no row and returns the
  // err_Error text alone, without the "1234: " prefix.
  if (FCount <= 0) return {};
  return mess[static_cast<size_t>(FCount - 1)];
}

std::string TErrLstArm::GetMess(TErrCode code, std::string_view s) const {
  return GetMess(code) + "\r" + std::string(s);
}
