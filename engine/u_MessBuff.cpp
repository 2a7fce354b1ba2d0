/*
 * Implements the message ring. Put and PutToMessBuff drop a message whose flag fails MessMask,
 * halt when the global MessBuff does not exist, and then store under the mutex; the Get overloads
 * take the oldest entry through take.
 */
#include "engine/u_MessBuff.h"

#include <algorithm>

#include "engine/LibTo.h"
#include "platform/cp1251.h"

std::unique_ptr<TMessBuff> MessBuff;
std::atomic<uint32_t> MessMask{0};

namespace orv {
namespace {

bool mask_passes(uint32_t flag) {
  return flag == 0 || (MessMask.load(std::memory_order_relaxed) & flag) != 0;
}

[[noreturn]] void halt_no_ring() {
  FatalHalt(W("!!!Не создан класс TMessBuff!") + "\r" + W("Прочитай Help в u_MessBuff!"));
}

}  // namespace
}  // namespace orv

TMessBuff::TMessBuff(int32_t ASize)
    : Mess(static_cast<size_t>(std::max<int32_t>(ASize, 1))),
      FDt(static_cast<size_t>(std::max<int32_t>(ASize, 1)), 0.0),
      FSize(std::max<int32_t>(ASize, 1)) {}

void TMessBuff::Put(uint32_t flag, std::string_view AMess, orv::TDateTime dt) {
  if (!orv::mask_passes(flag)) return;
  if (!MessBuff) orv::halt_no_ring();
  std::lock_guard<std::mutex> lock(mu_);
  // A full ring drops the message, and nmess counts the overflow marker too.
  if (nmess >= FSize) return;
  // The next free slot follows the oldest; with FSize 4, ipos 3 and two messages queued it is slot
  // 1.
  const size_t idx = static_cast<size_t>((ipos + nmess) % FSize);
  Mess[idx] = AMess;
  FDt[idx] = dt;
  ++nmess;
  if (nmess == FSize) Mess[idx] = orv::W("*** ERROR: ПЕРЕПОЛНЕНИЕ TMessBuff!!!");
}

bool TMessBuff::take(std::string& mess, orv::TDateTime* dt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (nmess <= 0) return false;
  const size_t idx = static_cast<size_t>(ipos);
  // The text is moved out and the slot cleared, so the ring keeps no copy of a message already
  // taken.
  mess = std::move(Mess[idx]);
  Mess[idx].clear();
  if (dt != nullptr) *dt = FDt[idx];
  ipos = (ipos + 1) % FSize;
  --nmess;
  return true;
}

std::string TMessBuff::Get() {
  if (!MessBuff) orv::halt_no_ring();
  std::string mess;
  take(mess, nullptr);
  return mess;
}

std::string TMessBuff::Get(orv::TDateTime& dt) {
  std::string mess;
  take(mess, &dt);
  return mess;
}

int32_t TMessBuff::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nmess;
}

void PutToMessBuff(uint32_t flag, std::string_view mess, orv::TDateTime dt) {
  if (!orv::mask_passes(flag)) return;
  if (!MessBuff) orv::halt_no_ring();
  MessBuff->Put(flag, mess, dt);
}
