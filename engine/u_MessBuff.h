#pragma once
// Fixed-size ring of time-stamped messages with a mask filter, and the process-wide ring.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"

class TMessBuff {
 public:
  // A size below 1 is taken as 1.
  explicit TMessBuff(int32_t ASize);

  // Queues a message unless the mask filters it (flag 0 always passes). Ends the process when
  // the global ring does not exist. A ring of N entries holds at most N - 1 messages: the
  // entry that fills it becomes the overflow marker, later messages are dropped.
  void Put(uint32_t flag, std::string_view AMess, orv::TDateTime dt);
  // The oldest message, "" when empty. Ends the process when the global ring does not exist.
  std::string Get();
  // The same with its time; on an empty ring dt is left alone. No check of the global ring.
  std::string Get(orv::TDateTime& dt);
  int32_t Count() const;

 private:
  bool take(std::string& mess, orv::TDateTime* dt);

  mutable std::mutex mu_;
  std::vector<std::string> Mess;
  std::vector<orv::TDateTime> FDt;
  int32_t ipos = 0;
  int32_t nmess = 0;
  int32_t FSize;
};

// Created once at start-up; empty until then.
extern std::unique_ptr<TMessBuff> MessBuff;
extern std::atomic<uint32_t> MessMask;

// Put on the global ring with the same rules (filter first, then the existence check).
void PutToMessBuff(uint32_t flag, std::string_view mess, orv::TDateTime dt);
