#pragma once
// The four class factories, registered with the run-time in the order the program creates them.

#include <vector>

#include "opcda/registration.h"

namespace opcda {

// Created once; registered with the run-time by RegisterFactories (idempotent).
const std::vector<ComPtr<TComObjectFactory>>& Factories();
void RegisterFactories();

}  // namespace opcda
